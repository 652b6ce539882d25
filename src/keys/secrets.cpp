// Reading secrets: standard input, a file only its owner may read, or (with a warning) an
// argument. Every buffer that held one is wiped with libsodium's wipe, which the compiler keeps.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include "keys.h"
#include "nip19.h"
#include "nostr_common.h"
#include "utils.h"

// Keeps the text NUL-terminated and counts that byte in the needed capacity. A zero length
// succeeds without allocating, so p may be null then. If memory runs out, the old content stays as
// it was. p must not point into this same buffer, because growing frees the old block before the
// new bytes are copied.
bool SecretText::append(const char *p, size_t n) {
    if (n == 0) return true;
    if (size_ + n + 1 > capacity_) {
        // Doubles from 256 until the text and its NUL fit: 4096 bytes into an empty buffer need
        // 4097, which gives 8192.
        size_t capacity = capacity_ ? capacity_ : 256;
        while (capacity < size_ + n + 1) capacity *= 2;
        // malloc and copy instead of realloc, which could move the block and release the old one
        // with the secret still in it.
        auto *grown = static_cast<char *>(std::malloc(capacity));
        if (!grown) return false;
        if (data_) {
            std::memcpy(grown, data_, size_);
            sodium_memzero(data_, capacity_);
            std::free(data_);
        }
        data_ = grown;
        capacity_ = capacity;
    }
    std::memcpy(data_ + size_, p, n);
    size_ += n;
    data_[size_] = '\0';
    return true;
}

// Wipes the full capacity, not just the used part, and leaves an empty buffer that can be appended
// to again.
void SecretText::clear() {
    if (data_) {
        sodium_memzero(data_, capacity_);
        std::free(data_);
    }
    data_ = nullptr;
    size_ = capacity_ = 0;
}

// Removes the first n bytes, or everything if n is larger. With "key\nrest" and n = 4, "rest"
// moves to the front and the four bytes it vacated are zeroed, so no second copy stays behind the
// end.
void SecretText::drop_front(size_t n) {
    if (n >= size_) n = size_;
    if (!data_) return;
    std::memmove(data_, data_ + n, size_ - n);
    sodium_memzero(data_ + size_ - n, n);
    size_ -= n;
    data_[size_] = '\0';
}

void wipe(std::string &s) {
    // Has to come before clear(), which sets the size to 0 and would leave nothing to wipe.
    if (!s.empty()) sodium_memzero(s.data(), s.size());
    s.clear();
}

// Returns 1 so that a command can end with `return fail(...)`. In a bool function that value would
// read as true, which is why those write `fail(...), false`.
int fail(const std::string &message) {
    std::fprintf(stderr, "pellmire-keys: %s\n", message.c_str());
    return 1;
}

// An empty command leaves out the extra space, giving 'pellmire-keys --help'.
int usage_error(const std::string &command, const std::string &message) {
    fail(message);
    std::fprintf(stderr, "Try 'pellmire-keys %s%s--help'.\n", command.c_str(), command.empty() ? "" : " ");
    return 1;
}

void warn(const std::string &message) {
    std::fprintf(stderr, "pellmire-keys: warning: %s\n", message.c_str());
}

namespace {

// Reads to end of file and retries when a signal interrupts the call. The stack chunk is wiped on
// each way out. After a failure, out may hold part of the input.
bool read_fd(int fd, const std::string &name, SecretText &out) {
    char chunk[4096];
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            sodium_memzero(chunk, sizeof chunk);
            fail("cannot read " + name + ": " + std::strerror(errno));
            return false;
        }
        if (got == 0) break;
        if (!out.append(chunk, static_cast<size_t>(got))) {
            sodium_memzero(chunk, sizeof chunk);
            fail("out of memory reading " + name);
            return false;
        }
    }
    sodium_memzero(chunk, sizeof chunk);
    return true;
}

} // namespace

bool read_stdin(SecretText &out) { return read_fd(STDIN_FILENO, "standard input", out); }

