/*
 * Drives a token bucket and a table of buckets keyed by string, with the time passed in as a plain
 * number so that no test has to sleep. Bucket cases replay timed steps on one bucket. Table cases
 * check that keys spend their own tokens, that warnings are spaced per key, and that a full table
 * keeps limiting the keys it knows.
 */
#include <gtest/gtest.h>

#include <string>

#include "relay/rate_limit.h"

namespace {

TEST(TokenBucket, BurstThenRefillAtRate) {
    struct Step {
        double at;
        int attempts;
        int granted;
    };
    struct Case {
        const char *name;
        double rate, burst;
        std::vector<Step> steps;
    };
    // At rate 2, an emptied bucket gives 2 tokens at second 1 and 1 more at 1.5. Refused attempts
    // at 0.4 and 0.8 must keep the partial token, or 1.01 would grant nothing. After the step back
    // to 5, adopting that time would wrongly refill 5.5 tokens by 10.5.
    const Case cases[] = {
        {"a new bucket is full", 2, 5, {{0, 8, 5}}},
        {"refills at rate", 2, 5, {{0, 5, 5}, {1, 5, 2}, {1.5, 5, 1}}},
        {"never past its burst", 2, 5, {{0, 5, 5}, {100, 10, 5}}},
        {"fractional refills add up", 1, 1, {{0, 1, 1}, {0.4, 1, 0}, {0.8, 1, 0}, {1.01, 1, 1}}},
        {"a clock that steps back refills nothing", 1, 2, {{10, 2, 2}, {5, 1, 0}, {10.5, 1, 0}, {11.01, 1, 1}}},
    };
    for (const Case &c : cases) {
        TokenBucket bucket;
        for (const Step &step : c.steps) {
            int granted = 0;
            for (int i = 0; i < step.attempts; i++) granted += bucket.take(c.rate, c.burst, step.at) ? 1 : 0;
            EXPECT_EQ(granted, step.granted) << c.name << " at " << step.at;
        }
    }
}

TEST(RateTable, KeysHaveTheirOwnBuckets) {
    RateTable table;
    for (int i = 0; i < 3; i++) EXPECT_TRUE(table.take("a", 1, 3, 0));
    EXPECT_FALSE(table.take("a", 1, 3, 0));
    EXPECT_TRUE(table.take("b", 1, 3, 0));
    EXPECT_TRUE(table.take("a", 1, 3, 1));
}

TEST(RateTable, WarnsOncePerMinutePerKey) {
    RateTable table;
    table.take("a", 1, 1, 0);
    table.take("b", 1, 1, 0);
    EXPECT_TRUE(table.should_warn("a", 0));
    EXPECT_FALSE(table.should_warn("a", 30));
    EXPECT_TRUE(table.should_warn("b", 30));
    // The refusal at 30 must not restart the minute, which counts from the warning at 0.
    EXPECT_TRUE(table.should_warn("a", 60));
}

TEST(RateTable, MemoryIsBounded) {
    RateTable table(100);
    // Idle keys whose buckets filled up again are forgotten.
    for (int i = 0; i < 1000; i++) EXPECT_TRUE(table.take("idle" + std::to_string(i), 10, 10, i * 1.0));
    EXPECT_LE(table.size(), 100u);
    // Past the cap with every key busy, a new key is let through untracked, and known ones stay limited.
    RateTable busy(10);
    // Five takes at one instant empty each bucket, so none has refilled and none may be forgotten.
    for (int i = 0; i < 10; i++)
        for (int j = 0; j < 5; j++) busy.take("busy" + std::to_string(i), 1, 5, 0);
    EXPECT_FALSE(busy.take("busy0", 1, 5, 0));
    for (int j = 0; j < 20; j++) EXPECT_TRUE(busy.take("newcomer", 1, 5, 0));
    EXPECT_EQ(busy.size(), 10u);
    EXPECT_FALSE(busy.take("busy3", 1, 5, 0));
}

} // namespace
