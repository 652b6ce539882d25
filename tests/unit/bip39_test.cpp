/*
 * Checks BIP-39 sentence generation, validation and seed derivation through the library's public
 * calls. Rows of the vector file go through all three steps, and the remaining tests build their
 * own sentences, passphrases and bad arguments. Two helpers work as a pair: seed_hex runs the
 * function under test, while seed_of_bytes runs PBKDF2 on exactly the bytes it is given, so equal
 * results show which bytes the text was turned into.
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

// One row of the vector file. The entropy is decoded to bytes, but the seed stays hex text and is
// compared as text, so it has to be spelled exactly as to_hex spells it.
struct Bip39Vector {
    Bytes entropy;
    std::string mnemonic, seed;
};

// Each row is an array read by position: 0 is the entropy in hex, 1 the sentence, 2 the seed in
// hex. A file that does not load gives an empty vector, which the caller has to reject by checking
// the size.
std::vector<Bip39Vector> bip39_vectors() {
    std::vector<Bip39Vector> out;
    JsonPtr root = load_vector_file("bip39-english.json");
    if (!root) return out;
    const cJSON *row = nullptr;
    cJSON_ArrayForEach(row, cJSON_GetObjectItemCaseSensitive(root.get(), "english")) {
        // The strings belong to the JSON tree, which is freed when root goes out of scope, so each
        // row takes its own copies.
        out.push_back({from_hex(cJSON_GetArrayItem(row, 0)->valuestring), cJSON_GetArrayItem(row, 1)->valuestring,
                       cJSON_GetArrayItem(row, 2)->valuestring});
    }
    return out;
}

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. The
// parameters are plain pointers so that a null passphrase can be passed through.
std::string seed_hex(const char *mnemonic, const char *passphrase) {
    unsigned char seed[64];
    EXPECT_EQ(nostr_bip39_mnemonic_to_seed(mnemonic, passphrase, seed, sizeof seed), 0);
    return to_hex(seed, 64);
}

// The seed as PBKDF2 of exactly these bytes, to tell what the text was turned into.
std::string seed_of_bytes(const std::string &sentence, const std::string &passphrase) {
    // The passphrase is appended as it stands, without normalising, so a caller who wants the
    // decomposed form must pass those bytes. An empty passphrase leaves the 8 bytes "mnemonic" as
    // the salt.
    const std::string salt = "mnemonic" + passphrase;
    unsigned char seed[64];
    EXPECT_EQ(nostr_pbkdf2_hmac_sha512(reinterpret_cast<const unsigned char *>(sentence.c_str()), sentence.size(),
                                       reinterpret_cast<const unsigned char *>(salt.c_str()), salt.size(), 2048, seed,
                                       sizeof seed),
              0);
    return to_hex(seed, 64);
}

// Twelve words hold 132 bits: 128 zero bits of entropy and a 4-bit checksum. SHA-256 of 16 zero
// bytes starts with 0x37, so the checksum is 3 and the last word is number 3 of the list, counting
// from 0: "about".
const char ZERO_SENTENCE[] =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

TEST(Bip39, ReferenceVectorsForEveryEntropyLength) {
    const std::vector<Bip39Vector> vectors = bip39_vectors();
    // Stops here when the file did not load; otherwise the loop below would run over nothing and
    // pass.
    ASSERT_EQ(vectors.size(), 24u);
    // Indexed directly by entropy length in bytes, so 32 needs 33 slots.
    size_t lengths_seen[33] = {};
    for (const Bip39Vector &v : vectors) {
        SCOPED_TRACE(v.mnemonic);
        // Room for the longest sentence: 24 words of at most 8 letters, 23 spaces and the
        // terminator make 216.
        char sentence[216];
        ASSERT_EQ(nostr_bip39_mnemonic_from_bytes(v.entropy.data(), v.entropy.size(), sentence), 0);
        EXPECT_EQ(std::string(sentence), v.mnemonic);
        EXPECT_EQ(nostr_bip39_mnemonic_validate(v.mnemonic.c_str()), 0);
        EXPECT_EQ(seed_hex(v.mnemonic.c_str(), "TREZOR"), v.seed);
        lengths_seen[v.entropy.size()]++;
    }
    for (size_t len : {16, 24, 32}) EXPECT_GT(lengths_seen[len], 0u) << len;
}

// The published file has no 20- or 28-byte entropy; these sentences are checked against themselves:
// generated, accepted, and refused once the checksum is off.
TEST(Bip39, EveryLengthRoundTripsThroughValidation) {
    for (size_t len : {16, 20, 24, 28, 32}) {
        SCOPED_TRACE(len);
        Bytes entropy(len);
        // The cast wraps the pattern at 256: i = 7 gives 270, stored as 14.
        for (size_t i = 0; i < len; i++) entropy[i] = static_cast<unsigned char>(i * 37 + 11);
        char sentence[216];
        ASSERT_EQ(nostr_bip39_mnemonic_from_bytes(entropy.data(), len, sentence), 0);
        std::string text = sentence;
        size_t words = 1;
        for (char c : text) words += c == ' ';
        // Four bytes of entropy give three words: 16 bytes make 12, 20 make 15 and 32 make 24.
        EXPECT_EQ(words, len * 3 / 4);
        EXPECT_EQ(nostr_bip39_mnemonic_validate(sentence), 0);
    }
}

TEST(Bip39, Validation) {
    const std::string zero = ZERO_SENTENCE;
    // The first eleven words, without the space after them, so the rows below can add a different
    // last word.
    const std::string eleven = zero.substr(0, zero.rfind(' '));
    struct Case { const char *name; std::string text; int result; };
    // The offsets rely on "abandon" having 7 letters: substr(7) keeps the space after the first
    // word and substr(8) skips it. The twenty-five word row is 1 + 12 + 12.
    const Case cases[] = {
        {"reference", zero, 0},
        {"runs of spaces and spaces at both ends", "  abandon   abandon abandon abandon abandon abandon abandon "
                                                   "abandon abandon abandon abandon    about   ", 0},
        {"wrong checksum (last word abandon)", eleven + " abandon", -1},
        {"capitalised first word", "A" + zero.substr(1), -1},
        {"tab between two words", "abandon\t" + zero.substr(8), -1},
        {"word cut to four letters", "aban" + zero.substr(7), -1},
        {"eleven words", eleven.substr(0, eleven.rfind(' ')) + " about", -1},
        {"thirteen words", "abandon " + zero, -1},
        {"twenty-five words", "abandon " + zero + " " + zero, -1},
        {"empty", "", -1},
        {"spaces only", "     ", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nostr_bip39_mnemonic_validate(c.text.c_str()), c.result);
    }
}

// A sentence of "abandon" alone stands for zero entropy with a zero checksum, so it is valid exactly
// when the checksum bits of SHA-256 of that many zero bytes are zero: at every length they are not.
TEST(Bip39, AllAbandonSentencesFailTheirChecksum) {
    for (size_t words : {12, 15, 18, 21, 24}) {
        SCOPED_TRACE(words);
        // Each 3 words carry 1 checksum bit and 4 bytes of entropy: 12 words give 4 bits and 16
        // bytes, 24 words give 8 bits and 32 bytes.
        const size_t checksum_bits = words / 3, entropy_len = checksum_bits * 4;
        const Bytes zeros(entropy_len, 0);
        unsigned char digest[32];
        ASSERT_EQ(nostr_sha256(zeros.data(), zeros.size(), digest), 0);
        // The checksum is the top bits of the first digest byte; for 12 words 0x37 >> 4 is 3. Were
        // it zero, the all-"abandon" sentence would be valid and the expectation below wrong.
        ASSERT_NE(digest[0] >> (8 - checksum_bits), 0);
        std::string text = "abandon";
        for (size_t i = 1; i < words; i++) text += " abandon";
        EXPECT_EQ(nostr_bip39_mnemonic_validate(text.c_str()), -1);
        char sentence[216];
        // The same zero entropy with its real checksum is accepted, so the refusal above comes
        // from the checksum and not from the word count or the words.
        ASSERT_EQ(nostr_bip39_mnemonic_from_bytes(zeros.data(), zeros.size(), sentence), 0);
        EXPECT_EQ(nostr_bip39_mnemonic_validate(sentence), 0);
    }
}

TEST(Bip39, SeedPassphraseForms) {
    EXPECT_EQ(seed_hex(ZERO_SENTENCE, nullptr), seed_hex(ZERO_SENTENCE, ""));
    // Deriving a seed does not validate the sentence: even an empty one succeeds and is hashed as
    // zero bytes.
    EXPECT_EQ(seed_hex("", ""), seed_of_bytes("", ""));
}

// Text is normalised to NFKD: a precomposed letter and a compatibility ligature become their
// decomposed forms, in the passphrase and in the sentence; bytes that are not UTF-8 stay as given.
TEST(Bip39, SeedUsesTheNfkdBytes) {
    struct Case { const char *name; std::string sentence, passphrase, nfkd_sentence, nfkd_passphrase; };
    // In the last row 0xFF can never occur in UTF-8 and 0xC3 lacks its continuation byte, so there
    // is no character to decompose.
    const Case cases[] = {
        {"precomposed e-acute in the passphrase", ZERO_SENTENCE, "caf\xC3\xA9", ZERO_SENTENCE, "cafe\xCC\x81"},
        {"fi ligature in the passphrase", ZERO_SENTENCE, "\xEF\xAC\x81sh", ZERO_SENTENCE, "fish"},
        {"precomposed letter in the sentence", "\xC3\xA9t\xC3\xA9", "", "e\xCC\x81te\xCC\x81", ""},
        {"invalid UTF-8 unchanged", ZERO_SENTENCE, "\xFF\xC3", ZERO_SENTENCE, "\xFF\xC3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(seed_hex(c.sentence.c_str(), c.passphrase.c_str()), seed_of_bytes(c.nfkd_sentence, c.nfkd_passphrase));
    }
    // Shows that the two spellings really give different seeds, without which the rows above would
    // pass even if nothing were normalised.
    EXPECT_NE(seed_of_bytes(ZERO_SENTENCE, "caf\xC3\xA9"), seed_of_bytes(ZERO_SENTENCE, "cafe\xCC\x81"));
}

// One row per bad argument; each failing call leaves its output as it was.
TEST(Bip39Misuse, BadArgumentsLeaveOutputsUntouched) {
    // One byte more than the longest valid entropy, so the 33-byte row still points at readable
    // memory and only its length is wrong.
    const Bytes entropy(33, 0x11);
    const unsigned char *e = entropy.data();
    struct Case { const char *name; std::function<int(unsigned char *out)> call; };
    auto text = [](unsigned char *out) { return reinterpret_cast<char *>(out); };
    const Case cases[] = {
        {"from bytes: null entropy", [&](unsigned char *o) { return nostr_bip39_mnemonic_from_bytes(nullptr, 16, text(o)); }},
        {"from bytes: null output", [&](unsigned char *) { return nostr_bip39_mnemonic_from_bytes(e, 16, nullptr); }},
        {"from bytes: 0 bytes", [&](unsigned char *o) { return nostr_bip39_mnemonic_from_bytes(e, 0, text(o)); }},
        {"from bytes: 15 bytes", [&](unsigned char *o) { return nostr_bip39_mnemonic_from_bytes(e, 15, text(o)); }},
        {"from bytes: 17 bytes", [&](unsigned char *o) { return nostr_bip39_mnemonic_from_bytes(e, 17, text(o)); }},
        {"from bytes: 19 bytes", [&](unsigned char *o) { return nostr_bip39_mnemonic_from_bytes(e, 19, text(o)); }},
        {"from bytes: 30 bytes", [&](unsigned char *o) { return nostr_bip39_mnemonic_from_bytes(e, 30, text(o)); }},
        {"from bytes: 33 bytes", [&](unsigned char *o) { return nostr_bip39_mnemonic_from_bytes(e, 33, text(o)); }},
        {"validate: null", [](unsigned char *) { return nostr_bip39_mnemonic_validate(nullptr); }},
        {"seed: null seed", [](unsigned char *) { return nostr_bip39_mnemonic_to_seed(ZERO_SENTENCE, "", nullptr, 64); }},
        {"seed: size 32", [](unsigned char *o) { return nostr_bip39_mnemonic_to_seed(ZERO_SENTENCE, "", o, 32); }},
        {"seed: size 128", [](unsigned char *o) { return nostr_bip39_mnemonic_to_seed(ZERO_SENTENCE, "", o, 128); }},
        {"seed: null sentence", [](unsigned char *o) { return nostr_bip39_mnemonic_to_seed(nullptr, "", o, 64); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh buffer for each row, larger than a full sentence and than the 128 bytes one row
        // claims, so a stray write would land inside it and be seen. Rows that pass a null output
        // or take none leave it unused, and for them only the result counts.
        Sentinel<256> out;
        EXPECT_EQ(c.call(out.bytes), -1);
        EXPECT_TRUE(out.untouched());
    }
}

} // namespace
