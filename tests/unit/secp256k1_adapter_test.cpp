/*
 * Exercises the secp256k1 wrappers, which return 1 for success and 0 for failure, through key
 * checks, signing, parsing and serializing. They take no context argument and depend on one shared
 * by the process: the fixture creates it with nostr_init before each of its tests and drops it
 * with nostr_cleanup afterwards. The test without a context therefore stands outside the fixture.
 * Failures are checked for their return value and, in several places, for outputs left as they
 * were.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "nostr_common.h"
#include "nostr_secp256k1.h"

namespace {

// n, n - 1 and 3 as 32-byte big-endian scalars.
const unsigned char kOrder[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                  0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48,
                                  0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};
// Scalars around the valid range 1..n-1: zero lies below it, n - 1 is its top, and 3 is an
// ordinary key small enough to check by hand.
struct Keys {
    unsigned char order_minus_one[32];
    unsigned char three[32] = {};
    unsigned char zero[32] = {};
    Keys() {
        std::memcpy(order_minus_one, kOrder, 32);
        // n ends in 0x41, so lowering the last byte to 0x40 gives n - 1 with no borrow from the
        // bytes before it.
        order_minus_one[31] = 0x40;
        three[31] = 3;
    }
};

class Adapter : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(nostr_init(), NOSTR_SUCCESS); }
    void TearDown() override { nostr_cleanup(); }
    Keys keys;
};

} // namespace

TEST_F(Adapter, SeckeyEdgeValues) {
    EXPECT_EQ(nostr_secp256k1_ec_seckey_verify(keys.zero), 0);
    // n is refused although it fits in 32 bytes: the range ends at n - 1, which the next line
    // accepts.
    EXPECT_EQ(nostr_secp256k1_ec_seckey_verify(kOrder), 0);
    EXPECT_EQ(nostr_secp256k1_ec_seckey_verify(keys.order_minus_one), 1);
    EXPECT_EQ(nostr_secp256k1_ec_seckey_verify(nullptr), 0);
}

TEST_F(Adapter, SignVerifyRoundTripAndTamper) {
    nostr_secp256k1_keypair pair;
    ASSERT_EQ(nostr_secp256k1_keypair_create(&pair, keys.three), 1);
    nostr_secp256k1_xonly_pubkey xonly;
    ASSERT_EQ(nostr_secp256k1_keypair_xonly_pub(&xonly, &pair), 1);
    unsigned char msg[32];
    for (int i = 0; i < 32; i++) msg[i] = static_cast<unsigned char>(i);
    unsigned char sig[64];
    ASSERT_EQ(nostr_secp256k1_schnorrsig_sign32(sig, msg, &pair, nullptr), 1);
    EXPECT_EQ(nostr_secp256k1_schnorrsig_verify(sig, msg, &xonly), 1);
    // Byte 10 lies in the first half of the signature, the x coordinate of its nonce point.
    sig[10] ^= 1;
    EXPECT_EQ(nostr_secp256k1_schnorrsig_verify(sig, msg, &xonly), 0);
    // Flipping the same bit again restores the signature, so the next failure can come only from
    // the changed message.
    sig[10] ^= 1;
    msg[0] ^= 0x80;
    EXPECT_EQ(nostr_secp256k1_schnorrsig_verify(sig, msg, &xonly), 0);
    EXPECT_EQ(nostr_secp256k1_schnorrsig_sign32(sig, nullptr, &pair, nullptr), 0);

    // x-only round trip through bytes.
    unsigned char bytes[32], again[32];
    // The records are opaque, so the round trip is compared by serialized bytes rather than by the
    // records' own contents.
    ASSERT_EQ(nostr_secp256k1_xonly_pubkey_serialize(bytes, &xonly), 1);
    nostr_secp256k1_xonly_pubkey parsed;
    ASSERT_EQ(nostr_secp256k1_xonly_pubkey_parse(&parsed, bytes), 1);
    ASSERT_EQ(nostr_secp256k1_xonly_pubkey_serialize(again, &parsed), 1);
    EXPECT_EQ(std::memcmp(bytes, again, 32), 0);

    // Not an x coordinate on the curve (x = 5 has no square root of x^3 + 7): record untouched.
    unsigned char not_on_curve[32] = {};
    not_on_curve[31] = 5;
    // The fill is not zero, so a parse that cleared the record on failure would be noticed as
    // well.
    std::memset(&parsed, 0xAB, sizeof parsed);
    EXPECT_EQ(nostr_secp256k1_xonly_pubkey_parse(&parsed, not_on_curve), 0);
    for (unsigned char b : parsed.data) EXPECT_EQ(b, 0xAB);
}

TEST_F(Adapter, CompressedParseSerializeRoundTrip) {
    nostr_secp256k1_pubkey pub;
    ASSERT_EQ(nostr_secp256k1_ec_pubkey_create(&pub, keys.three), 1);
    unsigned char compressed[33], again[33];
    ASSERT_EQ(nostr_secp256k1_ec_pubkey_serialize_compressed(compressed, &pub), 1);
    nostr_secp256k1_pubkey parsed;
    ASSERT_EQ(nostr_secp256k1_ec_pubkey_parse(&parsed, compressed, 33), 1);
    ASSERT_EQ(nostr_secp256k1_ec_pubkey_serialize_compressed(again, &parsed), 1);
    EXPECT_EQ(std::memcmp(compressed, again, 33), 0);
    // A compressed key is 33 bytes, a parity prefix and the x coordinate; the same bytes given
    // with a length of 32 must be refused.
    EXPECT_EQ(nostr_secp256k1_ec_pubkey_parse(&parsed, compressed, 32), 0);

    unsigned char key[32];
    // The tweak is added in place, so it works on a copy and keys.three stays intact as the other
    // operand. Scalars are big-endian, hence 3 + 3 shows as 6 in the last byte.
    std::memcpy(key, keys.three, 32);
    EXPECT_EQ(nostr_secp256k1_ec_seckey_tweak_add(key, keys.three), 1);
    EXPECT_EQ(key[31], 6);
}

TEST(AdapterWithoutContext, EveryWrapperFailsAndLeavesOutputsUntouched) {
    // Drops any context an earlier test left behind, so the result does not depend on the order in
    // which tests run.
    nostr_cleanup();
    Keys keys;
    unsigned char buf[128];
    // Every output starts with one known pattern, so the loops after the calls can detect a write
    // by any wrapper.
    std::memset(buf, 0xCD, sizeof buf);
    nostr_secp256k1_pubkey pub;
    nostr_secp256k1_xonly_pubkey xonly;
    nostr_secp256k1_keypair pair;
    std::memset(&pub, 0xCD, sizeof pub);
    std::memset(&xonly, 0xCD, sizeof xonly);
    std::memset(&pair, 0xCD, sizeof pair);

    EXPECT_EQ(nostr_secp256k1_ec_seckey_verify(keys.three), 0);
    // keys.three is a valid secret key, with which the fixture's tests succeed, so the refusal
    // here comes from the missing context.
    EXPECT_EQ(nostr_secp256k1_ec_pubkey_create(&pub, keys.three), 0);
    EXPECT_EQ(nostr_secp256k1_keypair_create(&pair, keys.three), 0);
    EXPECT_EQ(nostr_secp256k1_keypair_xonly_pub(&xonly, &pair), 0);
    EXPECT_EQ(nostr_secp256k1_xonly_pubkey_parse(&xonly, keys.three), 0);
    EXPECT_EQ(nostr_secp256k1_xonly_pubkey_serialize(buf, &xonly), 0);
    EXPECT_EQ(nostr_secp256k1_schnorrsig_sign32(buf, keys.three, &pair, nullptr), 0);
    EXPECT_EQ(nostr_secp256k1_schnorrsig_verify(buf, keys.three, &xonly), 0);
    EXPECT_EQ(nostr_secp256k1_ec_pubkey_serialize_compressed(buf, &pub), 0);
    EXPECT_EQ(nostr_secp256k1_ec_seckey_tweak_add(buf, keys.three), 0);
    EXPECT_EQ(nostr_secp256k1_ec_pubkey_parse(&pub, buf, 33), 0);
    EXPECT_EQ(nostr_secp256k1_ecdh(buf, &pub, keys.three, nullptr, nullptr), 0);
    // These checks must come before the random bytes are drawn, because that call overwrites the
    // start of buf.
    for (unsigned char b : buf) EXPECT_EQ(b, 0xCD);
    for (unsigned char b : pub.data) EXPECT_EQ(b, 0xCD);
    for (unsigned char b : xonly.data) EXPECT_EQ(b, 0xCD);
    for (unsigned char b : pair.data) EXPECT_EQ(b, 0xCD);

    // Randomness needs no context.
    EXPECT_EQ(nostr_secp256k1_get_random_bytes(buf, 32), 1);
    // A null buffer or a length of zero counts as a failure, not as a request trivially met.
    EXPECT_EQ(nostr_secp256k1_get_random_bytes(nullptr, 32), 0);
    EXPECT_EQ(nostr_secp256k1_get_random_bytes(buf, 0), 0);
    nostr_secp256k1_context_destroy(); // no context: nothing happens
}

// Here the fixture has created the context, so a 0 cannot be put down to its absence as in the
// test above.
TEST_F(Adapter, NullArgumentsFail) {
    nostr_secp256k1_pubkey pub;
    nostr_secp256k1_keypair pair;
    nostr_secp256k1_xonly_pubkey xonly;
    unsigned char buf[64] = {};
    EXPECT_EQ(nostr_secp256k1_ec_pubkey_create(nullptr, keys.three), 0);
    EXPECT_EQ(nostr_secp256k1_ec_pubkey_create(&pub, nullptr), 0);
    EXPECT_EQ(nostr_secp256k1_keypair_create(nullptr, keys.three), 0);
    EXPECT_EQ(nostr_secp256k1_keypair_xonly_pub(&xonly, nullptr), 0);
    EXPECT_EQ(nostr_secp256k1_xonly_pubkey_parse(nullptr, keys.three), 0);
    EXPECT_EQ(nostr_secp256k1_schnorrsig_verify(nullptr, buf, &xonly), 0);
    // The message and output are present; the missing key pair alone must make signing fail.
    EXPECT_EQ(nostr_secp256k1_schnorrsig_sign32(buf, buf, nullptr, nullptr), 0);
    EXPECT_EQ(nostr_secp256k1_ec_seckey_tweak_add(nullptr, buf), 0);
    EXPECT_EQ(nostr_secp256k1_ec_pubkey_parse(&pub, nullptr, 33), 0);
    EXPECT_EQ(nostr_secp256k1_ecdh(nullptr, &pub, keys.three, nullptr, nullptr), 0);
    // Not a null pointer but an invalid value: the pair must refuse the zero key just as
    // seckey_verify does.
    EXPECT_EQ(nostr_secp256k1_keypair_create(&pair, keys.zero), 0);
}
