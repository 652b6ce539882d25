/*
 * Makes or reads the relay's secret key and signs the relay's own events with it. load_relay_key
 * picks between create_key_file and read_key_file by whether the path exists, then derives the
 * public key, and sign_relay_event uses the pair to hash, sign and complete an event. The secret
 * passes only through buffers that are wiped when they go out of scope, and the caller's key is
 * assigned only after every step has succeeded.
 */
#include "relay/relay_key.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nostr/event_check.h"
#include "utils.h"

RelayKey g_relay_key; // see relay_key.h

RelayKey::~RelayKey() { explicit_bzero(secret.data(), secret.size()); }

namespace {

// A buffer that may hold the secret, wiped on every way out.
struct Wiped {
    // The longest accepted file is 66 bytes (64 digits, CR, LF), so a read that returns more than
    // that shows the file is too long without reading the rest.
    char bytes[80] = {};
    ~Wiped() { explicit_bzero(bytes, sizeof bytes); }
};

// getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
// from got until the buffer is full.
bool fill_random(unsigned char *out, size_t size) {
    size_t got = 0;
    while (got < size) {
        ssize_t n = getrandom(out + got, size - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

bool write_all(int fd, const char *data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A new key in a new file: O_EXCL, so that two processes starting together cannot both write one.
bool create_key_file(const std::string &path, unsigned char *secret, std::string &error) {
    Wiped text;
    // Not every 32-byte value is a valid secp256k1 secret (zero and values from the group order up
    // are not), so draws repeat until one passes.
    do {
        if (!fill_random(secret, 32)) {
            error = path + ": cannot make a key: the system's random source failed";
            return false;
        }
    } while (nostr_ec_private_key_verify(secret) != 0);
    nostr_bytes_to_hex(secret, 32, text.bytes);
    // The newline takes the place of the terminator after the 64 digits, so exactly 65 bytes are
    // written and the buffer is no longer a C string.
    text.bytes[64] = '\n';
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = path + ": cannot create the relay's key file: " + std::strerror(errno);
        return false;
    }
    bool ok = write_all(fd, text.bytes, 65) && fsync(fd) == 0;
    // close and unlink may change errno, so the write's error is kept for the message.
    const int saved = errno;
    close(fd);
    if (!ok) {
        // A partial file left behind would be found by the next start and refused as malformed,
        // instead of a new key being made.
        unlink(path.c_str());
        error = path + ": cannot write the relay's key file: " + std::strerror(saved);
    }
    return ok;
}

bool read_key_file(const std::string &path, unsigned char *secret, std::string &error) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        error = path + ": cannot open the relay's key file: " + std::strerror(errno);
        return false;
    }
    struct stat st;
    Wiped text;
    ssize_t got = -1;
    std::string fault;
    // The checks use the open descriptor, not the path, so they describe the very file that is
    // read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        fault = "not a regular file";
    } else if (st.st_mode & 077) {
        fault = "group or others may read or write it (make it mode 0600: chmod 600 " + path + ")";
    } else {
        got = read(fd, text.bytes, sizeof text.bytes);
        if (got < 0) fault = std::string("cannot read it: ") + std::strerror(errno);
    }
    close(fd);
    if (fault.empty()) {
        size_t size = static_cast<size_t>(got);
        // The length alone decides the format: 32 bytes are the raw secret, while 64 digits may
        // end in LF (65) or CR LF (66).
        if (size == 32) {
            std::memcpy(secret, text.bytes, 32);
        } else {
            if (size == 65 && text.bytes[64] == '\n') size = 64;
            if (size == 66 && text.bytes[64] == '\r' && text.bytes[65] == '\n') size = 64;
            // The hex parser needs a terminated string; a full 80-byte read puts the terminator at
            // index 79 and is then refused for its size.
            text.bytes[size < sizeof text.bytes ? size : sizeof text.bytes - 1] = '\0';
            if (size != 64 || nostr_hex_to_bytes(text.bytes, secret, 32) != 0)
                fault = "not 32 bytes, nor 64 hexadecimal digits";
        }
    }
    if (fault.empty() && nostr_ec_private_key_verify(secret) != 0) fault = "the 32 bytes are not a valid secp256k1 key";
    if (!fault.empty()) {
        // The secret may already be partly or wholly filled when a fault is found, so it is
        // cleared before returning.
        explicit_bzero(secret, 32);
        error = path + ": the relay's key file is refused: " + fault;
        return false;
    }
    return true;
}

} // namespace

bool load_relay_key(const std::string &path, RelayKey &key, bool &created, std::string &error) {
    created = false;
    RelayKey loaded;
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as present and goes to
    // read_key_file, which refuses it, rather than to creation.
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        if (!create_key_file(path, loaded.secret.data(), error)) return false;
        created = true;
    } else if (!read_key_file(path, loaded.secret.data(), error)) {
        return false;
    }
    unsigned char pub[32];
    char hex[65];
    if (nostr_ec_public_key_from_private_key(loaded.secret.data(), pub) != 0) {
        error = path + ": cannot compute the relay's public key (is the core library started?)";
        return false;
    }
    nostr_bytes_to_hex(pub, 32, hex);
    loaded.pubkey = hex;
    key = loaded;
    return true;
}

EventPtr sign_relay_event(const RelayKey &key, int64_t kind, std::vector<std::vector<std::string>> tags,
                          std::string content, int64_t created_at) {
    if (key.pubkey.empty()) return nullptr;
    auto event = std::make_shared<EventRecord>();
    event->pubkey = key.pubkey;
    event->kind = kind;
    event->created_at = created_at;
    event->received_at = created_at;
    event->tags = std::move(tags);
    event->content = std::move(content);
    std::string serialized;
    // The serialized text is what the id hashes, so pubkey, kind, created_at, tags and content
    // must be set before this and not change after.
    serialize_record_for_signing(*event, serialized);
    unsigned char digest[32], aux[32], sig[64];
    // The chain stops at the first failure; the digest is both the message signed and, in hex, the
    // event's id.
    bool ok = nostr_sha256(reinterpret_cast<const unsigned char *>(serialized.data()), serialized.size(), digest) == 0 &&
              nostr_random_bytes(aux, sizeof aux) == 0 &&
              nostr_schnorr_sign_aux(key.secret.data(), digest, aux, sig) == 0;
    explicit_bzero(aux, sizeof aux);
    if (!ok) return nullptr;
    char id_hex[65], sig_hex[129];
    nostr_bytes_to_hex(digest, 32, id_hex);
    nostr_bytes_to_hex(sig, 64, sig_hex);
    event->id = id_hex;
    event->sig = sig_hex;
    // Runs last, when the id and signature are in place as well.
    fill_event_facts(*event);
    return event;
}
