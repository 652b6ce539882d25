/*
 * Checks HMAC, HKDF and PBKDF2 against published vectors read from JSON files, and then at the
 * lengths and pointers those vectors leave out. The HMAC tests loop over one table of function
 * pointers, so SHA-256 and SHA-512 get the same checks. PBKDF2 is also compared with a slow
 * reference built here from the HMAC under test, which is why a broken HMAC fails both groups. The
 * last test passes bad arguments and expects -1 with the output buffer left as it was.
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

// One hash function with its HMAC. Tests derive their key and buffer lengths from these sizes, so
// a further row needs no new test code.
struct Hmac {
    const char *name; // also the member of the RFC 4231 file
    // Both in bytes: the length a key is padded to, and the length of the output.
    size_t block, digest;
    int (*mac)(const unsigned char *, size_t, const unsigned char *, size_t, unsigned char *);
    int (*hash)(const unsigned char *, size_t, unsigned char *);
};
// The order matters: reference_pbkdf2 takes HMACS[1] as its SHA-512 PRF.
const Hmac HMACS[] = {{"hmac_sha256", 64, 32, nostr_hmac_sha256, nostr_sha256},
                      {"hmac_sha512", 128, 64, nostr_hmac_sha512, nostr_sha512}};

// An empty vector may have no storage; empty inputs still need a valid pointer.
const unsigned char *ptr(const Bytes &b) {
    // Static, so that the address stays valid after the return. The byte is never read, because
    // the length passed with it is 0.
    static const unsigned char none = 0;
    return b.empty() ? &none : b.data();
}

// Uses EXPECT and not ASSERT, since a gtest ASSERT can only be used in a function that returns
// void. After a failure the caller still gets a vector of digest length.
Bytes mac_of(const Hmac &h, const Bytes &key, const Bytes &data) {
    Bytes out(h.digest);
    EXPECT_EQ(h.mac(ptr(key), key.size(), ptr(data), data.size(), out.data()), 0);
    return out;
}

Bytes hash_of(const Hmac &h, const Bytes &data) {
    Bytes out(h.digest);
    EXPECT_EQ(h.hash(ptr(data), data.size(), out.data()), 0);
    return out;
}

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Gives a double, as cJSON stores numbers; callers cast it to the integer type they need.
double number(const cJSON *obj, const char *name) {
    return cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(obj, name));
}

TEST(Hmac, Rfc4231) {
    JsonPtr root = load_vector_file("rfc4231-hmac-sha2.json");
    ASSERT_TRUE(root);
    // Counted because the loop body does not run at all if the "cases" array is missing, and the
    // test would then pass without checking anything.
    int seen = 0;
    const cJSON *c = nullptr;
    cJSON_ArrayForEach(c, cJSON_GetObjectItemCaseSensitive(root.get(), "cases")) {
        SCOPED_TRACE("case " + std::to_string(static_cast<int>(number(c, "case"))));
        const Bytes key = from_hex(json_string(c, "key")), data = from_hex(json_string(c, "data"));
        const bool truncated = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(c, "truncated"));
        for (const Hmac &h : HMACS) {
            SCOPED_TRACE(h.name);
            const std::string expected = json_string(c, h.name);
            // The whole MAC is computed even for a truncated case; only the comparison is cut, to
            // 16 bytes.
            const Bytes out = mac_of(h, key, data);
            // The RFC prints only the first 128 bits of case 5.
            EXPECT_EQ(to_hex(out.data(), truncated ? 16 : out.size()), expected);
        }
        seen++;
    }
    EXPECT_EQ(seen, 7);
}

// The key block: a key of exactly one block is used as it is, one byte more is hashed first, and an
// empty key is the all-zero block. Each row names the key that must give the same MAC.
TEST(Hmac, KeyBlockBoundaries) {
    const Bytes data = text("message");
    for (const Hmac &h : HMACS) {
        SCOPED_TRACE(h.name);
        // For SHA-256 these are 64 and 65 bytes, for SHA-512 128 and 129.
        const Bytes block_key(h.block, 0x42), long_key(h.block + 1, 0x42);
        // Were a key of exactly one block hashed first, both sides would be equal, so the
        // inequality pins the boundary from below and the next line pins it from above.
        EXPECT_NE(mac_of(h, block_key, data), mac_of(h, hash_of(h, block_key), data));
        EXPECT_EQ(mac_of(h, long_key, data), mac_of(h, hash_of(h, long_key), data));
        // HMAC pads short keys with zeros on the right, so no key and a full block of zeros are
        // the same key.
        EXPECT_EQ(mac_of(h, Bytes{}, data), mac_of(h, Bytes(h.block, 0), data));
    }
}

TEST(Hmac, OutputMayBeTheKeyOrTheMessage) {
    for (const Hmac &h : HMACS) {
        SCOPED_TRACE(h.name);
        // Key and message are as long as the digest, so the output fully overlays either of them.
        Bytes key(h.digest), data(h.digest);
        // The key counts up from 0 and the data counts down from 0xF0, reaching 0xB1 at 64 bytes.
        // The two share no byte value, so input overwritten too early changes the MAC.
        for (size_t i = 0; i < h.digest; i++) {
            key[i] = static_cast<unsigned char>(i);
            data[i] = static_cast<unsigned char>(0xF0 - i);
        }
        // Computed into a buffer of its own, before any call that overlays an input.
        const Bytes expected = mac_of(h, key, data);

        // Works on a copy, because the call destroys it and the second half needs the original key
        // again.
        Bytes in_key = key;
        ASSERT_EQ(h.mac(in_key.data(), in_key.size(), data.data(), data.size(), in_key.data()), 0);
        EXPECT_EQ(in_key, expected);
        Bytes in_data = data;
        ASSERT_EQ(h.mac(key.data(), key.size(), in_data.data(), in_data.size(), in_data.data()), 0);
        EXPECT_EQ(in_data, expected);
    }
}

// Extract is checked alone against the printed PRK, then the one-call form runs from the same
// inputs to the final output. A failure in the second check only therefore points at the expand
// step.
TEST(Hkdf, Rfc5869) {
    JsonPtr root = load_vector_file("rfc5869-hkdf-sha256.json");
    ASSERT_TRUE(root);
    int seen = 0;
    const cJSON *c = nullptr;
    cJSON_ArrayForEach(c, cJSON_GetObjectItemCaseSensitive(root.get(), "cases")) {
        SCOPED_TRACE("case " + std::to_string(static_cast<int>(number(c, "case"))));
        const Bytes ikm = from_hex(json_string(c, "ikm")), salt = from_hex(json_string(c, "salt")),
                    info = from_hex(json_string(c, "info"));
        const auto length = static_cast<size_t>(number(c, "L"));
        unsigned char prk[32];
        // Passes data() directly and not through ptr(), so an empty salt or info may arrive as a
        // null pointer; HKDF has to take that as absent.
        ASSERT_EQ(nostr_hkdf_extract(salt.data(), salt.size(), ikm.data(), ikm.size(), prk), 0);
        EXPECT_EQ(to_hex(prk, 32), json_string(c, "prk"));
        Bytes okm(length);
        ASSERT_EQ(nostr_hkdf(salt.data(), salt.size(), ikm.data(), ikm.size(), info.data(), info.size(), okm.data(),
                             okm.size()),
                  0);
        EXPECT_EQ(to_hex(okm.data(), okm.size()), json_string(c, "okm"));
        seen++;
    }
    EXPECT_EQ(seen, 3);
}

// A null pointer means "absent" whatever length comes with it, and so does length 0 with a valid
// pointer. An absent salt must act as 32 zero bytes.
TEST(Hkdf, DefaultSaltAndEmptyInfo) {
    const Bytes ikm = text("input keying material"), zeros(32, 0);
    unsigned char by_null[32], by_empty[32], by_zeros[32];
    // The length 5 must be ignored; reading it would dereference null.
    ASSERT_EQ(nostr_hkdf_extract(nullptr, 5, ikm.data(), ikm.size(), by_null), 0);
    ASSERT_EQ(nostr_hkdf_extract(zeros.data(), 0, ikm.data(), ikm.size(), by_empty), 0);
    ASSERT_EQ(nostr_hkdf_extract(zeros.data(), 32, ikm.data(), ikm.size(), by_zeros), 0);
    EXPECT_EQ(to_hex(by_null, 32), to_hex(by_zeros, 32));
    EXPECT_EQ(to_hex(by_empty, 32), to_hex(by_zeros, 32));

    // 40 bytes need two 32-byte blocks, and info goes into each of them, so both uses are
    // compared.
    unsigned char null_info[40], empty_info[40];
    ASSERT_EQ(nostr_hkdf_expand(by_zeros, 32, nullptr, 9, null_info, sizeof null_info), 0);
    ASSERT_EQ(nostr_hkdf_expand(by_zeros, 32, ikm.data(), 0, empty_info, sizeof empty_info), 0);
    EXPECT_EQ(to_hex(null_info, 40), to_hex(empty_info, 40));
}

// Every output is a prefix of the longest one: 33 bytes take one byte of the second block, and the
// limit is 255 blocks.
TEST(Hkdf, ExpandLengths) {
    const Bytes prk(32, 0x0b), info = text("info");
    // 255 blocks of 32 bytes, the most that expand can give, since its block counter is a single
    // byte.
    Bytes longest(8160);
    ASSERT_EQ(nostr_hkdf_expand(prk.data(), prk.size(), info.data(), info.size(), longest.data(), longest.size()), 0);
    // Lengths on both sides of the first two block ends, and one byte short of the limit.
    for (size_t len : {1, 32, 33, 64, 65, 8159}) {
        SCOPED_TRACE(len);
        Bytes okm(len);
        ASSERT_EQ(nostr_hkdf_expand(prk.data(), prk.size(), info.data(), info.size(), okm.data(), len), 0);
        EXPECT_TRUE(std::equal(okm.begin(), okm.end(), longest.begin()));
    }
}

// One published case, with the inputs decoded and the expected key dk left as hex for comparing
// with to_hex.
struct Pbkdf2Vector {
    Bytes password, salt;
    int iterations;
    size_t dklen;
    std::string dk;
};

// Returns an empty list if the file can't be loaded, which the size check in the test turns into a
// failure. The rows hold their own copies, so they don't depend on the parsed JSON.
std::vector<Pbkdf2Vector> pbkdf2_vectors() {
    std::vector<Pbkdf2Vector> out;
    JsonPtr root = load_vector_file("pbkdf2.json");
    if (!root) return out;
    const cJSON *c = nullptr;
    cJSON_ArrayForEach(c, cJSON_GetObjectItemCaseSensitive(root.get(), "pbkdf2_hmac_sha512")) {
        out.push_back({from_hex(json_string(c, "password")), from_hex(json_string(c, "salt")),
                       static_cast<int>(number(c, "iterations")), static_cast<size_t>(number(c, "dklen")),
                       json_string(c, "dk")});
    }
    return out;
}

// Lengths that are not whole 64-byte blocks are refused, so the published 16-byte case must fail.
TEST(Pbkdf2, PublishedSha512Vectors) {
    const std::vector<Pbkdf2Vector> vectors = pbkdf2_vectors();
    ASSERT_EQ(vectors.size(), 8u);
    for (const Pbkdf2Vector &v : vectors) {
        SCOPED_TRACE(v.dk);
        // Room for one 64-byte block; a vector with a larger dklen would need a bigger buffer.
        Sentinel<64> out;
        int rc = nostr_pbkdf2_hmac_sha512(ptr(v.password), v.password.size(), ptr(v.salt), v.salt.size(),
                                          v.iterations, out.bytes, v.dklen);
        if (v.dklen % 64 == 0) {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(to_hex(out.bytes, v.dklen), v.dk);
        } else {
            // A dklen of 16 takes this branch: 16 % 64 is not 0, so the call must fail and write
            // nothing.
            EXPECT_EQ(rc, -1);
            EXPECT_TRUE(out.untouched());
        }
    }
}

// RFC 8018 spelled out with the public HMAC, one call per PRF use.
Bytes reference_pbkdf2(const Bytes &password, const Bytes &salt, int iterations, size_t blocks) {
    Bytes out;
    // Block numbers start at 1, not 0, as the standard requires.
    for (uint32_t i = 1; i <= blocks; i++) {
        Bytes message = salt;
        // Appends the block number as four big-endian bytes: block 1 adds 00 00 00 01 to the salt.
        for (int shift = 24; shift >= 0; shift -= 8) message.push_back(static_cast<unsigned char>(i >> shift));
        // u is the latest PRF output and t the XOR of all outputs so far. The first output counts
        // as iteration 1, so the loop below starts at 1 and 3 iterations make two more calls.
        Bytes u = mac_of(HMACS[1], password, message), t = u;
        for (int n = 1; n < iterations; n++) {
            u = mac_of(HMACS[1], password, u);
            for (size_t j = 0; j < 64; j++) t[j] ^= u[j];
        }
        out.insert(out.end(), t.begin(), t.end());
    }
    return out;
}

// The iterations resume from precomputed pad states, so this compares them with plain HMAC calls
// where that could go wrong: passwords around the key block size, salts whose first message ends on
// either side of a padding boundary, empty inputs, and more than one output block.
TEST(Pbkdf2, EqualsChainedHmacCalls) {
    // 128 is the SHA-512 key block: 128 bytes are used as they are, while 129 and 300 are hashed
    // first.
    const size_t password_lengths[] = {0, 1, 128, 129, 300};
    // The first message is the salt plus 4 bytes. SHA-512 padding takes at least 17 bytes, so 107
    // + 4 = 111 still fits in a 128-byte block and 108 + 4 = 112 spills into another. 124 + 4
    // fills a block exactly, and 200 + 4 crosses one.
    const size_t salt_lengths[] = {0, 107, 108, 124, 200};
    for (size_t p : password_lengths) {
        for (size_t s : salt_lengths) {
            SCOPED_TRACE("password " + std::to_string(p) + ", salt " + std::to_string(s));
            Bytes password(p), salt(s);
            // The cast keeps the value modulo 256. An odd step gives no repeats within 256 bytes,
            // so a shifted or dropped byte shows.
            for (size_t i = 0; i < p; i++) password[i] = static_cast<unsigned char>(i * 7 + 1);
            for (size_t i = 0; i < s; i++) salt[i] = static_cast<unsigned char>(i * 13 + 5);
            // Two output blocks, matching the 2 passed to the reference, so block number 2 is
            // covered as well.
            Bytes out(128);
            ASSERT_EQ(nostr_pbkdf2_hmac_sha512(ptr(password), p, ptr(salt), s, 3, out.data(), out.size()), 0);
            EXPECT_EQ(out, reference_pbkdf2(password, salt, 3, 2));
        }
    }
}

// One row per bad argument; each failing call leaves its output as it was.
TEST(KdfMisuse, BadArgumentsLeaveOutputsUntouched) {
    const Bytes key = text("key"), data = text("data"), prk(32, 1);
    const unsigned char *k = key.data(), *d = data.data(), *p = prk.data();
    // Rows that test a null output ignore the buffer they are given. The lambdas hold references
    // to the locals above, so they must run before this test returns.
    struct Case { const char *name; std::function<int(unsigned char *out)> call; };
    const Case cases[] = {
        {"hmac256 null key, length 0", [&](unsigned char *o) { return nostr_hmac_sha256(nullptr, 0, d, 4, o); }},
        {"hmac256 null data, length 0", [&](unsigned char *o) { return nostr_hmac_sha256(k, 3, nullptr, 0, o); }},
        {"hmac256 null output", [&](unsigned char *) { return nostr_hmac_sha256(k, 3, d, 4, nullptr); }},
        {"hmac512 null key, length 0", [&](unsigned char *o) { return nostr_hmac_sha512(nullptr, 0, d, 4, o); }},
        {"hmac512 null data, length 0", [&](unsigned char *o) { return nostr_hmac_sha512(k, 3, nullptr, 0, o); }},
        {"hmac512 null output", [&](unsigned char *) { return nostr_hmac_sha512(k, 3, d, 4, nullptr); }},
        {"extract null ikm", [&](unsigned char *o) { return nostr_hkdf_extract(k, 3, nullptr, 0, o); }},
        {"extract null output", [&](unsigned char *) { return nostr_hkdf_extract(k, 3, d, 4, nullptr); }},
        {"expand length 0", [&](unsigned char *o) { return nostr_hkdf_expand(p, 32, d, 4, o, 0); }},
        {"expand length 8161", [&](unsigned char *o) { return nostr_hkdf_expand(p, 32, d, 4, o, 8161); }},
        {"expand null output", [&](unsigned char *) { return nostr_hkdf_expand(p, 32, d, 4, nullptr, 32); }},
        {"expand null prk", [&](unsigned char *o) { return nostr_hkdf_expand(nullptr, 32, d, 4, o, 32); }},
        {"hkdf null ikm", [&](unsigned char *o) { return nostr_hkdf(k, 3, nullptr, 0, d, 4, o, 32); }},
        {"hkdf null output", [&](unsigned char *) { return nostr_hkdf(k, 3, d, 4, d, 4, nullptr, 32); }},
        {"hkdf length 0", [&](unsigned char *o) { return nostr_hkdf(k, 3, d, 4, d, 4, o, 0); }},
        {"pbkdf2 null password", [&](unsigned char *o) { return nostr_pbkdf2_hmac_sha512(nullptr, 0, d, 4, 1, o, 64); }},
        {"pbkdf2 null salt", [&](unsigned char *o) { return nostr_pbkdf2_hmac_sha512(k, 3, nullptr, 0, 1, o, 64); }},
        {"pbkdf2 null output", [&](unsigned char *) { return nostr_pbkdf2_hmac_sha512(k, 3, d, 4, 1, nullptr, 64); }},
        {"pbkdf2 0 iterations", [&](unsigned char *o) { return nostr_pbkdf2_hmac_sha512(k, 3, d, 4, 0, o, 64); }},
        {"pbkdf2 -1 iterations", [&](unsigned char *o) { return nostr_pbkdf2_hmac_sha512(k, 3, d, 4, -1, o, 64); }},
        {"pbkdf2 length 0", [&](unsigned char *o) { return nostr_pbkdf2_hmac_sha512(k, 3, d, 4, 1, o, 0); }},
        {"pbkdf2 length 32", [&](unsigned char *o) { return nostr_pbkdf2_hmac_sha512(k, 3, d, 4, 1, o, 32); }},
        {"pbkdf2 length 100", [&](unsigned char *o) { return nostr_pbkdf2_hmac_sha512(k, 3, d, 4, 1, o, 100); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Larger than the longest length asked for, 8161, so a call that wrongly accepted it would
        // write inside this buffer and be noticed.
        Sentinel<8192> out;
        EXPECT_EQ(c.call(out.bytes), -1);
        EXPECT_TRUE(out.untouched());
    }
}

} // namespace
