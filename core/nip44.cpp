// NIP-44 version 2 payloads. The byte layout, from the version byte on, is kept in one buffer so
// that the MAC input (nonce then ciphertext) is one contiguous range of it.
#include "nip44.h"

#include <bit>
#include <cstring>

#include <sodium.h>

#include "internal.h"
#include "nostr_common.h"
#include "utils.h"

namespace {

constexpr unsigned char VERSION = 2;
constexpr size_t NONCE = 32, MAC = 32;
constexpr size_t HEADER = 1 + NONCE; // version and nonce, before the ciphertext
// The smallest payload holds one byte of text: 1 version + 32 nonce + 2 length + 32 padded + 32
// MAC = 99 bytes, which is 132 Base64 characters.
constexpr size_t MIN_PAYLOAD_TEXT = 132;
constexpr size_t MIN_PAYLOAD_BYTES = 99;
// The first length that does not fit the two-byte prefix.
constexpr uint64_t EXTENDED_PREFIX_FROM = 65536;
constexpr char SALT[] = "nip44-v2";

// The long form is two zero bytes followed by a four-byte length.
uint64_t prefix_length(uint64_t len) { return len >= EXTENDED_PREFIX_FROM ? 6 : 2; }

// Bytes from the version byte to the end of the MAC, or 0 for a length that cannot be encrypted.
uint64_t raw_length(uint64_t len) {
    // A padded length is never 0 for a valid text, so 0 can carry the refusal on to
    // nostr_nip44_payload_size and encrypt. The sum is 64-bit so that it also holds where size_t
    // is 32 bits.
    uint64_t padded = nostr_nip44_padded_length(len);
    return padded ? HEADER + prefix_length(len) + padded + MAC : 0;
}

// Padded Base64 only: groups of four, the alphabet, "=" only as the last one or two characters.
// The shared decoder also takes unpadded and padded-in-the-middle text, which a payload must not be.
bool strict_base64(const char *text, size_t len) {
    if (len == 0 || len % 4 != 0) return false;
    for (size_t i = 0; i < len; i++) {
        char c = text[i];
        bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (alphabet) continue;
        // len is at least 4 here, so len - 2 cannot wrap. "QQ==" passes; "Q===" fails at index 1,
        // and "QQ=A" fails on the next line because its "=" is not followed by another.
        if (c != '=' || i < len - 2) return false;
        if (i == len - 2 && text[len - 1] != '=') return false;
    }
    return true;
}

// ChaCha20 (RFC 8439, counter 0) over len bytes in place.
bool chacha20(const unsigned char *key32, const unsigned char *nonce12, unsigned char *data, size_t len) {
    // sodium_init returns 1 when it has already run, so only a negative result is a failure and
    // calling it each time is fine.
    if (sodium_init() < 0) return false;
    // XOR with the keystream is its own inverse, so encrypt and decrypt both use this function.
    return crypto_stream_chacha20_ietf_xor_ic(data, data, len, nonce12, 0, key32) == 0;
}

// The three parts that nostr_nip44_message_keys derives for one nonce.
struct MessageKeys {
    SecretBytes<32> chacha_key;
    SecretBytes<12> chacha_nonce;
    SecretBytes<32> hmac_key;
};

} // namespace

int nostr_nip44_conversation_key(const unsigned char *private_key32, const unsigned char *public_key32,
                                 unsigned char *conversation_key32) {
    if (!private_key32 || !public_key32 || !conversation_key32) return NOSTR_ERROR_INVALID_INPUT;
    if (nostr_ec_private_key_verify(private_key32) != 0) return NOSTR_ERROR_INVALID_INPUT;
    SecretBytes<32> shared;
    // The secret is the bare x coordinate, the same from either side, so A's private key with B's
    // public key gives the same conversation key as the reverse.
    if (ecdh_shared_secret(private_key32, public_key32, shared.data) != 0) return NOSTR_ERROR_INVALID_INPUT;
    // Extract only; the expand step runs per message. The salt's terminating NUL is not part of
    // it, hence the - 1.
    if (nostr_hkdf_extract(reinterpret_cast<const unsigned char *>(SALT), sizeof SALT - 1, shared.data, 32,
                           conversation_key32) != 0)
        return NOSTR_ERROR_CRYPTO_FAILED;
    return NOSTR_SUCCESS;
}

