// Deterministic secp256k1 nonces: the HMAC-DRBG of RFC 6979 section 3.2 with HMAC-SHA256.
#include <cstdint>
#include <cstring>

#include "internal.h"
#include "utils.h"

namespace {

// The secp256k1 group order n (SEC 2), big-endian.
constexpr unsigned char ORDER_N[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
    0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41,
};

constexpr int MAX_CANDIDATES = 1000;

// Limb form: limb 0 is the least significant, each limb read from its four bytes most significant first.
void scalar_set_b32(uint32_t limbs[8], const unsigned char *b32) {
    for (int j = 0; j < 8; j++) {
        const unsigned char *p = b32 + 28 - 4 * j;
        limbs[j] = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                   static_cast<uint32_t>(p[2]) << 8 | p[3];
    }
}

void scalar_get_b32(unsigned char *b32, const uint32_t limbs[8]) {
    for (int j = 0; j < 8; j++) {
        unsigned char *p = b32 + 28 - 4 * j;
        p[0] = static_cast<unsigned char>(limbs[j] >> 24);
        p[1] = static_cast<unsigned char>(limbs[j] >> 16);
        p[2] = static_cast<unsigned char>(limbs[j] >> 8);
        p[3] = static_cast<unsigned char>(limbs[j]);
    }
}

// 1 when 0 < v < n. Every limb is looked at whatever the values, so the time says nothing about the
// candidate; the answer is that of comparing from the top limb down and stopping at the first difference.
uint32_t candidate_in_range(const uint32_t v[8], const uint32_t n[8]) {
    uint32_t any_set = 0, decided = 0, less = 0;
    for (int j = 7; j >= 0; j--) {
        any_set |= v[j];
        uint32_t lt = v[j] < n[j], gt = v[j] > n[j];
        less |= lt & ~decided;
        decided |= lt | gt;
    }
    return (any_set != 0) & less;
}

// bits2octets: h1 mod n. h1 < 2^256 < 2n, so at most one subtraction; it is done in any case and
// kept or dropped by mask.
void reduce_mod_n(unsigned char *h32, const uint32_t n[8]) {
    uint32_t h[8], diff[8];
    scalar_set_b32(h, h32);
    uint64_t borrow = 0;
    for (int j = 0; j < 8; j++) {
        uint64_t d = static_cast<uint64_t>(h[j]) - n[j] - borrow;
        diff[j] = static_cast<uint32_t>(d);
        borrow = (d >> 63) & 1;
    }
    uint32_t keep_diff = static_cast<uint32_t>(borrow) - 1; // all ones when h >= n
    for (int j = 0; j < 8; j++) h[j] = (diff[j] & keep_diff) | (h[j] & ~keep_diff);
    scalar_get_b32(h32, h);
    secure_wipe(h, sizeof h);
    secure_wipe(diff, sizeof diff);
}

// K and V with the scratch messages that feed them, wiped together on every path.
struct Drbg {
    unsigned char k[32];
    unsigned char v[32];
    unsigned char seed_message[97]; // V | separator | x | h1
    unsigned char retry_message[33]; // V | 0x00
    uint32_t limbs[8];
    ~Drbg() { secure_wipe(this, sizeof *this); }
};

int hmac_k(Drbg &d, const unsigned char *message, size_t len, unsigned char *out32) {
    return nostr_hmac_sha256(d.k, sizeof d.k, message, len, out32);
}

// K = HMAC_K(V | separator | x | h1); V = HMAC_K(V).
int reseed(Drbg &d, unsigned char separator) {
    std::memcpy(d.seed_message, d.v, 32);
    d.seed_message[32] = separator;
    if (hmac_k(d, d.seed_message, sizeof d.seed_message, d.k) != 0) return -1;
    return hmac_k(d, d.v, sizeof d.v, d.v);
}

} // namespace

int nostr_rfc6979_generate_k(const unsigned char *private_key32, const unsigned char *message_hash32,
                             unsigned char *k_out32) {
    if (!message_hash32 || !k_out32) return -1;
    if (!private_key32) return -1;

    uint32_t n[8];
    scalar_set_b32(n, ORDER_N);
    Drbg d;
    std::memset(d.v, 0x01, sizeof d.v);
    std::memset(d.k, 0x00, sizeof d.k);
    std::memcpy(d.seed_message + 33, private_key32, 32);
    std::memcpy(d.seed_message + 65, message_hash32, 32);
    reduce_mod_n(d.seed_message + 65, n);

    if (reseed(d, 0x00) != 0) return -1;
    if (reseed(d, 0x01) != 0) return -1;

    for (int attempt = 0; attempt < MAX_CANDIDATES; attempt++) {
        if (hmac_k(d, d.v, sizeof d.v, d.v) != 0) return -1;
        scalar_set_b32(d.limbs, d.v);
        if (candidate_in_range(d.limbs, n)) {
            std::memcpy(k_out32, d.v, 32);
            return 0;
        }
        std::memcpy(d.retry_message, d.v, 32);
        d.retry_message[32] = 0x00;
        if (hmac_k(d, d.retry_message, sizeof d.retry_message, d.k) != 0) return -1;
        if (hmac_k(d, d.v, sizeof d.v, d.v) != 0) return -1;
    }
    return -1;
}
