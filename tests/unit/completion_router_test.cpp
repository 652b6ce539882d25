#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/completion_router.h"

namespace {

// A store whose tickets count from 1 and whose take() hands back what the test scripted.
class ScriptedStore final : public EventStore {
public:
    std::vector<StoreCompletion> ready;
    uint64_t next = 1;

    bool start(std::function<void()>, std::string &) override { return true; }
    void stop() override {}
    uint64_t submit(std::vector<EventPtr> events) override { return take_tickets(events.size()); }
    uint64_t query(std::vector<Filter>) override { return take_tickets(1); }
    uint64_t count(std::vector<Filter>) override { return take_tickets(1); }
    uint64_t negentropy_keys(Filter, size_t) override { return take_tickets(1); }
    std::vector<StoreCompletion> take() override { return std::exchange(ready, {}); }
    void wait() override {}
    size_t writes_pending() const override { return 0; }
    bool writable() const override { return true; }
    bool failed() const override { return false; }
    bool scan(const ScanOptions &, const std::function<bool(const EventRecord &)> &, std::string &) override { return true; }
    bool stats(StoreStats &, std::string &) override { return true; }

private:
    uint64_t take_tickets(size_t n) {
        const uint64_t first = next;
        next += n;
        return first;
    }
};

EventPtr event_with_id(const std::string &id) {
    auto event = std::make_shared<EventRecord>();
    event->id = id;
    return event;
}

StoreCompletion verdict(uint64_t ticket, const std::string &id, bool stored_new) {
    StoreCompletion c;
    c.kind = StoreCompletion::Kind::Verdict;
    c.ticket = ticket;
    c.event = event_with_id(id);
    c.verdict.accepted = true;
    c.verdict.stored_new = stored_new;
    return c;
}

StoreCompletion answer(uint64_t ticket) {
    StoreCompletion c;
    c.kind = StoreCompletion::Kind::Events;
    c.ticket = ticket;
    return c;
}

// What thread `index` takes, as "ticket" for its own and "live:id" for a live copy.
std::vector<std::string> take_as(size_t index, EventStore &store) {
    router_enter(index);
    std::vector<std::string> got;
    for (const StoreCompletion &c : router_take(store))
        got.push_back(c.from_elsewhere ? "live:" + c.event->id : std::to_string(c.ticket));
    return got;
}

class CompletionRouter : public ::testing::Test {
protected:
    void SetUp() override {
        router_start(store, 3, [this](size_t thread) { woken.push_back(thread); });
    }
    void TearDown() override {
        router_stop();
        router_enter(0);
    }
    uint64_t issue_as(size_t index, size_t count = 1) {
        router_enter(index);
        return router_issue(count, [&] { return store.submit(std::vector<EventPtr>(count)); });
    }
    ScriptedStore store;
    std::vector<size_t> woken;
};

// Each answer reaches the thread that issued it, whichever thread takes from the store; a new
// event reaches every thread once, the issuer as its verdict, at its place in the store's order.
TEST_F(CompletionRouter, AnswersGoToTheirIssuerAndNewEventsToEveryThreadInOrder) {
    const uint64_t read1 = issue_as(1);
    const uint64_t batch = issue_as(2, 2); // two events: tickets batch and batch + 1
    const uint64_t read0 = issue_as(0);
    store.ready = {answer(read1), verdict(batch, "a", true), verdict(batch + 1, "b", false), answer(read0)};
    router_store_woken();
    EXPECT_EQ(take_as(0, store), (std::vector<std::string>{"live:a", std::to_string(read0)}));
    EXPECT_EQ(woken, (std::vector<size_t>{1, 2}));
    EXPECT_EQ(take_as(1, store), (std::vector<std::string>{std::to_string(read1), "live:a"}));
    EXPECT_EQ(take_as(2, store), (std::vector<std::string>{std::to_string(batch), std::to_string(batch + 1)}));
    for (size_t t = 0; t < 3; t++) EXPECT_TRUE(take_as(t, store).empty()) << t;
}

// Events another process stored, and ephemeral ones no store answers for, reach every thread but
// the one that shared them; the thread that takes without a wake from the store takes nothing of it.
TEST_F(CompletionRouter, EventsFromElsewhereAndSharedOnesReachEveryOtherThread) {
    EXPECT_TRUE(take_as(0, store).empty()); // what a store finished before routing began
    StoreCompletion elsewhere = verdict(0, "x", true);
    elsewhere.from_elsewhere = true;
    store.ready = {elsewhere};
    EXPECT_TRUE(take_as(1, store).empty()); // not woken: left for the next take
    router_store_woken();
    EXPECT_EQ(take_as(1, store), (std::vector<std::string>{"live:x"}));
    router_enter(2);
    router_share_live(event_with_id("e"));
    EXPECT_EQ(take_as(0, store), (std::vector<std::string>{"live:x", "live:e"}));
    EXPECT_EQ(take_as(1, store), (std::vector<std::string>{"live:e"}));
    EXPECT_EQ(take_as(2, store), (std::vector<std::string>{"live:x"}));
}

} // namespace
