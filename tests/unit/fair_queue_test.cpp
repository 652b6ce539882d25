#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/fair_queue.h"

namespace {

// Jobs named "<source><n>": what order they come out in.
std::string drain(FairQueue<std::string> &queue) {
    std::string order;
    while (!queue.empty()) order += queue.pop() + " ";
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
    EXPECT_EQ(queue.pop(), "a1");
    queue.push(3, "c1");
    queue.push(1, "a2"); // behind c, which was waiting first
    EXPECT_EQ(drain(queue), "b1 c1 a2 b2 ");
    EXPECT_EQ(queue.size(), 0u);
}

} // namespace
