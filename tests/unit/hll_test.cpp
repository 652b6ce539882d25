#include <gtest/gtest.h>

#include "nostr/hll.h"

namespace {

// 64 hex characters with `digit` at position 32 (where the offset is read).
std::string hex_with_digit_32(char digit) {
    std::string hex(64, 'a');
    hex[32] = digit;
    return hex;
}

// A pubkey whose bytes are all 0xff but the given ones.
std::string pubkey(std::initializer_list<std::pair<int, uint8_t>> bytes) {
    std::string hex(64, 'f');
    static const char digits[] = "0123456789abcdef";
    for (auto [at, value] : bytes) {
        hex[2 * at] = digits[value >> 4];
        hex[2 * at + 1] = digits[value & 15];
    }
    return hex;
}

Filter tag_filter(std::vector<std::string> values) {
    Filter filter;
    filter.kinds = {7};
    filter.tags = {{"e", std::move(values)}};
    return filter;
}

} // namespace

TEST(Hll, OffsetFromTheTagValue) {
    struct Case { std::string value; int offset; };
    const Case cases[] = {
        {hex_with_digit_32('0'), 8},                        // an id or pubkey, as it is
        {hex_with_digit_32('f'), 23},
        {hex_with_digit_32('B'), 19},                       // hex digits of either case
        {"30023:" + hex_with_digit_32('5') + ":slug", 13},  // an address: its pubkey
        {"3:" + hex_with_digit_32('c') + ":", 20},
        {"hello", 8 + 0x1},                                 // anything else: its SHA-256
        {"", 8 + 0x2},
        {"3:abc:x", 8 + 0xb},                               // not an address: hashed whole
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(hll_offset_of_value(c.value), c.offset);
    }
}

TEST(Hll, OnlyOneFilterWithOneTagValueHasRegisters) {
    const std::string id = hex_with_digit_32('2');
    EXPECT_EQ(hll_offset(std::vector<Filter>{tag_filter({id})}), 10);
    EXPECT_EQ(hll_offset(std::vector<Filter>{tag_filter({id}), tag_filter({id})}), std::nullopt);
    EXPECT_EQ(hll_offset(std::vector<Filter>{tag_filter({id, hex_with_digit_32('3')})}), std::nullopt);
    Filter two_tags = tag_filter({id});
    two_tags.tags.push_back({"p", {id}});
    EXPECT_EQ(hll_offset(std::vector<Filter>{two_tags}), std::nullopt);
    EXPECT_EQ(hll_offset(std::vector<Filter>{Filter{}}), std::nullopt);
    Filter nothing = tag_filter({id});
    nothing.matches_nothing = true;
    EXPECT_EQ(hll_offset(std::vector<Filter>{nothing}), std::nullopt);
}

TEST(Hll, RegistersKeepTheMostLeadingZerosAfterTheIndexByte) {
    HllRegisters registers{};
    const int offset = 8;
    hll_add(registers, offset, pubkey({{8, 5}, {9, 0x10}}));            // 3 zeros: 4
    hll_add(registers, offset, pubkey({{8, 5}, {9, 0x80}}));            // 0 zeros: lower, kept 4
    hll_add(registers, offset, pubkey({{8, 7}, {9, 0}, {10, 0}, {11, 1}})); // 23 zeros: 24
    hll_add(registers, offset, pubkey({{8, 9}, {9, 0}, {10, 0}, {11, 0}, {12, 0}, {13, 0}, {14, 0}, {15, 0}}));
    hll_add(registers, offset, "not a pubkey");
    hll_add(registers, offset, pubkey({{8, 11}, {9, 0}}).substr(1));
    HllRegisters expected{};
    expected[5] = 4;
    expected[7] = 24;
    expected[9] = 65; // seven zero bytes count as 64 zeros
    EXPECT_EQ(registers, expected);
    // The byte before the offset plays no part; the index is the byte at it.
    HllRegisters shifted{};
    hll_add(shifted, 20, pubkey({{19, 0}, {20, 0xaa}, {21, 0x01}}));
    EXPECT_EQ(shifted[0xaa], 8);
    EXPECT_EQ(hll_hex(expected).substr(0, 20), "00000000000400180041");
    EXPECT_EQ(hll_hex(expected).size(), 512u);
}
