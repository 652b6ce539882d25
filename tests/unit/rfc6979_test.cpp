/*
 * Checks the deterministic nonce function first against published vectors, then for properties
 * that hold for any input: a nonce in range, the same on every call, sensitive to key and hash,
 * with the hash reduced modulo the group order. Nonces are compared as hex text, so a failure
 * prints both values. The last test checks that null arguments are refused without writing the
 * output.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto_test_util.h"
#include "utils.h"
#include "vector_file.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Lowercase, because it is compared as text with the output of to_hex; decoded, it also serves as
// an extreme key and hash.
const std::string ORDER_N = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";

std::string nonce_hex(const Bytes &key, const Bytes &hash) {
    unsigned char k[32];
    // EXPECT rather than ASSERT, since ASSERT can only be used in a function returning void.
    EXPECT_EQ(nostr_rfc6979_generate_k(key.data(), hash.data(), k), 0);
    return to_hex(k, 32);
}

// Fixed-width lowercase hex compares as the numbers do.
bool in_scalar_range(const std::string &k_hex) {
    return k_hex != std::string(64, '0') && k_hex < ORDER_N;
}

TEST(Rfc6979, PublishedSecp256k1Nonces) {
    JsonPtr root = load_vector_file("rfc6979-secp256k1-sha256.json");
    ASSERT_TRUE(root);
    int seen = 0;
    const cJSON *c = nullptr;
    cJSON_ArrayForEach(c, cJSON_GetObjectItemCaseSensitive(root.get(), "cases")) {
        SCOPED_TRACE(json_string(c, "message_text"));
        const std::string message = json_string(c, "message_text");
        unsigned char h1[32];
        // The digest is checked before the nonce, so a hashing error is not mistaken for a nonce
        // error.
        ASSERT_EQ(nostr_sha256(reinterpret_cast<const unsigned char *>(message.data()), message.size(), h1), 0);
        ASSERT_EQ(to_hex(h1, 32), json_string(c, "message_sha256"));
        const std::string k = nonce_hex(from_hex(json_string(c, "private_key")), Bytes(h1, h1 + 32));
        EXPECT_EQ(k, json_string(c, "k"));
        EXPECT_TRUE(in_scalar_range(k));
        seen++;
    }
    // A missing or empty case list would run the loop zero times and pass; the exact count
    // prevents that.
    EXPECT_EQ(seen, 7);
}

// Keys the nonce does not check (zero, n, all ones) and extreme hashes still give a nonce in 1..n-1,
// always the same one, and a different one when a single bit of either input changes.
TEST(Rfc6979, DeterministicInRangeAndSensitiveToEveryInput) {
    const Bytes inputs[] = {Bytes(32, 0x00), Bytes(32, 0xff), from_hex(ORDER_N), from_hex(std::string(62, '0') + "01")};
    for (const Bytes &key : inputs) {
        for (const Bytes &hash : inputs) {
            SCOPED_TRACE(to_hex(key.data(), 32) + " / " + to_hex(hash.data(), 32));
            const std::string k = nonce_hex(key, hash);
            EXPECT_TRUE(in_scalar_range(k));
            EXPECT_EQ(nonce_hex(key, hash), k);
            Bytes key2 = key, hash2 = hash;
            // The flipped hash must not be equal to the first modulo n, or both would rightly give
            // one nonce, as hashes 0 and n do. Changing the lowest bit of byte 0 moves the hash by
            // 2^248, which is no multiple of n.
            key2[31] ^= 0x80;
            hash2[0] ^= 0x01;
            EXPECT_NE(nonce_hex(key2, hash), k);
            EXPECT_NE(nonce_hex(key, hash2), k);
        }
    }
}

// bits2octets: a hash of n or more enters the DRBG as hash - n.
TEST(Rfc6979, HashIsReducedModuloTheOrder) {
    const Bytes key = from_hex(std::string(62, '0') + "01");
    struct Case { std::string hash, reduced; };
    // One subtraction is enough, as 2^256 is less than 2n: n becomes 0, n + 5 becomes 5, and all
    // ones becomes 2^256 - 1 - n.
    const Case cases[] = {
        {ORDER_N, std::string(64, '0')},
        {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364146", std::string(63, '0') + "5"},
        {std::string(64, 'f'), "000000000000000000000000000000014551231950b75fc4402da1732fc9bebe"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hash);
        EXPECT_EQ(nonce_hex(key, from_hex(c.hash)), nonce_hex(key, from_hex(c.reduced)));
    }
}

TEST(Rfc6979Misuse, NullPointersLeaveTheOutputUntouched) {
    const Bytes key(32, 1), hash(32, 2);
    Sentinel<32> out;
    EXPECT_EQ(nostr_rfc6979_generate_k(nullptr, hash.data(), out.bytes), -1);
    EXPECT_EQ(nostr_rfc6979_generate_k(key.data(), nullptr, out.bytes), -1);
    EXPECT_EQ(nostr_rfc6979_generate_k(key.data(), hash.data(), nullptr), -1);
    EXPECT_TRUE(out.untouched());
}

} // namespace
