#include <gtest/gtest.h>

#include <string>

#include "nostr/event.h"

// The text sent and stored for every string of an event: escapes wherever they fall in it (first,
// last, side by side, alone), every control character, and bytes passed through untouched.
TEST(JsonString, EscapesOnlyQuotesBackslashesAndControlCharacters) {
    struct Case { std::string text, json; };
    const Case cases[] = {
        {"", R"("")"},
        {"plain text, é and 🎉 and \x7f", "\"plain text, é and 🎉 and \x7f\""},
        {"\"quoted\"", R"("\"quoted\"")"},
        {"a\\b\\\\", R"("a\\b\\\\")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("x\0y", 3), R"("x\u0000y")"},
        {"\x01\x1f" "end", R"("\u0001\u001fend")"},
        {"</script>/", R"("</script>/")"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        std::string out = "[";
        append_json_string(out, c.text);
        EXPECT_EQ(out, "[" + c.json);
    }
    std::string every, expected = "\"";
    for (int c = 1; c < 0x20; c++) every += static_cast<char>(c);
    for (const char *e : {"\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007", "\\b", "\\t",
                          "\\n", "\\u000b", "\\f", "\\r", "\\u000e", "\\u000f", "\\u0010", "\\u0011", "\\u0012",
                          "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017", "\\u0018", "\\u0019", "\\u001a",
                          "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"})
        expected += e;
    std::string out;
    append_json_string(out, every);
    EXPECT_EQ(out, expected + "\"");
}

// Ids, pubkeys and signatures: only lowercase hex of the exact length, whatever byte breaks it
// (the neighbours of each digit range, uppercase, bytes past ASCII).
TEST(LowerHex, AcceptsOnlyLowercaseDigitsOfTheLength) {
    const std::string digits = "0123456789abcdef";
    EXPECT_TRUE(is_lower_hex(digits, 16));
    EXPECT_FALSE(is_lower_hex(digits, 15));
    EXPECT_TRUE(is_lower_hex("", 0));
    for (const char bad : {'/', ':', '`', 'g', 'A', 'F', ' ', '\0', '\x80', '\xff'}) {
        for (const size_t at : {size_t{0}, size_t{7}, size_t{15}}) {
            std::string text = digits;
            text[at] = bad;
            EXPECT_FALSE(is_lower_hex(text, 16)) << "byte " << static_cast<int>(static_cast<unsigned char>(bad)) << " at " << at;
        }
    }
    for (int c = 0; c < 256; c++) {
        const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        EXPECT_EQ(kLowerHexDigit[static_cast<size_t>(c)] >= 0, digit) << c;
    }
}
