// HMAC-SHA256/512 (RFC 2104), HKDF-SHA256 (RFC 5869) and PBKDF2-HMAC-SHA512 (RFC 8018).
#include <cstdint>
#include <cstring>

#include "internal.h"
#include "sha2_internal.h"
#include "utils.h"

namespace {

using OneShotHash = int (*)(const unsigned char *, size_t, unsigned char *);

// The HMAC key block: a key longer than the block is replaced by its digest; both are zero-padded.
template <size_t B> int make_key_block(OneShotHash hash, const unsigned char *key, size_t key_len,
                                       SecretBytes<B> &block) {
    std::memset(block.data, 0, B);
    if (key_len > B) return hash(key, key_len, block.data) == 0 ? 0 : -1;
    if (key_len) std::memcpy(block.data, key, key_len);
    return 0;
}

template <size_t B> void xor_pad(const SecretBytes<B> &key_block, unsigned char value, SecretBytes<B> &pad) {
    for (size_t i = 0; i < B; i++) pad.data[i] = static_cast<unsigned char>(key_block.data[i] ^ value);
}

// Both pads and the whole message are taken in before the output is written, and only the last hash
// writes it: the output may therefore be the key's or the message's own memory.
template <size_t B, size_t L>
int hmac(OneShotHash hash, const unsigned char *key, size_t key_len, const unsigned char *data, size_t data_len,
         unsigned char *output) {
    if (!data || !output) return -1;
    if (!key) return -1;
    SecretBytes<B> key_block;
    if (make_key_block(hash, key, key_len, key_block) != 0) return -1;
    SecretBytes<B> ipad, opad;
    xor_pad(key_block, 0x36, ipad);
    xor_pad(key_block, 0x5c, opad);

    SecretBytes<L> inner;
    {
        if (data_len > SIZE_MAX - B) return -1;
        SecretBuffer block(B + data_len);
        if (!block.ok()) return -1;
        std::memcpy(block.data(), ipad.data, B);
        if (data_len) std::memcpy(block.data() + B, data, data_len);
        if (hash(block.data(), block.size(), inner.data) != 0) return -1;
    }
    SecretBuffer block(B + L);
    if (!block.ok()) return -1;
    std::memcpy(block.data(), opad.data, B);
    std::memcpy(block.data() + B, inner.data, L);
    return hash(block.data(), block.size(), output) == 0 ? 0 : -1;
}

constexpr size_t SHA512_BLOCK = 128;
constexpr size_t SHA512_DIGEST = 64;

// The SHA-512 state after one pad block: HMAC's inner or outer hash with its pad already fed.
void pad_state(const SecretBytes<SHA512_BLOCK> &key_block, unsigned char value, sha512_midstate *state) {
    SecretBytes<SHA512_BLOCK> pad;
    xor_pad(key_block, value, pad);
    sha512_midstate_init(state);
    sha512_midstate_compress(state, pad.data);
}

} // namespace

int nostr_hmac_sha256(const unsigned char *key, size_t key_len, const unsigned char *data, size_t data_len,
                      unsigned char *output32) {
    return hmac<64, 32>(nostr_sha256, key, key_len, data, data_len, output32);
}

int nostr_hmac_sha512(const unsigned char *key, size_t key_len, const unsigned char *data, size_t data_len,
                      unsigned char *output64) {
    return hmac<128, 64>(nostr_sha512, key, key_len, data, data_len, output64);
}

int nostr_hkdf_extract(const unsigned char *salt, size_t salt_len, const unsigned char *ikm, size_t ikm_len,
                       unsigned char *prk32) {
    if (!ikm || !prk32) return -1;
    static const unsigned char zero_salt[32] = {};
    if (!salt || salt_len == 0) {
        salt = zero_salt;
        salt_len = sizeof zero_salt;
    }
    return nostr_hmac_sha256(salt, salt_len, ikm, ikm_len, prk32);
}

