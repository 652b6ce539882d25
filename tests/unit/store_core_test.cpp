#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "captured_stdout.h"
#include "store/held_rows.h"
#include "store/store_core.h"

namespace {

// A store with no database: the test plays its threads, answering what was queued when it says.
class BareStore final : public StoreCore {
public:
    BareStore() : StoreCore(2) {}
    bool start(std::function<void()> wake, std::string &) override {
        wake_ = std::move(wake);
        started_ = true;
        return true;
    }
    void stop() override { started_ = false; }
    bool scan(const ScanOptions &, const std::function<bool(const EventRecord &)> &, std::string &) override {
        return false;
    }
    bool stats(StoreStats &, std::string &) override { return false; }

    // What a writer and a reader would do: every queued write gets a verdict and every read an
    // empty answer, each followed by the wake a store's thread makes.
    void answer_all() {
        {
            std::lock_guard<std::mutex> lock(state_);
            for (Submitted &s : write_queue_) push_verdict(s.ticket, {true, true, "", ""}, std::move(s.event));
            writes_pending_ -= write_queue_.size();
            write_queue_.clear();
            while (read_queue_.ready()) {
                auto [source, job] = read_queue_.pop();
                StoreCompletion c;
                c.kind = job.kind;
                c.ticket = job.ticket;
                push(std::move(c));
                read_queue_.finished(source);
            }
        }
        completed_.notify_all();
        wake_service();
    }
    void run_guarded(const std::function<void()> &body) { guarded("test", body); }
    int reader_wakes = 0;

private:
    std::condition_variable reader_;
    std::condition_variable *reader_for_new_read() override {
        reader_wakes++;
        return &reader_;
    }
};

std::vector<uint64_t> tickets(const std::vector<StoreCompletion> &completions) {
    std::vector<uint64_t> out;
    for (const StoreCompletion &c : completions) out.push_back(c.ticket);
    return out;
}

TEST(StoreCore, WritesAndReadsShareOneRowOfTicketsEachAnsweredOnce) {
    BareStore store;
    std::string error;
    ASSERT_TRUE(store.start([] {}, error));
    std::vector<EventPtr> events(3, std::make_shared<EventRecord>());
    EXPECT_EQ(store.submit(events), 1u);
    EXPECT_EQ(store.writes_pending(), 3u);
    EXPECT_EQ(store.query_for(7, {}), 4u);
    EXPECT_EQ(store.count({}), 5u);
    EXPECT_EQ(store.negentropy_keys(Filter{}, 10), 6u);
    EXPECT_EQ(store.reader_wakes, 3);
    store.answer_all();
    std::vector<StoreCompletion> done = store.take();
    EXPECT_EQ(tickets(done), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(done[5].kind, StoreCompletion::Kind::Keys);
    EXPECT_EQ(store.writes_pending(), 0u);
    EXPECT_TRUE(store.take().empty());
    store.wait(); // nothing outstanding: returns at once
}

// One wake serves every completion pushed before the service thread takes: a take() that did
// not clear the wake owed would leave every later completion unannounced.
TEST(StoreCore, TheServiceIsWokenOnceUntilItTakes) {
    BareStore store;
    std::atomic<int> wakes{0};
    std::string error;
    ASSERT_TRUE(store.start([&] { wakes++; }, error));
    for (int round = 1; round <= 3; round++) {
        store.query({});
        store.answer_all();
        store.count({});
        store.answer_all();
        EXPECT_EQ(wakes.load(), round);
        EXPECT_EQ(store.take().size(), 2u);
    }
}

TEST(StoreCore, AThreadThatThrowsFailsTheStoreWakesTheServiceAndEndsWaits) {
    BareStore store;
    std::atomic<int> wakes{0};
    std::string error;
    ASSERT_TRUE(store.start([&] { wakes++; }, error));
    store.query({}); // outstanding, never answered
    std::thread waiter([&] { store.wait(); });
    CapturedStdout captured;
    store.run_guarded([] { throw std::runtime_error("disk on fire"); });
    EXPECT_NE(captured.take().find("Store test thread stopped: disk on fire"), std::string::npos);
    waiter.join();
    EXPECT_TRUE(store.failed());
    EXPECT_FALSE(store.writable());
    EXPECT_EQ(wakes.load(), 1);
    store.run_guarded([] {}); // a body that returns fails nothing more
    EXPECT_EQ(wakes.load(), 1);
}

TEST(StoreCore, AReadCutShortIsFailedUnlessItIsAnEventsAnswer) {
    using Kind = StoreCompletion::Kind;
    struct Case {
        Kind kind;
        bool abandoned, truncated;
        bool failed, still_truncated, shape;
    } cases[] = {
        {Kind::Events, false, false, false, false, false},
        {Kind::Events, false, true, false, true, true}, // the answer of a smaller request
        {Kind::Count, false, true, true, true, true},
        {Kind::Keys, false, true, true, true, true},
        {Kind::Events, true, true, true, false, false}, // abandoned: no answer at all
        {Kind::Count, true, false, true, false, false},
    };
    Filter filter;
    filter.kinds = {1};
    for (const Case &t : cases) {
        StoreCompletion c;
        c.kind = t.kind;
        c.truncated = t.truncated;
        settle_cut_read(c, t.abandoned, {filter});
        SCOPED_TRACE(std::to_string(static_cast<int>(t.kind)) + (t.abandoned ? " abandoned" : "") +
                     (t.truncated ? " truncated" : ""));
        EXPECT_EQ(c.failed, t.failed);
        EXPECT_EQ(c.truncated, t.still_truncated);
        EXPECT_EQ(!c.shape.empty(), t.shape);
    }
}

// Only a committed row can be in a reader's snapshot, and a held row stays out of answers until
// it is let go with its verdict.
TEST(HeldRows, LeavesHeldRowsOutUntilReleasedAndOffersOnlyCommittedOnesToSnapshots) {
    auto event = [](const char *id) {
        auto e = std::make_shared<EventRecord>();
        e->id = id;
        return e;
    };
    HeldRows<std::string> held;
    held.hold("a", event("a"));
    held.hold("b", event("b"));
    held.committed("a");
    std::vector<EventPtr> in_snapshot = held.committed_events();
    ASSERT_EQ(in_snapshot.size(), 1u);
    EXPECT_EQ(in_snapshot[0]->id, "a");

    auto answer = [&] {
        std::vector<EventPtr> found = {event("a"), event("c"), event("b")}, out;
        take_unheld(held, found, out, [](const EventPtr &e) -> const std::string & { return e->id; },
                    [](EventPtr &e) -> EventPtr & { return e; });
        std::string ids;
        for (const EventPtr &e : out) ids += e->id;
        return ids;
    };
    EXPECT_EQ(answer(), "c");
    held.release("a");
    EXPECT_EQ(answer(), "ac");
    held.release("b");
    EXPECT_TRUE(held.empty());
    EXPECT_EQ(answer(), "acb");
}

} // namespace