int nostr_nip44_message_keys(const unsigned char *conversation_key32, const unsigned char *nonce32,
                             unsigned char *chacha_key32, unsigned char *chacha_nonce12, unsigned char *hmac_key32) {
    if (!conversation_key32 || !nonce32 || !chacha_key32 || !chacha_nonce12 || !hmac_key32) return NOSTR_ERROR_INVALID_INPUT;
    // One 76-byte expansion is cut into cipher key (0 to 31), cipher nonce (32 to 43) and MAC key
    // (44 to 75). The message nonce is the info input, so each nonce gives its own three values.
    // Both sides must cut at the same offsets.
    SecretBytes<76> keys;
    if (nostr_hkdf_expand(conversation_key32, 32, nonce32, NONCE, keys.data, sizeof keys.data) != 0)
        return NOSTR_ERROR_CRYPTO_FAILED;
    std::memcpy(chacha_key32, keys.data, 32);
    std::memcpy(chacha_nonce12, keys.data + 32, 12);
    std::memcpy(hmac_key32, keys.data + 44, 32);
    return NOSTR_SUCCESS;
}

uint64_t nostr_nip44_padded_length(uint64_t len) {
    if (len == 0 || len > NOSTR_NIP44_MAX_PLAINTEXT) return 0;
    if (len <= 32) return 32;
    // The smallest power of two not below len; using len - 1 keeps an exact power where it is, so
    // 256 stays 256.
    const uint64_t next_power = uint64_t{1} << std::bit_width(len - 1);
    // Chunks are 32 bytes up to 256 and then an eighth of the power. For 257 the power is 512 and
    // the chunk 64, giving 64 * (256 / 64 + 1) = 320; a text of 320 also stays at 320.
    const uint64_t chunk = next_power <= 256 ? 32 : next_power / 8;
    return chunk * ((len - 1) / chunk + 1);
}

size_t nostr_nip44_payload_size(size_t len) {
    const uint64_t raw = raw_length(len);
    if (raw == 0) return 0;
    // Four characters for each started group of three bytes, and the NUL: 99 bytes give 133.
    const uint64_t text = (raw + 2) / 3 * 4 + 1;
    return text <= SIZE_MAX ? static_cast<size_t>(text) : 0;
}

int nostr_nip44_encrypt(const unsigned char *conversation_key32, const unsigned char *nonce32,
                        const unsigned char *plaintext, size_t len, char *payload, size_t payload_size) {
    if (!conversation_key32 || !plaintext || !payload) return NOSTR_ERROR_INVALID_INPUT;
    const size_t needed = nostr_nip44_payload_size(len);
    if (needed == 0) return NOSTR_ERROR_NIP44_INVALID_FORMAT;
    if (payload_size < needed) return NOSTR_ERROR_NIP44_BUFFER_TOO_SMALL;

    const auto raw = static_cast<size_t>(raw_length(len));
    SecretBuffer data(raw);
    if (!data.ok()) return NOSTR_ERROR_MEMORY_FAILED;
    unsigned char *nonce = data.data() + 1;
    data.data()[0] = VERSION;
    // The keys depend on nothing but conversation key and nonce, so a caller that passes a nonce
    // must not use it for two messages: both would get the same keystream. Null draws a random
    // one.
    if (nonce32) {
        std::memcpy(nonce, nonce32, NONCE);
    } else if (nostr_random_bytes(nonce, NONCE) != 0) {
        return NOSTR_ERROR_CRYPTO_FAILED;
    }
    MessageKeys keys;
    if (nostr_nip44_message_keys(conversation_key32, nonce, keys.chacha_key.data, keys.chacha_nonce.data,
                                 keys.hmac_key.data) != NOSTR_SUCCESS)
        return NOSTR_ERROR_CRYPTO_FAILED;

    // The length prefix, the text, and zeros up to the padded length.
    unsigned char *padded = data.data() + HEADER;
    // Counts the length prefix too: for one byte of text it is 99 - 33 - 32 = 34.
    const size_t padded_len = raw - HEADER - MAC;
    std::memset(padded, 0, padded_len);
    const uint64_t n = len;
    if (n >= EXTENDED_PREFIX_FROM) {
        // Bytes 0 and 1 keep the zeros from the memset, which is how decrypt recognises the long
        // form: 65536 becomes 00 00 00 01 00 00. In the short form 300 becomes 01 2C.
        for (int i = 0; i < 4; i++) padded[2 + i] = static_cast<unsigned char>(n >> (24 - 8 * i));
    } else {
        padded[0] = static_cast<unsigned char>(n >> 8);
        padded[1] = static_cast<unsigned char>(n);
    }
    std::memcpy(padded + prefix_length(n), plaintext, len);
    // Prefix, text and padding are encrypted together, so the payload shows only the padded
    // length.
    if (!chacha20(keys.chacha_key.data, keys.chacha_nonce.data, padded, padded_len)) return NOSTR_ERROR_CRYPTO_FAILED;
    // The MAC is taken over the ciphertext, so this must follow the encryption. It covers the
    // nonce but not the version byte, and lands directly behind the ciphertext.
    if (nostr_hmac_sha256(keys.hmac_key.data, 32, nonce, NONCE + padded_len, padded + padded_len) != 0)
        return NOSTR_ERROR_CRYPTO_FAILED;
    return base64_encode(data.data(), raw, payload, payload_size) == needed - 1 ? NOSTR_SUCCESS : NOSTR_ERROR_CRYPTO_FAILED;
}

