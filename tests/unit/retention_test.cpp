#include <gtest/gtest.h>

#include "store/retention.h"

namespace {

TEST(Eviction, TakesFromWhoeverHoldsTheMostUntilTheExcessIsFreed) {
    set_eviction_plan({0, 900, 0, {{"a", 1000}, {"b", 700}, {"c", 100}}});
    EvictionCursor cursor;
    std::vector<std::string> order;
    int64_t floor = -1;
    for (std::string author; !(author = eviction_author(cursor, floor)).empty();) {
        order.push_back(author);
        evicted(cursor, author, 200, false, floor); // each step frees 200 bytes of that author
    }
    // a 1000 -> 800 -> 600, then b (700) holds the most, then a and b in turn.
    EXPECT_EQ(order, (std::vector<std::string>{"a", "a", "b", "a", "b"}));
    EXPECT_LE(cursor.left, 0);
    EXPECT_EQ(floor, 0);
}

TEST(Eviction, StopsAtTheFloorAndWhenAnAuthorHasNothingLeft) {
    set_eviction_plan({0, 10000, 500, {{"a", 800}, {"b", 600}}});
    EvictionCursor cursor;
    int64_t floor = 0;
    EXPECT_EQ(eviction_author(cursor, floor), "a");
    evicted(cursor, "a", 300, false, floor); // down to the quota: a is done
    EXPECT_EQ(eviction_author(cursor, floor), "b");
    evicted(cursor, "b", 50, true, floor); // nothing more of b was found
    EXPECT_EQ(eviction_author(cursor, floor), "");
    // A new plan replaces what is left of the old one.
    set_eviction_plan({});
    EXPECT_EQ(eviction_author(cursor, floor), "");
    set_eviction_plan({});
}

} // namespace
