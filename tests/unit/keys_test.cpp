/*
 * Tests key derivation, Schnorr signing and verifying, and ECDH on secp256k1, through both the
 * nostr_secp256k1 adapter and the functions built on keys as plain bytes. Expected values come
 * from the BIP-340 CSV, which is parsed once and shared, or from small keys whose products are
 * easy to work out. Return values differ by layer: the adapter gives 1 for success, the other
 * functions 0 for success and -1 for failure. The last test starts and stops the library itself
 * and checks that failing calls write nothing.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "crypto_test_util.h"
#include "nostr_secp256k1.h"
#include "utils.h"
#include "vector_file.h"

namespace {

// One CSV line with its hex decoded. secret_key and aux are empty in rows that only test
// verifying, so signing tests must keep to rows 0 to 3.
struct Bip340Row {
    int index;
    std::vector<unsigned char> secret_key, public_key, aux, message, signature;
    bool valid;
};

// The published CSV: index, secret key, public key, aux_rand, message, signature, result, comment.
std::vector<Bip340Row> load_bip340_rows() {
    std::vector<Bip340Row> rows;
    std::ifstream in(std::string(TEST_DATA_DIR) + "/vectors/bip340-test-vectors.csv");
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream fields(line);
        // Splits at every comma. One inside the trailing comment only adds fields after the
        // seventh, and those are not read.
        for (std::string x; std::getline(fields, x, ',');) f.push_back(x);
        // Skips blank or short lines, on which the field accesses below would run past the end.
        // Seven are enough, since an empty comment after the last comma yields no eighth field.
        if (f.size() < 7) continue;
        rows.push_back({std::stoi(f[0]), from_hex(f[1]), from_hex(f[2]), from_hex(f[3]), from_hex(f[4]),
                        from_hex(f[5]), f[6] == "TRUE"});
    }
    return rows;
}

// Reads the file on first use and keeps the rows until the program ends, so references and data()
// pointers into them stay valid.
const std::vector<Bip340Row> &bip340_rows() {
    static const std::vector<Bip340Row> rows = load_bip340_rows();
    return rows;
}

// A 32-byte big-endian scalar with a small value.
std::vector<unsigned char> scalar(unsigned value) {
    std::vector<unsigned char> k(32, 0);
    // Writes the low byte last: 258 gives k[30] = 1 and k[31] = 2. Four bytes hold a 32-bit value
    // and the rest stay zero.
    for (int i = 31; i >= 28; i--, value >>= 8) k[i] = static_cast<unsigned char>(value);
    return k;
}

// The order of the curve's group. Private keys run from 1 to n - 1, so this is the first value too
// large and the next constant the largest valid one.
const std::string ORDER_N = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
const std::string ORDER_N_MINUS_1 = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140";

class Keys : public CurveTest {};

// The other tests pick rows by position, so position and published index must agree. Rows from 15
// on are not used: the calls here take no message length and expect 32 bytes.
TEST_F(Keys, Bip340VectorFileHasTheRowsUsed) {
    ASSERT_GE(bip340_rows().size(), 15u);
    for (int i = 0; i < 15; i++) EXPECT_EQ(bip340_rows()[i].index, i);
}

TEST_F(Keys, SigningRowsGiveTheirPublicKeys) {
    // Only these four of the rows used carry a secret key.
    for (int i = 0; i < 4; i++) {
        const Bip340Row &row = bip340_rows()[i];
        SCOPED_TRACE(row.index);
        unsigned char pub[32];
        ASSERT_EQ(nostr_ec_public_key_from_private_key(row.secret_key.data(), pub), 0);
        EXPECT_EQ(to_hex(pub, 32), to_hex(row.public_key.data(), 32));
    }
}

// Row 0 has all-zero aux, which is what signing without auxiliary randomness amounts to.
TEST_F(Keys, SchnorrSignMatchesRowZeroAndEcSignIsTheSame) {
    const Bip340Row &row = bip340_rows()[0];
    unsigned char sig[64], again[64], alias[64];
    ASSERT_EQ(nostr_schnorr_sign(row.secret_key.data(), row.message.data(), sig), 0);
    EXPECT_EQ(to_hex(sig, 64), to_hex(row.signature.data(), 64));
    // Signing without auxiliary randomness is deterministic, so a second call must give the same
    // bytes.
    ASSERT_EQ(nostr_schnorr_sign(row.secret_key.data(), row.message.data(), again), 0);
    EXPECT_EQ(to_hex(again, 64), to_hex(sig, 64));
    ASSERT_EQ(nostr_ec_sign(row.secret_key.data(), row.message.data(), alias), 0);
    EXPECT_EQ(to_hex(alias, 64), to_hex(sig, 64));
}

TEST_F(Keys, AdapterAndSignAuxSignRowsZeroToThreeWithTheirAux) {
    for (int i = 0; i < 4; i++) {
        const Bip340Row &row = bip340_rows()[i];
        SCOPED_TRACE(row.index);
        nostr_secp256k1_keypair keypair;
        ASSERT_EQ(nostr_secp256k1_keypair_create(&keypair, row.secret_key.data()), 1);
        unsigned char sig[64];
        // With the row's own aux the nonce is fixed, so the signature can be compared byte for
        // byte and not merely verified.
        ASSERT_EQ(nostr_secp256k1_schnorrsig_sign32(sig, row.message.data(), &keypair, row.aux.data()), 1);
        EXPECT_EQ(to_hex(sig, 64), to_hex(row.signature.data(), 64));
        ASSERT_EQ(nostr_schnorr_sign_aux(row.secret_key.data(), row.message.data(), row.aux.data(), sig), 0);
        EXPECT_EQ(to_hex(sig, 64), to_hex(row.signature.data(), 64));
    }
    // A null aux is an error here and is not taken as "no randomness"; callers without any use
    // nostr_schnorr_sign.
    EXPECT_EQ(nostr_schnorr_sign_aux(bip340_rows()[0].secret_key.data(), bip340_rows()[0].message.data(), nullptr,
                                     std::vector<unsigned char>(64).data()),
              -1);
}

TEST_F(Keys, AdapterAndSchnorrVerifyCheckRowsZeroToFourteen) {
    for (int i = 0; i < 15; i++) {
        const Bip340Row &row = bip340_rows()[i];
        SCOPED_TRACE(row.index);
        nostr_secp256k1_xonly_pubkey pub;
        // Some invalid rows already fail at parsing because the key is no point on the curve. The
        // && then skips verifying, which needs a parsed key, and the row counts as not verified.
        bool verified = nostr_secp256k1_xonly_pubkey_parse(&pub, row.public_key.data()) == 1 &&
                        nostr_secp256k1_schnorrsig_verify(row.signature.data(), row.message.data(), &pub) == 1;
        EXPECT_EQ(verified, row.valid);
        // The same verdict from the one-call form, where 0 means valid.
        EXPECT_EQ(nostr_schnorr_verify(row.public_key.data(), row.message.data(), row.signature.data()) == 0, row.valid);
    }
}

TEST_F(Keys, OwnSignatureVerifiesAgainstOwnPublicKey) {
    // The largest valid key. Its point is the generator negated, which has an odd y, so signing
    // has to negate the secret to match the x-only public key.
    const std::vector<unsigned char> key = from_hex(ORDER_N_MINUS_1);
    unsigned char digest[32] = {0xde, 0xad, 0xbe, 0xef};
    unsigned char pub32[32], sig[64];
    ASSERT_EQ(nostr_ec_public_key_from_private_key(key.data(), pub32), 0);
    ASSERT_EQ(nostr_schnorr_sign(key.data(), digest, sig), 0);
    nostr_secp256k1_xonly_pubkey pub;
    ASSERT_EQ(nostr_secp256k1_xonly_pubkey_parse(&pub, pub32), 1);
    EXPECT_EQ(nostr_secp256k1_schnorrsig_verify(sig, digest, &pub), 1);
    // Flips one bit of the signed digest, so the same signature must now be refused.
    digest[31] ^= 1;
    EXPECT_EQ(nostr_secp256k1_schnorrsig_verify(sig, digest, &pub), 0);
}

TEST_F(Keys, PrivateKeyRange) {
    // result is what each of the four functions below must return for the key, as they all share
    // one range check.
    struct Case { const char *name; std::vector<unsigned char> key; int result; };
    const Case cases[] = {
        {"zero", scalar(0), -1},
        {"one", scalar(1), 0},
        {"n - 1", from_hex(ORDER_N_MINUS_1), 0},
        {"n", from_hex(ORDER_N), -1},
        {"all ff", std::vector<unsigned char>(32, 0xff), -1},
    };
    // A valid peer key, so that ECDH can fail only because of the private key.
    const std::vector<unsigned char> &peer = bip340_rows()[0].public_key;
    unsigned char digest[32] = {1};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nostr_ec_private_key_verify(c.key.data()), c.result);
        Sentinel<32> pub;
        EXPECT_EQ(nostr_ec_public_key_from_private_key(c.key.data(), pub.bytes), c.result);
        // Checked only on failure, since a successful call fills the buffer.
        if (c.result != 0) {
            EXPECT_TRUE(pub.untouched());
        }
        unsigned char sig[64], secret[32];
        EXPECT_EQ(nostr_schnorr_sign(c.key.data(), digest, sig), c.result);
        EXPECT_EQ(ecdh_shared_secret(c.key.data(), peer.data(), secret), c.result);
    }
}

TEST_F(Keys, KeyOneGivesTheGeneratorX) {
    unsigned char pub[32];
    ASSERT_EQ(nostr_ec_public_key_from_private_key(scalar(1).data(), pub), 0);
    EXPECT_EQ(to_hex(pub, 32), "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
}

// Small keys make the expected secret checkable without ECDH: x(a * (b*G)) is the public key of a*b.
// The parity column says which of the keys' points has odd y, so both kinds are covered.
TEST_F(Keys, EcdhAgreesBothWaysForEitherParity) {
    struct Case { unsigned a, b; bool a_odd, b_odd; };
    // The expected secrets are the public keys of 6, 18 and 54.
    const Case cases[] = {{2, 3, false, false}, {3, 6, false, true}, {6, 9, true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + " * " + std::to_string(c.b));
        const std::vector<unsigned char> a = scalar(c.a), b = scalar(c.b);
        // Confirms the parity columns first. The compressed form starts with 0x02 for an even y
        // and 0x03 for an odd one, which the 32-byte public keys below don't show.
        for (auto [key, odd] : {std::pair{&a, c.a_odd}, std::pair{&b, c.b_odd}}) {
            nostr_secp256k1_pubkey point;
            unsigned char compressed[33];
            ASSERT_EQ(nostr_secp256k1_ec_pubkey_create(&point, key->data()), 1);
            ASSERT_EQ(nostr_secp256k1_ec_pubkey_serialize_compressed(compressed, &point), 1);
            EXPECT_EQ(compressed[0], odd ? 0x03 : 0x02);
        }
        unsigned char pub_a[32], pub_b[32], ab[32], ba[32], expected[32];
        ASSERT_EQ(nostr_ec_public_key_from_private_key(a.data(), pub_a), 0);
        ASSERT_EQ(nostr_ec_public_key_from_private_key(b.data(), pub_b), 0);
        // The peer key is only an x, so the point rebuilt from it may be the negated one. That
        // doesn't matter: P and -P times the same scalar have the same x.
        ASSERT_EQ(ecdh_shared_secret(a.data(), pub_b, ab), 0);
        ASSERT_EQ(ecdh_shared_secret(b.data(), pub_a, ba), 0);
        ASSERT_EQ(nostr_ec_public_key_from_private_key(scalar(c.a * c.b).data(), expected), 0);
        EXPECT_EQ(to_hex(ab, 32), to_hex(expected, 32));
        EXPECT_EQ(to_hex(ba, 32), to_hex(expected, 32));
    }
}

TEST_F(Keys, EcdhRefusesPeerKeysOffTheCurve) {
    const std::vector<std::string> peers = {
        std::string(64, 'f'), // not below the field prime
        // Row 5's key: below the prime but not the x of any point.
        to_hex(bip340_rows()[5].public_key.data(), 32),
    };
    for (const std::string &peer : peers) {
        SCOPED_TRACE(peer);
        unsigned char secret[32];
        // Key 2 is in range, so the refusal comes from the peer key.
        EXPECT_EQ(ecdh_shared_secret(scalar(2).data(), from_hex(peer).data(), secret), -1);
    }
}

// One row per bad argument, then every function with valid arguments while the library is stopped.
// No failing call writes its output.
TEST(KeysMisuse, NullArgumentsAndStoppedLibrary) {
    const std::vector<unsigned char> key = scalar(3);
    const unsigned char *k = key.data(), *peer = bip340_rows()[0].public_key.data();
    const unsigned char digest[32] = {7};
    const unsigned char *d = digest;
    // call gets the buffer to write to; rows that pass a null output leave it alone.
    struct Case { const char *name; std::function<int(unsigned char *out)> call; };
    const Case bad_arguments[] = {
        {"verify: key", [](unsigned char *) { return nostr_ec_private_key_verify(nullptr); }},
        {"public key: key", [](unsigned char *out) { return nostr_ec_public_key_from_private_key(nullptr, out); }},
        {"public key: output", [&](unsigned char *) { return nostr_ec_public_key_from_private_key(k, nullptr); }},
        {"schnorr sign: key", [&](unsigned char *out) { return nostr_schnorr_sign(nullptr, d, out); }},
        {"schnorr sign: digest", [&](unsigned char *out) { return nostr_schnorr_sign(k, nullptr, out); }},
        {"schnorr sign: output", [&](unsigned char *) { return nostr_schnorr_sign(k, d, nullptr); }},
        {"ec sign: key", [&](unsigned char *out) { return nostr_ec_sign(nullptr, d, out); }},
        {"ec sign: digest", [&](unsigned char *out) { return nostr_ec_sign(k, nullptr, out); }},
        {"ec sign: output", [&](unsigned char *) { return nostr_ec_sign(k, d, nullptr); }},
        {"ecdh: key", [&](unsigned char *out) { return ecdh_shared_secret(nullptr, peer, out); }},
        {"ecdh: peer", [&](unsigned char *out) { return ecdh_shared_secret(k, nullptr, out); }},
        {"ecdh: output", [&](unsigned char *) { return ecdh_shared_secret(k, peer, nullptr); }},
    };
    const Case stopped[] = {
        {"verify", [&](unsigned char *) { return nostr_ec_private_key_verify(k); }},
        {"public key", [&](unsigned char *out) { return nostr_ec_public_key_from_private_key(k, out); }},
        {"schnorr sign", [&](unsigned char *out) { return nostr_schnorr_sign(k, d, out); }},
        {"ec sign", [&](unsigned char *out) { return nostr_ec_sign(k, d, out); }},
        {"ecdh", [&](unsigned char *out) { return ecdh_shared_secret(k, peer, out); }},
    };
    // 64 bytes hold the largest output here, a signature. The untouched check covers all of them,
    // so a partial write shows too.
    auto check = [](const Case &c) {
        SCOPED_TRACE(c.name);
        Sentinel<64> out;
        EXPECT_EQ(c.call(out.bytes), -1);
        EXPECT_TRUE(out.untouched());
    };
    // The library must be running for the first table; otherwise each call could fail for that
    // reason and the null checks would go untested.
    ASSERT_EQ(nostr_init(), NOSTR_SUCCESS);
    for (const Case &c : bad_arguments) check(c);
    // From here on the arguments are valid, so the stopped library is the only reason left for -1.
    // This table has to run last.
    nostr_cleanup();
    for (const Case &c : stopped) check(c);
}

} // namespace
