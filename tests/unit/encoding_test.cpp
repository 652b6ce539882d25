/*
 * Checks the hex and Base64 converters: exact output, accepted and refused input, and how far each
 * call writes. Output buffers are filled with a sentinel byte beforehand, and whatever a call must
 * not touch is compared with it afterwards. Standard Base64 vectors come from a JSON file, while
 * the edge cases are tables in the tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "utils.h"
#include "vector_file.h"

namespace {

// A stray write of this very value would go unnoticed, so expected output should not depend on it.
constexpr unsigned char SENTINEL = 0xA5;

bool untouched(const unsigned char *p, size_t n) {
    return std::all_of(p, p + n, [](unsigned char b) { return b == SENTINEL; });
}

// The braces choose the iterator-range constructor, since string iterators do not convert to
// unsigned char; the result has one element per character.
std::vector<unsigned char> bytes_of(const std::string &s) { return {s.begin(), s.end()}; }

struct Base64Case {
    std::string bytes;
    std::string text;
};

// Returns no cases when the file does not load, so the caller checks the count before looping.
std::vector<Base64Case> load_rfc4648_cases() {
    std::vector<Base64Case> cases;
    JsonPtr root = load_vector_file("rfc4648-base64.json");
    if (!root) return cases;
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(root.get(), "cases")) {
        cases.push_back({json_string(item, "input_ascii"), json_string(item, "base64")});
    }
    return cases;
}

} // namespace

// ---- Hex ------------------------------------------------------------------------------------------

TEST(Hex, EncodesLowercaseAndStopsAtTheTerminator) {
    const unsigned char bytes[3] = {0x00, 0xab, 0xff};
    // Three bytes take six digits and a terminator at index 6, which leaves index 7 to show a
    // write too far.
    char hex[8];
    std::memset(hex, SENTINEL, sizeof hex);
    nostr_bytes_to_hex(bytes, 3, hex);
    EXPECT_STREQ(hex, "00abff");
    EXPECT_EQ(static_cast<unsigned char>(hex[7]), SENTINEL);

    // Zero bytes still write the terminator, which replaces the text left by the call above.
    nostr_bytes_to_hex(bytes, 0, hex);
    EXPECT_STREQ(hex, "");
}

TEST(Hex, EveryByteRoundTripsInEitherCase) {
    unsigned char all[256];
    for (int i = 0; i < 256; i++) all[i] = static_cast<unsigned char>(i);
    char hex[513];
    nostr_bytes_to_hex(all, 256, hex);
    std::string upper = hex;
    // The lambda takes unsigned char because toupper is undefined for negative values other than
    // EOF.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });

    for (const std::string &text : {std::string(hex), upper}) {
        unsigned char back[256];
        ASSERT_EQ(nostr_hex_to_bytes(text.c_str(), back, 256), 0);
        EXPECT_EQ(std::memcmp(back, all, 256), 0);
    }
    unsigned char mixed[2];
    ASSERT_EQ(nostr_hex_to_bytes("AbCd", mixed, 2), 0);
    EXPECT_EQ(mixed[0], 0xab);
    EXPECT_EQ(mixed[1], 0xcd);
}

TEST(Hex, WrongLengthWritesNothing) {
    struct Case { std::string text; size_t len; };
    // The text must be exactly twice the byte count: "AbCd" fits only 2, and the three characters
    // of "abc" fit no count at all. Both shorter and longer texts are refused.
    const Case cases[] = {
        {"AbCd", 1}, {"AbCd", 3}, {"abc", 1}, {"abc", 2},
        {std::string(63, 'a'), 32}, {std::string(65, 'a'), 32}, {"", 1}, {"00", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text + " / " + std::to_string(c.len));
        unsigned char out[40];
        std::memset(out, SENTINEL, sizeof out);
        EXPECT_EQ(nostr_hex_to_bytes(c.text.c_str(), out, c.len), -1);
        EXPECT_TRUE(untouched(out, sizeof out));
    }
    unsigned char none[1] = {SENTINEL};
    // Empty text for zero bytes is an exact fit, so it succeeds, unlike the empty text for one
    // byte above.
    EXPECT_EQ(nostr_hex_to_bytes("", none, 0), 0);
    EXPECT_TRUE(untouched(none, 1));
}

// The characters next to each digit range catch off-by-one range checks.
TEST(Hex, BadPairFailsAfterWritingTheBytesBeforeIt) {
    // "/" and ":" stand on either side of 0-9, "@" and "G" of A-F, and "`" and "g" of a-f. The
    // sign, space and "0x" rows are forms that a general number parser might let through.
    const char *bad_pairs[] = {"g0", "0g", "G0", "0G", " 0", "0 ", "+1", "-1", "0x",
                               "/0", ":0", "@0", "`0", "0\xc3", "\xc3\xa9"};
    for (const char *pair : bad_pairs) {
        SCOPED_TRACE(pair);
        unsigned char out[3];
        std::memset(out, SENTINEL, sizeof out);
        // With the pair added the text has six characters, right for 3 bytes, so the failure comes
        // from the digits and not from the length check.
        EXPECT_EQ(nostr_hex_to_bytes((std::string(pair) + "abcd").c_str(), out, 3), -1);
        EXPECT_TRUE(untouched(out, 3));

        std::memset(out, SENTINEL, sizeof out);
        EXPECT_EQ(nostr_hex_to_bytes((std::string("ab") + pair + "cd").c_str(), out, 3), -1);
        // Unlike a wrong length, a bad digit is found only while decoding, so the good byte before
        // it is already in the output. Callers must not take a failed call's buffer as unchanged.
        EXPECT_EQ(out[0], 0xab);
        EXPECT_TRUE(untouched(out + 1, 2));
    }
}

// ---- Base64 ---------------------------------------------------------------------------------------

TEST(Base64, Rfc4648VectorsBothWays) {
    const std::vector<Base64Case> cases = load_rfc4648_cases();
    ASSERT_EQ(cases.size(), 7u);
    for (const Base64Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        const std::vector<unsigned char> in = bytes_of(c.bytes);
        std::vector<char> text(c.text.size() + 1);
        // The returned count leaves out the terminator, though the size passed in has to include
        // it.
        EXPECT_EQ(base64_encode(in.data(), in.size(), text.data(), text.size()), c.text.size());
        EXPECT_STREQ(text.data(), c.text.c_str());

        // Sized exactly as the contract asks, so that the sanitizer sees any write past it.
        std::vector<unsigned char> out(3 * ((c.text.size() + 3) / 4));
        EXPECT_EQ(base64_decode(c.text.c_str(), out.data()), c.bytes.size());
        EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(c.bytes.size())), c.bytes);
    }
}

TEST(Base64, EncodeNeedsRoomForTheTerminator) {
    const unsigned char data[6] = {'f', 'o', 'o', 'b', 'a', 'r'};
    for (size_t n = 0; n <= 6; n++) {
        SCOPED_TRACE(n);
        // Every started group of 3 bytes becomes 4 characters: 0 bytes give 0, 1 gives 4, 4 give 8
        // and 6 also give 8.
        const size_t chars = 4 * ((n + 2) / 3);
        char out[16];
        std::memset(out, SENTINEL, sizeof out);
        // Room for the characters but not for the terminator is refused before anything is
        // written. For n = 0 this is a size of 0, where even the empty string does not fit.
        EXPECT_EQ(base64_encode(data, n, out, chars), 0u);
        EXPECT_TRUE(untouched(reinterpret_cast<unsigned char *>(out), sizeof out));

        EXPECT_EQ(base64_encode(data, n, out, chars + 1), chars);
        EXPECT_EQ(std::strlen(out), chars);
        EXPECT_EQ(static_cast<unsigned char>(out[chars + 1]), SENTINEL);
    }
}

TEST(Base64, DecodeTable) {
    struct Case { const char *text; const char *bytes; }; // bytes null: decoding fails
    // In "QR==" the letters stand for 010000 and 010001; the first 8 bits are "A" and the last
    // four, 0001, are dropped. A single last character carries only 6 bits, less than a byte, so
    // "QUJDR" fails.
    const Case cases[] = {
        {"QUJD", "ABC"},
        {"QUJDRA==", "ABCD"},
        {"QUJDRA", "ABCD"},       // unpadded short group of two
        {"QUJDREU", "ABCDE"},     // and of three
        {"QQ==QQ==", "AA"},       // padding does not end the text
        {"QR==", "A"},            // leftover bits dropped unchecked
        {"+/+/", "\xfb\xff\xbf"},
        {"Q", nullptr},
        {"QUJDR", nullptr},       // a last group of a single character
        {"=AAA", nullptr},
        {"A=AA", nullptr},
        {"QUJD=", nullptr},
        {"QUJ-", nullptr},        // the URL-safe alphabet is not accepted
        {"QUJ_", nullptr},
        {"QUJ\xc3", nullptr},
        {" QUJD", nullptr},
        {"QU JD", nullptr},
        {"QUJD ", nullptr},
        {"QUJD\n", nullptr},
        {"QUJD\r\nQUJD", nullptr},
        {"QUJ\tD", nullptr},
        {"", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const size_t len = std::strlen(c.text);
        // One byte more than the decoder may use, so there is at least one sentinel left to check.
        // "QUJDREU" gets 3 * 2 + 1 = 7 bytes, of which 5 are decoded and 2 must stay untouched.
        std::vector<unsigned char> out(3 * ((len + 3) / 4) + 1, SENTINEL);
        const size_t n = base64_decode(c.text, out.data());
        if (!c.bytes) {
            // Failure is reported as 0 bytes, the same as for empty text, and nothing is asserted
            // about the buffer in that case.
            EXPECT_EQ(n, 0u);
            continue;
        }
        ASSERT_EQ(n, std::strlen(c.bytes));
        EXPECT_EQ(std::memcmp(out.data(), c.bytes, n), 0);
        EXPECT_TRUE(untouched(out.data() + n, out.size() - n));
    }
}