// The type and mode are taken from the open descriptor, not from the path, so the file that was
// checked is the file that is read, even if the path is replaced in between.
bool read_secret_file(const std::string &path, SecretText &out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        fail("cannot open " + path + ": " + std::strerror(errno));
        return false;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    if (!ok) {
        fail("cannot read " + path + ": " + std::strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
        ok = false;
        fail(path + " is not a regular file");
    } else if ((st.st_mode & 077) != 0) {
        ok = false;
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        fail("refusing " + path + ": its mode " + mode +
             " lets others than its owner read or change it; make it private with: chmod 600 " + path);
    }
    // The short circuit keeps a refused file from being read, and the descriptor is closed either
    // way.
    ok = ok && read_fd(fd, path, out);
    close(fd);
    return ok;
}

// Returns 0 if argv[i] is not a key option, 1 if it was taken with i moved onto its value, and -1
// after printing an error.
int take_key_option(const std::string &command, int argc, char **argv, int &i, KeySource &source) {
    std::string_view arg = argv[i];
    if (arg != "--key-file" && arg != "--key") return 0;
    if (i + 1 >= argc) {
        usage_error(command, std::string(arg) + " requires a value");
        return -1;
    }
    char *value = argv[++i];
    if (arg == "--key-file") {
        source.file = value;
        return 1;
    }
    warn("a key given with --key can be seen by other users of this machine (process list, shell history); "
         "prefer --key-file or standard input");
    // A repeated --key replaces the earlier one instead of being appended to it.
    source.inline_key.clear();
    if (!source.inline_key.append(value, std::strlen(value))) {
        fail("out of memory");
        return -1;
    }
    // The process list shows the arguments as they are now: take the key out of them.
    sodium_memzero(value, std::strlen(value));
    source.has_inline = true;
    return 1;
}

std::string_view trim(std::string_view text) {
    const char *space = " \t\r\n\v\f";
    size_t start = text.find_first_not_of(space);
    if (start == std::string_view::npos) return {};
    return text.substr(start, text.find_last_not_of(space) - start + 1);
}

// Picks the form by prefix or length, then checks the number itself. key32 is zeroed whenever
// decoding or the range check fails, so no rejected key is left with the caller.
bool parse_private_key(std::string_view text, unsigned char *key32) {
    text = trim(text);
    SecretText copy; // a NUL-terminated copy for the C functions
    if (!copy.append(text.data(), text.size())) return fail("out of memory"), false;
    // Stands as the result for text of neither form, including empty text, for which no converter
    // is called.
    int rc = NOSTR_ERROR_INVALID_INPUT;
    if (text.size() > 5 && (text.substr(0, 5) == "nsec1" || text.substr(0, 5) == "NSEC1")) {
        rc = nostr_nip19_decode_key("nsec", copy.c_str(), key32);
    } else if (text.size() == 64) {
        rc = nostr_hex_to_bytes(copy.c_str(), key32, 32);
    }
    if (rc != NOSTR_SUCCESS) {
        sodium_memzero(key32, 32);
        fail("the private key is neither an nsec nor 64 hexadecimal digits");
        return false;
    }
    if (nostr_ec_private_key_verify(key32) != 0) {
        sodium_memzero(key32, 32);
        fail("the private key is not a valid secp256k1 key (zero, or not below the group order)");
        return false;
    }
    return true;
}

// An inline key wins over a file, and a file over standard input. A non-null input receives what
// standard input holds besides the key: all of it when the key came from an option, or what
// follows the first line when the key was that line.
bool read_private_key(const KeySource &source, unsigned char *key32, SecretText *input) {
    SecretText key;
    if (source.has_inline) {
        if (!key.append(source.inline_key.c_str(), source.inline_key.size())) return fail("out of memory"), false;
    } else if (!source.file.empty()) {
        if (!read_secret_file(source.file, key)) return false;
    }
    const bool from_stdin = !source.has_inline && source.file.empty();
    if (from_stdin || input) {
        SecretText all;
        if (!read_stdin(all)) return false;
        if (from_stdin) {
            // For "K\nmsg" the newline is at 1, so one byte is the key and two are dropped,
            // leaving "msg". Without a newline everything is the key and nothing remains.
            size_t line = all.view().find('\n');
            size_t take = line == std::string_view::npos ? all.size() : line;
            if (!key.append(all.c_str(), take)) return fail("out of memory"), false;
            all.drop_front(line == std::string_view::npos ? take : take + 1);
        }
        if (input && !input->append(all.c_str(), all.size())) return fail("out of memory"), false;
    }
    return parse_private_key(key.view(), key32);
}

// Both accepted forms are first brought to hex, then to bytes, so callers need not know which one
// was typed.
bool parse_public_key(const std::string &what, std::string_view text, unsigned char *key32) {
    std::string hex;
    if (nostr_pubkey_from_text(trim(text), hex) != NOSTR_SUCCESS || nostr_hex_to_bytes(hex.c_str(), key32, 32) != 0) {
        fail(what + " needs a pubkey (64 lowercase hexadecimal digits or an npub), not '" + std::string(text) + "'");
        return false;
    }
    return true;
}

bool write_out(std::string_view text) {
    // stdout is buffered, so an error such as a full disk may appear only at the flush; without it
    // the command could report success for lost output.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        fail(std::string("cannot write standard output: ") + std::strerror(errno));
        return false;
    }
    return true;
}

bool wants_help(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        std::string_view a = argv[i];
        if (a == "-h" || a == "--help") return true;
    }
    return false;
}