int nostr_nip44_decrypt(const unsigned char *conversation_key32, const char *payload, unsigned char *plaintext,
                        size_t plaintext_size, size_t *plaintext_len) {
    if (!conversation_key32 || !payload || !plaintext || !plaintext_len) return NOSTR_ERROR_INVALID_INPUT;
    const size_t text_len = std::strlen(payload);
    // "#" marks a future encoding that is not Base64: an unknown version, not bad Base64.
    if (text_len == 0 || payload[0] == '#') return NOSTR_ERROR_NIP44_INVALID_FORMAT;
    if (text_len < MIN_PAYLOAD_TEXT || !strict_base64(payload, text_len)) return NOSTR_ERROR_NIP44_INVALID_FORMAT;

    // An upper bound: "=" at the end makes the decoded size one or two bytes less, which is why
    // raw is used from here on.
    SecretBuffer data(text_len / 4 * 3);
    if (!data.ok()) return NOSTR_ERROR_MEMORY_FAILED;
    const size_t raw = base64_decode(payload, data.data());
    if (raw < MIN_PAYLOAD_BYTES || data.data()[0] != VERSION) return NOSTR_ERROR_NIP44_INVALID_FORMAT;

    const unsigned char *nonce = data.data() + 1;
    unsigned char *padded = data.data() + HEADER;
    // raw is at least 99, so this cannot wrap and is at least 34.
    const size_t padded_len = raw - HEADER - MAC;
    MessageKeys keys;
    if (nostr_nip44_message_keys(conversation_key32, nonce, keys.chacha_key.data, keys.chacha_nonce.data,
                                 keys.hmac_key.data) != NOSTR_SUCCESS)
        return NOSTR_ERROR_CRYPTO_FAILED;
    SecretBytes<32> mac;
    if (nostr_hmac_sha256(keys.hmac_key.data, 32, nonce, NONCE + padded_len, mac.data) != 0) return NOSTR_ERROR_CRYPTO_FAILED;
    // Checked before anything is decrypted, so a wrong key or an altered payload ends here with
    // the caller's buffer untouched. The comparison takes the same time wherever the bytes differ.
    if (!constant_time_equal(mac.data, padded + padded_len, MAC)) return NOSTR_ERROR_NIP44_DECRYPT_FAILED;
    if (!chacha20(keys.chacha_key.data, keys.chacha_nonce.data, padded, padded_len)) return NOSTR_ERROR_CRYPTO_FAILED;

    // A zero first u16 announces the 6-byte prefix, which is only used from 65536 bytes on.
    uint64_t len = uint64_t{padded[0]} << 8 | padded[1];
    size_t prefix = 2;
    if (len == 0) {
        if (padded_len < 6) return NOSTR_ERROR_NIP44_DECRYPT_FAILED;
        len = uint64_t{padded[2]} << 24 | uint64_t{padded[3]} << 16 | uint64_t{padded[4]} << 8 | padded[5];
        // A length below 65536 in the long form is refused, so each length has one encoding. An
        // all-zero prefix, meaning an empty text, fails here too.
        if (len < EXTENDED_PREFIX_FROM) return NOSTR_ERROR_NIP44_DECRYPT_FAILED;
        prefix = 6;
    }
    // Ties the claimed length to the real size, which also keeps the copy below inside the buffer.
    // A claim of 33 with padded_len 34 fails, as 2 + 64 is 66. A length over the maximum pads to 0
    // and cannot match.
    if (padded_len != prefix + nostr_nip44_padded_length(len)) return NOSTR_ERROR_NIP44_DECRYPT_FAILED;
    if (len > plaintext_size) return NOSTR_ERROR_NIP44_BUFFER_TOO_SMALL;
    std::memcpy(plaintext, padded + prefix, static_cast<size_t>(len));
    *plaintext_len = static_cast<size_t>(len);
    return NOSTR_SUCCESS;
}
