// Helpers for the crypto unit's tests: hex input, a started library, and sentinel-filled outputs.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nostr_common.h"

/** Bytes of a hex text (either case), decoded here rather than by the library under test. */
inline std::vector<unsigned char> from_hex(const std::string &hex) {
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    std::vector<unsigned char> out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); i++)
        out[i] = static_cast<unsigned char>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
    return out;
}

/** The library started for each test and stopped after it, whatever other tests left behind. */
class CurveTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(nostr_init(), NOSTR_SUCCESS); }
    void TearDown() override { nostr_cleanup(); }
};

/** An output buffer filled with a sentinel, to show that a failing call left it untouched. */
template <size_t N> struct Sentinel {
    static constexpr unsigned char FILL = 0xA5;
    unsigned char bytes[N];
    Sentinel() { std::memset(bytes, FILL, N); }
    bool untouched() const {
        for (unsigned char b : bytes)
            if (b != FILL) return false;
        return true;
    }
};
