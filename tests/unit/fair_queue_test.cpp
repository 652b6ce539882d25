#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/fair_queue.h"

namespace {

// Jobs named "<source><n>": what order they come out in.
std::string drain(FairQueue<std::string> &queue) {
    std::string order;
    while (!queue.empty()) order += queue.pop().second + " ";
    return order;
}

TEST(FairQueue, TakesSourcesInTurnsAndEachInItsOwnOrder) {
    FairQueue<std::string> queue;
    // A floods first; B and C each ask once after it.
    for (int i = 1; i <= 4; i++) queue.push(1, "a" + std::to_string(i));
    queue.push(2, "b1");
    queue.push(3, "c1");
    queue.push(2, "b2");
    EXPECT_EQ(queue.size(), 7u);
    EXPECT_EQ(drain(queue), "a1 b1 c1 a2 b2 a3 a4 ");
}

TEST(FairQueue, ASourceThatRanDryJoinsTheEndOfTheRound) {
    FairQueue<std::string> queue;
    queue.push(1, "a1");
    queue.push(2, "b1");
    queue.push(2, "b2");
    EXPECT_EQ(queue.pop().second, "a1");
    queue.push(3, "c1");
    queue.push(1, "a2"); // behind c, which was waiting first
    EXPECT_EQ(drain(queue), "b1 c1 a2 b2 ");
    EXPECT_EQ(queue.size(), 0u);
}

// With two workers and one job out per source: A's jobs are never out two at a time, so the
// second worker is free when B asks, and B's job goes before A's next one.
TEST(FairQueue, ASourceAtItsBoundWaitsForItsJobToFinishAndANewcomerGoesFirst) {
    FairQueue<std::string> queue(jobs_out_per_source(2));
    for (int i = 1; i <= 3; i++) queue.push(1, "a" + std::to_string(i));
    EXPECT_EQ(queue.pop(), std::make_pair(uint64_t{1}, std::string("a1")));
    EXPECT_FALSE(queue.ready()); // a2 waits, though a worker is free
    EXPECT_EQ(queue.size(), 2u);
    queue.push(2, "b1");
    ASSERT_TRUE(queue.ready());
    EXPECT_EQ(queue.pop().second, "b1");
    queue.finished(1);
    queue.push(2, "b2"); // B still has b1 out
    EXPECT_EQ(queue.pop().second, "a2");
    EXPECT_FALSE(queue.ready());
    queue.finished(2);
    queue.finished(1);
    EXPECT_EQ(queue.pop().second, "b2"); // back in the round in the order the bound let them go
    EXPECT_EQ(queue.pop().second, "a3");
    EXPECT_FALSE(queue.ready());
    EXPECT_TRUE(queue.empty());
    // A source that finished everything is forgotten: it starts again under its bound.
    queue.finished(1);
    queue.finished(2);
    queue.push(1, "a4");
    EXPECT_EQ(queue.pop().second, "a4");
}

TEST(FairQueue, OneWorkerIsNotKeptFromAnySource) {
    EXPECT_EQ(jobs_out_per_source(1), 0u);
    FairQueue<std::string> queue(jobs_out_per_source(1));
    queue.push(1, "a1");
    queue.push(1, "a2");
    EXPECT_EQ(drain(queue), "a1 a2 ");
}

} // namespace
