/*
 * Pins the class of each kind at the edges of the number ranges, where a comparison off by one
 * would show.
 */
#include <gtest/gtest.h>

#include "nostr/kinds.h"

TEST(Kinds, BoundaryKindsClassify) {
    struct Case { int64_t kind; KindClass expected; };
    // From 10000 on, each block of ten thousand has one class up to 39999: replaceable, ephemeral,
    // addressable. Below that only 0 and 3 are replaceable here, and even -1 is regular.
    const Case cases[] = {
        {0, KindClass::Replaceable},     {1, KindClass::Regular},         {2, KindClass::Regular},
        {3, KindClass::Replaceable},     {4, KindClass::Regular},         {41, KindClass::Regular},
        {44, KindClass::Regular},        {45, KindClass::Regular},        {999, KindClass::Regular},
        {1000, KindClass::Regular},      {9999, KindClass::Regular},      {10000, KindClass::Replaceable},
        {19999, KindClass::Replaceable}, {20000, KindClass::Ephemeral},   {29999, KindClass::Ephemeral},
        {30000, KindClass::Addressable}, {39999, KindClass::Addressable}, {40000, KindClass::Regular},
        {65535, KindClass::Regular},     {-1, KindClass::Regular},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(classify_kind(c.kind), c.expected);
    }
}