int nostr_hkdf_expand(const unsigned char *prk, size_t prk_len, const unsigned char *info, size_t info_len,
                      unsigned char *okm, size_t okm_len) {
    constexpr size_t HASH_LEN = 32;
    if (okm_len == 0 || okm_len > 255 * HASH_LEN) return -1;
    if (!okm || !prk) return -1;
    if (!info) info_len = 0;
    if (info_len > SIZE_MAX - (HASH_LEN + 1)) return -1;

    // Layout T(i-1) | info | counter, so that every message is one contiguous tail of the block and
    // each T(i) can be written straight back over T(i-1).
    SecretBuffer block(HASH_LEN + info_len + 1);
    if (!block.ok()) return -1;
    unsigned char *t = block.data();
    if (info_len) std::memcpy(t + HASH_LEN, info, info_len);
    unsigned char &counter = t[HASH_LEN + info_len];

    size_t done = 0;
    for (unsigned c = 1; done < okm_len; c++) {
        counter = static_cast<unsigned char>(c);
        const unsigned char *message = c == 1 ? t + HASH_LEN : t;
        size_t message_len = c == 1 ? info_len + 1 : block.size();
        if (nostr_hmac_sha256(prk, prk_len, message, message_len, t) != 0) return -1;
        size_t take = okm_len - done < HASH_LEN ? okm_len - done : HASH_LEN;
        std::memcpy(okm + done, t, take);
        done += take;
    }
    return 0;
}

int nostr_hkdf(const unsigned char *salt, size_t salt_len, const unsigned char *ikm, size_t ikm_len,
               const unsigned char *info, size_t info_len, unsigned char *okm, size_t okm_len) {
    if (!ikm || !okm) return -1;
    SecretBytes<32> prk;
    if (nostr_hkdf_extract(salt, salt_len, ikm, ikm_len, prk.data) != 0) return -1;
    return nostr_hkdf_expand(prk.data, sizeof prk.data, info, info_len, okm, okm_len);
}

// Each PRF call is HMAC-SHA512 keyed with the password, so the pad blocks are hashed once here and the
// iterations resume from those two states: one compression per hash instead of two. Every message
// after the first of a block is the 64-byte U, so inner and outer messages (pad + 64 bytes) share one
// padded block whose first 64 bytes are rewritten in place.
int nostr_pbkdf2_hmac_sha512(const unsigned char *password, size_t password_len, const unsigned char *salt,
                             size_t salt_len, int iterations, unsigned char *output, size_t output_len) {
    if (!password) return -1;
    if (!salt) return -1;
    if (!output || iterations < 1) return -1;
    if (output_len == 0) return -1;
    if (output_len % SHA512_DIGEST != 0) return -1;
    if (salt_len > SIZE_MAX - 4) return -1;

    SecretBuffer salt_block(salt_len + 4);
    if (!salt_block.ok()) return -1;
    if (salt_len) std::memcpy(salt_block.data(), salt, salt_len);
    unsigned char *index = salt_block.data() + salt_len;

    SecretBytes<SHA512_BLOCK> key_block;
    if (make_key_block(nostr_sha512, password, password_len, key_block) != 0) return -1;
    sha512_midstate inner_pad, outer_pad, work;
    pad_state(key_block, 0x36, &inner_pad);
    pad_state(key_block, 0x5c, &outer_pad);

    SecretBytes<SHA512_BLOCK> u; // U in bytes 0..63, SHA-512 padding for a 192-byte message after it
    sha512_pad_last_block(u.data, SHA512_DIGEST, SHA512_BLOCK + SHA512_DIGEST);
    SecretBytes<SHA512_DIGEST> t;

    for (size_t block = 1; block <= output_len / SHA512_DIGEST; block++) {
        auto i = static_cast<uint32_t>(block);
        index[0] = static_cast<unsigned char>(i >> 24);
        index[1] = static_cast<unsigned char>(i >> 16);
        index[2] = static_cast<unsigned char>(i >> 8);
        index[3] = static_cast<unsigned char>(i);

        sha512_midstate_finish(&inner_pad, salt_block.data(), salt_block.size(), u.data);
        work = outer_pad;
        sha512_midstate_compress(&work, u.data);
        sha512_midstate_write_hash(&work, u.data);
        std::memcpy(t.data, u.data, SHA512_DIGEST);

        for (int n = 1; n < iterations; n++) {
            work = inner_pad;
            sha512_midstate_compress(&work, u.data);
            sha512_midstate_write_hash(&work, u.data);
            work = outer_pad;
            sha512_midstate_compress(&work, u.data);
            sha512_midstate_write_hash(&work, u.data);
            for (size_t j = 0; j < SHA512_DIGEST; j++) t.data[j] ^= u.data[j];
        }
        std::memcpy(output + (block - 1) * SHA512_DIGEST, t.data, SHA512_DIGEST);
    }
    secure_wipe(&inner_pad, sizeof inner_pad);
    secure_wipe(&outer_pad, sizeof outer_pad);
    secure_wipe(&work, sizeof work);
    return 0;
}
