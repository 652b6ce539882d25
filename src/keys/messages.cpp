// encrypt and decrypt: NIP-44 version 2 payloads between the caller's key and a peer's pubkey.
#include <cstring>

#include <sodium.h>

#include "keys.h"
#include "nip44.h"
#include "nostr_common.h"
#include "utils.h"

namespace {

// Encrypts or decrypts standard input between the user's private key and another party's public
// key. Both commands go through prepare, which parses the options, loads the key and input, and
// leaves only the conversation key, so the private key is gone before any message is processed.
// Each command then sizes its output buffer from the input length, makes one library call, and
// wipes the conversation key. NIP-44 derives the same conversation key from either side, which is
// why one function serves both directions.
const char *kEncryptUsage = R"(Usage: pellmire-keys encrypt --to PUBKEY [--key-file F | --key K]

Encrypts standard input, byte for byte (1 to 4294967295 bytes; mind the newline that echo
adds), for PUBKEY (hex or npub) with NIP-44 version 2 and a fresh random nonce, and prints the
Base64 payload, as an encrypted event's content carries it.
The private key (nsec or 64 hex digits) is read from F (mode 0600 or stricter), else from the
first line of standard input, the text following it; --key K warns that others can see it.
)";

const char *kDecryptUsage = R"(Usage: pellmire-keys decrypt --from PUBKEY [--key-file F | --key K]

Reads a NIP-44 version 2 payload on standard input (surrounding white space ignored),
checks its MAC and padding, and writes the plaintext to standard output as it is (no newline
added). PUBKEY (hex or npub) is the other side of the conversation.
The private key is read as encrypt reads it. Exit status 1 when the payload is malformed, of
another version, or not made for this pair of keys.
)";

// Reads the options, the key and the input of encrypt or decrypt, and makes the conversation key.
bool prepare(const std::string &command, const char *peer_option, int argc, char **argv, unsigned char *conversation32,
             SecretText &input) {
    KeySource source;
    std::string peer;
    for (int i = 1; i < argc; i++) {
        // On success i already rests on the option's value, so the loop's own increment moves to
        // the next option.
        int took = take_key_option(command, argc, argv, i, source);
        if (took < 0) return false;
        if (took > 0) continue;
        if (std::strcmp(argv[i], peer_option) == 0 && i + 1 < argc) {
            peer = argv[++i];
        } else if (std::strcmp(argv[i], peer_option) == 0) {
            // Reached only when the peer option is the last argument, since the branch above takes
            // it whenever something follows.
            usage_error(command, std::string(peer_option) + " requires a value");
            return false;
        } else {
            usage_error(command, "unexpected argument '" + std::string(argv[i]) + "'");
            return false;
        }
    }
    // Also catches an option given with an empty value, as in --to "".
    if (peer.empty()) {
        usage_error(command, command + " needs " + peer_option + " PUBKEY");
        return false;
    }
    unsigned char peer_key[32], key[32];
    // The public key is parsed before the private key is read, so a mistyped one fails without
    // consuming standard input or bringing a secret into memory.
    if (!parse_public_key(peer_option, peer, peer_key)) return false;
    if (!read_private_key(source, key, &input)) return false;
    int rc = nostr_nip44_conversation_key(key, peer_key, conversation32);
    sodium_memzero(key, sizeof key);
    // Any 32 bytes can be written as hex or npub, but not all are the x coordinate of a curve
    // point; that shows only when the shared secret is computed.
    if (rc != NOSTR_SUCCESS) {
        fail(std::string(peer_option) + " is not a point of the curve");
        return false;
    }
    return true;
}

} // namespace

int run_encrypt(int argc, char **argv) {
    if (wants_help(argc, argv)) return write_out(kEncryptUsage) ? 0 : 1;
    unsigned char conversation[32];
    SecretText input;
    if (!prepare("encrypt", "--to", argc, argv, conversation, input)) return 1;
    int status = 1;
    const size_t size = nostr_nip44_payload_size(input.size());
    // A size of 0 is how the library reports a length it cannot encrypt, empty input included.
    if (size == 0) {
        fail("the text to encrypt must be 1 to 4294967295 bytes");
    } else {
        std::string payload(size, '\0');
        // The null second argument leaves the choice of nonce to the library.
        int rc = nostr_nip44_encrypt(conversation, nullptr, reinterpret_cast<const unsigned char *>(input.c_str()),
                                     input.size(), payload.data(), payload.size());
        if (rc != NOSTR_SUCCESS) {
            fail(std::string("cannot encrypt: ") + nostr_strerror(rc));
        } else {
            // The buffer's last byte is the place of the terminating NUL, not of Base64, so the
            // newline takes it over without losing any payload.
            payload.back() = '\n';
            if (write_out(payload)) status = 0;
        }
    }
    sodium_memzero(conversation, sizeof conversation);
    return status;
}

int run_decrypt(int argc, char **argv) {
    if (wants_help(argc, argv)) return write_out(kDecryptUsage) ? 0 : 1;
    unsigned char conversation[32];
    SecretText input;
    if (!prepare("decrypt", "--from", argc, argv, conversation, input)) return 1;
    std::string payload(trim(input.view()));
    SecretText plaintext;
    int status = 1;
    // Base64 turns 4 characters into at most 3 bytes, and the plaintext is shorter still. A
    // one-byte message makes a 132-character payload that decodes to 99 bytes; the buffer gets 132
    // * 3 / 4 + 1 = 100.
    std::string out(payload.size() * 3 / 4 + 1, '\0');
    size_t len = 0;
    int rc = nostr_nip44_decrypt(conversation, payload.c_str(), reinterpret_cast<unsigned char *>(out.data()), out.size(), &len);
    sodium_memzero(conversation, sizeof conversation);
    if (rc == NOSTR_ERROR_NIP44_INVALID_FORMAT) {
        fail("not a NIP-44 version 2 payload (too short, not padded Base64, or another version)");
    } else if (rc == NOSTR_ERROR_NIP44_DECRYPT_FAILED) {
        fail("the payload was not made for this pair of keys, or was changed (MAC or padding does not hold)");
    } else if (rc != NOSTR_SUCCESS) {
        fail(std::string("cannot decrypt: ") + nostr_strerror(rc));
    } else if (write_out(std::string_view(out.data(), len))) {
        // Only len bytes were written, without a newline, so that the output matches what was
        // encrypted byte for byte.
        status = 0;
    }
    // The decrypted text is in an ordinary string, whose destructor would free the memory without
    // clearing it.
    wipe(out);
    return status;
}
