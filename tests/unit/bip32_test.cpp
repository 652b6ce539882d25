/*
 * Checks BIP-32 key derivation against stored vectors and at its limits: seed length, the hardened
 * boundary, depth 255, null arguments and a stopped library. The vector tests read JSON files and
 * compare each key as hex, while the other tests compare whole records byte by byte. Single steps
 * and whole paths are checked against each other, so the two ways of deriving must agree. The last
 * test starts and stops the library itself, and its order matters: the argument checks run before
 * the stop.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "crypto_test_util.h"
#include "utils.h"
#include "vector_file.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The first hardened index. H + 44 is what path notation writes as 44', and H - 1 is the last
// normal index.
constexpr uint32_t H = 0x80000000u;

std::vector<uint32_t> path_of(const cJSON *step) {
    std::vector<uint32_t> path;
    const cJSON *i = nullptr;
    cJSON_ArrayForEach(i, cJSON_GetObjectItemCaseSensitive(step, "path")) {
        // Read as a double, which holds every 32-bit value exactly; hardened indexes start at
        // 2147483648 and would not fit cJSON's int field.
        path.push_back(static_cast<uint32_t>(cJSON_GetNumberValue(i)));
    }
    return path;
}

uint32_t number(const cJSON *obj, const char *name) {
    return static_cast<uint32_t>(cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(obj, name)));
}

// Uses EXPECT throughout, so one wrong step reports every field that differs. The public key is
// the 33-byte compressed form. The parent fingerprint is not compared here; callers check it
// separately.
void expect_step(const nostr_hd_key &key, const cJSON *step) {
    EXPECT_EQ(to_hex(key.private_key, 32), json_string(step, "private_key"));
    EXPECT_EQ(to_hex(key.public_key, 33), json_string(step, "public_key"));
    EXPECT_EQ(to_hex(key.chain_code, 32), json_string(step, "chain_code"));
    EXPECT_EQ(key.depth, number(step, "depth"));
    EXPECT_EQ(key.child_number, number(step, "child_number"));
}

// The fingerprint is the first four bytes of SHA-256 of the parent's public key (not HASH160).
uint32_t sha256_fingerprint(const nostr_hd_key &parent) {
    unsigned char digest[32];
    EXPECT_EQ(nostr_sha256(parent.public_key, 33, digest), 0);
    // Big-endian: digest bytes 01 02 03 04 give 0x01020304. The casts come before the shifts
    // because a byte of 0x80 or more, promoted to int, would overflow when shifted by 24.
    return static_cast<uint32_t>(digest[0]) << 24 | static_cast<uint32_t>(digest[1]) << 16 |
           static_cast<uint32_t>(digest[2]) << 8 | digest[3];
}

// Looks at the raw bytes of the record, so a field left uncleared is found without naming it here.
bool all_zero(const nostr_hd_key &key) {
    const auto *p = reinterpret_cast<const unsigned char *>(&key);
    for (size_t i = 0; i < sizeof key; i++)
        if (p[i]) return false;
    return true;
}

nostr_hd_key master_of(const Bytes &seed) {
    nostr_hd_key master;
    EXPECT_EQ(nostr_bip32_key_from_seed(seed.data(), seed.size(), &master), 0);
    return master;
}

// Compares all bytes, so depth, child number and parent fingerprint must agree as well as the
// keys.
bool same_key(const nostr_hd_key &a, const nostr_hd_key &b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// gtest does not allow TEST and TEST_F under one suite name, so the plain test at the end has a
// name of its own.
class Bip32 : public CurveTest {};

// Each vector's chain, step by step from the master key, and the last step again as one path.
TEST_F(Bip32, PublishedVectorsAlongTheirChains) {
    JsonPtr root = load_vector_file("bip32-test-vectors.json");
    ASSERT_TRUE(root);
    int vectors = 0;
    const cJSON *v = nullptr;
    cJSON_ArrayForEach(v, cJSON_GetObjectItemCaseSensitive(root.get(), "vectors")) {
        SCOPED_TRACE("vector " + std::to_string(number(v, "vector")));
        const cJSON *steps = cJSON_GetObjectItemCaseSensitive(v, "steps");
        const nostr_hd_key master = master_of(from_hex(json_string(v, "seed")));
        // The first step of a vector describes the master key itself.
        expect_step(master, cJSON_GetArrayItem(steps, 0));
        EXPECT_EQ(master.parent_fingerprint, 0u);

        nostr_hd_key key = master;
        const cJSON *step = nullptr;
        cJSON_ArrayForEach(step, steps) {
            const std::vector<uint32_t> path = path_of(step);
            // The master step has an empty path; it was checked above, and back() on it would be
            // undefined.
            if (path.empty()) continue;
            SCOPED_TRACE(json_string(step, "chain"));
            nostr_hd_key child;
            // key holds the result of the previous step, so only the last index is applied. For a
            // path of 0', 1, the step before gave 0' and this one derives 1.
            ASSERT_EQ(nostr_bip32_derive_child(&key, path.back(), &child), 0);
            expect_step(child, step);
            // Must run before key moves on to the child, since key is still the parent here.
            EXPECT_EQ(child.parent_fingerprint, sha256_fingerprint(key));
            key = child;

            nostr_hd_key along;
            // Starts again from the master with the full path, and must reach the same record as
            // the single steps did.
            ASSERT_EQ(nostr_bip32_derive_path(&master, path.data(), path.size(), &along), 0);
            EXPECT_TRUE(same_key(along, child));
        }
        vectors++;
    }
    // Without this count, a file with no vectors would pass, because the loop would never run.
    EXPECT_EQ(vectors, 4);
}

TEST_F(Bip32, SeedLengths) {
    struct Case { size_t len; int result; };
    // Lengths 16 to 64 bytes are accepted; the rows sit on both sides of each limit. The buffer is
    // 65 bytes long so that the longest row still points at real data.
    const Case cases[] = {{15, -1}, {16, 0}, {64, 0}, {65, -1}};
    const Bytes seed(65, 0x3c);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        nostr_hd_key master;
        EXPECT_EQ(nostr_bip32_key_from_seed(seed.data(), c.len, &master), c.result);
    }
}

// The index picks the message: below 0x80000000 the public key, from it on the private key.
TEST_F(Bip32, HardenedBoundaryKeepsTheIndex) {
    const nostr_hd_key master = master_of(Bytes(32, 0x77));
    nostr_hd_key normal, hardened;
    ASSERT_EQ(nostr_bip32_derive_child(&master, H - 1, &normal), 0);
    ASSERT_EQ(nostr_bip32_derive_child(&master, H, &hardened), 0);
    EXPECT_EQ(normal.child_number, H - 1);
    EXPECT_EQ(hardened.child_number, H);
    EXPECT_NE(to_hex(normal.private_key, 32), to_hex(hardened.private_key, 32));
}

TEST_F(Bip32, DepthLimit) {
    nostr_hd_key parent = master_of(Bytes(32, 0x01)), child;
    // Set by hand instead of deriving 254 times; the child then gets 254 + 1 = 255, the highest
    // depth allowed.
    parent.depth = 254;
    ASSERT_EQ(nostr_bip32_derive_child(&parent, 7, &child), 0);
    EXPECT_EQ(child.depth, 255u);

    Sentinel<sizeof(nostr_hd_key)> filled;
    // Overwrites the good child from above, so the zeros found after the refusal must come from
    // that call.
    std::memcpy(&child, filled.bytes, sizeof child);
    parent.depth = 255;
    EXPECT_EQ(nostr_bip32_derive_child(&parent, 7, &child), -1);
    EXPECT_TRUE(all_zero(child));
    // A path that would pass depth 255 fails at that step.
    const uint32_t two[] = {1, 2};
    // Index 1 reaches depth 255 and succeeds; index 2 would need 256 and makes the whole path
    // fail.
    parent.depth = 254;
    EXPECT_EQ(nostr_bip32_derive_path(&parent, two, 2, &child), -1);
}

TEST_F(Bip32, PathOfOneIndexIsOneChildAndMayReuseTheStart) {
    const nostr_hd_key master = master_of(Bytes(16, 0x42));
    const uint32_t index = H + 5;
    nostr_hd_key child, along, in_place = master;
    ASSERT_EQ(nostr_bip32_derive_child(&master, index, &child), 0);
    ASSERT_EQ(nostr_bip32_derive_path(&master, &index, 1, &along), 0);
    EXPECT_TRUE(same_key(along, child));

    const uint32_t path[] = {H + 44, H + 1237, H, 0, 0};
    nostr_hd_key separate;
    ASSERT_EQ(nostr_bip32_derive_path(&master, path, 5, &separate), 0);
    // Start and result are the same record here, so the derivation must not clear or overwrite its
    // start before it has read it.
    ASSERT_EQ(nostr_bip32_derive_path(&in_place, path, 5, &in_place), 0);
    EXPECT_TRUE(same_key(in_place, separate));
    EXPECT_EQ(separate.depth, 5u);
}

// The whole NIP-06 chain through the library alone: sentence, seed, m/44'/1237'/0'/0/0, keys.
TEST_F(Bip32, Nip06Vectors) {
    JsonPtr root = load_vector_file("nip06.json");
    ASSERT_TRUE(root);
    // The path is stored once at the root of the file and applies to every case.
    const std::vector<uint32_t> path = path_of(root.get());
    ASSERT_EQ(path.size(), 5u);
    int seen = 0;
    const cJSON *c = nullptr;
    cJSON_ArrayForEach(c, cJSON_GetObjectItemCaseSensitive(root.get(), "cases")) {
        SCOPED_TRACE(json_string(c, "mnemonic"));
        unsigned char seed[64], pub[32];
        ASSERT_EQ(nostr_bip39_mnemonic_to_seed(json_string(c, "mnemonic").c_str(), "", seed, sizeof seed), 0);
        nostr_hd_key master, key;
        ASSERT_EQ(nostr_bip32_key_from_seed(seed, sizeof seed, &master), 0);
        ASSERT_EQ(nostr_bip32_derive_path(&master, path.data(), path.size(), &key), 0);
        EXPECT_EQ(to_hex(key.private_key, 32), json_string(c, "private_key"));
        // The file gives the 32-byte public key, so it is derived from the private key and not
        // taken from the 33-byte one in the record.
        ASSERT_EQ(nostr_ec_public_key_from_private_key(key.private_key, pub), 0);
        EXPECT_EQ(to_hex(pub, 32), json_string(c, "public_key"));
        seen++;
    }
    EXPECT_EQ(seen, 2);
}

// One row per bad argument, then the valid calls with the library stopped; no refusal writes its output.
TEST(Bip32Misuse, BadArgumentsAndStoppedLibrary) {
    ASSERT_EQ(nostr_init(), NOSTR_SUCCESS);
    const Bytes seed(32, 0x5e);
    const nostr_hd_key master = master_of(seed);
    const uint32_t path[] = {H, 1};
    const unsigned char *s = seed.data();
    const nostr_hd_key *m = &master;
    // Lets the library write its record straight into the sentinel's bytes, where any change can
    // be seen.
    auto key = [](unsigned char *out) { return reinterpret_cast<nostr_hd_key *>(out); };
    struct Case { const char *name; std::function<int(unsigned char *out)> call; };
    // Each row has one bad argument and otherwise valid ones, so the refusal can be put down to
    // that argument. Rows with a null output ignore the buffer they are given.
    const Case bad_arguments[] = {
        {"seed: null seed", [&](unsigned char *o) { return nostr_bip32_key_from_seed(nullptr, 32, key(o)); }},
        {"seed: null record", [&](unsigned char *) { return nostr_bip32_key_from_seed(s, 32, nullptr); }},
        {"child: null parent", [&](unsigned char *o) { return nostr_bip32_derive_child(nullptr, 0, key(o)); }},
        {"child: null child", [&](unsigned char *) { return nostr_bip32_derive_child(m, 0, nullptr); }},
        {"path: null start", [&](unsigned char *o) { return nostr_bip32_derive_path(nullptr, path, 2, key(o)); }},
        {"path: null path", [&](unsigned char *o) { return nostr_bip32_derive_path(m, nullptr, 2, key(o)); }},
        {"path: null result", [&](unsigned char *) { return nostr_bip32_derive_path(m, path, 2, nullptr); }},
        {"path: no index", [&](unsigned char *o) { return nostr_bip32_derive_path(m, path, 0, key(o)); }},
    };
    const Case stopped[] = {
        {"seed", [&](unsigned char *o) { return nostr_bip32_key_from_seed(s, 32, key(o)); }},
    };
    auto check = [](const Case &c) {
        SCOPED_TRACE(c.name);
        Sentinel<sizeof(nostr_hd_key)> out;
        EXPECT_EQ(c.call(out.bytes), -1);
        EXPECT_TRUE(out.untouched());
    };
    for (const Case &c : bad_arguments) check(c);
    // From here the library is stopped. The master key was derived earlier, so the calls below
    // fail for that reason and not for a bad argument.
    nostr_cleanup();

    for (const Case &c : stopped) check(c);
    // A child is cleared before anything else, so stopped derivations leave no sentinel behind.
    nostr_hd_key child;
    EXPECT_EQ(nostr_bip32_derive_child(m, 0, &child), -1);
    EXPECT_EQ(nostr_bip32_derive_path(m, path, 2, &child), -1);
}

} // namespace
