#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <thread>
#include <ctime>
#include <vector>

#include "app/config.h"
#include "authorization_cases.h"
#include "membership_cases.h"
#include "captured_stdout.h"
#include "relay/moderation_lists.h"
#include "store/sqlite/sqlite_store.h"
#include "test_db.h"

namespace {

EventPtr note(char id, int64_t created_at = 1700000000) {
    auto event = std::make_shared<EventRecord>();
    event->id = std::string(64, id);
    event->pubkey = std::string(64, 'b');
    event->sig = std::string(128, 'c');
    event->created_at = created_at;
    event->kind = 1;
    fill_event_facts(*event);
    return event;
}

// A store on a fresh database file; wait_for collects completions until a ticket is answered.
class SqliteStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("pellmire-store-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        options.path = (dir / "relay.db").string();
        sqlite3 *setup = nullptr;
        ASSERT_EQ(sqlite3_open(options.path.c_str(), &setup), SQLITE_OK);
        ASSERT_TRUE(apply_schema(setup));
        sqlite3_close(setup);
    }
    void start() {
        std::string error;
        store = open_sqlite_store(options, error);
        ASSERT_TRUE(store) << error;
        ASSERT_TRUE(store->start({}, error)) << error;
    }
    void TearDown() override {
        if (store) store->stop();
        store.reset();
        std::filesystem::remove_all(dir);
    }
    StoreCompletion wait_for(uint64_t ticket) {
        for (;;) {
            for (StoreCompletion &c : got)
                if (c.ticket == ticket) return c;
            store->wait();
            for (StoreCompletion &c : store->take()) got.push_back(std::move(c));
        }
    }
    std::vector<std::string> stored_ids() {
        StoreCompletion c = wait_for(store->query({Filter{}}));
        std::vector<std::string> ids;
        for (const EventPtr &e : c.events) ids.push_back(e->id);
        return ids;
    }

    std::filesystem::path dir;
    SqliteStoreOptions options;
    std::unique_ptr<EventStore> store;
    std::vector<StoreCompletion> got;
};

} // namespace

TEST_F(SqliteStoreTest, VerdictsComeInOrderAndAnswersSeeWhatWasAnswered) {
    start();
    uint64_t first = store->submit({note('1'), note('2', 1700000001), note('1')});
    for (uint64_t t = first; t < first + 3; t++) EXPECT_TRUE(wait_for(t).verdict.accepted);
    EXPECT_TRUE(wait_for(first).verdict.stored_new);
    EXPECT_FALSE(wait_for(first + 2).verdict.stored_new); // the repeat was stored before
    EXPECT_EQ(stored_ids(), (std::vector<std::string>{std::string(64, '2'), std::string(64, '1')}));
    StoreCompletion counted = wait_for(store->count({Filter{}}));
    EXPECT_EQ(counted.count, 2);
    StoreStats stats;
    std::string error;
    ASSERT_TRUE(store->stats(stats, error)) << error;
    EXPECT_EQ(stats.events, 2);
}

// After a failed sync no later sync can be trusted: the events of that batch are refused and
// stay out of every answer, though their rows committed, and every write after is refused.
TEST_F(SqliteStoreTest, AFailedSyncRefusesItsEventsAndEveryWriteAfter) {
    auto fail_next = std::make_shared<std::atomic<bool>>(true);
    options.sync_log = [fail_next](int fd) { return fail_next->exchange(false) ? -1 : fdatasync(fd); };
    start();
    StoreCompletion lost = wait_for(store->submit({note('1')}));
    EXPECT_FALSE(lost.verdict.accepted);
    EXPECT_FALSE(store->writable());
    EXPECT_TRUE(stored_ids().empty());
    EXPECT_EQ(wait_for(store->count({Filter{}})).count, 0);
    StoreCompletion later = wait_for(store->submit({note('2')}));
    EXPECT_FALSE(later.verdict.accepted);
    EXPECT_EQ(later.verdict.reason.rfind("error: ", 0), 0u);
    EXPECT_TRUE(stored_ids().empty());
}

TEST_F(SqliteStoreTest, ADatabaseOfThePreviousSchemaIsRefusedWithTheUpgradeCommand) {
    std::filesystem::remove(options.path);
    std::ifstream in(std::string(TEST_DATA_DIR) + "/unit/fixtures/schema-v1.sql");
    std::stringstream previous;
    previous << in.rdbuf();
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(options.path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, previous.str().c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
    std::string error;
    EXPECT_FALSE(open_sqlite_store(options, error));
    EXPECT_NE(error.find("pellmire-admin upgrade"), std::string::npos) << error;
}

// A read past its time budget answers the exact answer of a smaller request: the filters read
// whole, then a newest-first prefix of the one it was cut in, and nothing of those after; never
// rows out of order or rows from a filter it had not finished the ones before. A count past it
// has nothing worth sending.
TEST_F(SqliteStoreTest, AReadPastItsBudgetAnswersAPrefixOfItsFiltersAndACountFails) {
    options.sync = false;
    options.query_budget = std::chrono::milliseconds(1);
    start();
    constexpr int kEvents = 3000;
    std::vector<EventPtr> events;
    for (int j = 0; j < kEvents; j++) {
        auto event = std::make_shared<EventRecord>();
        char id[65];
        std::snprintf(id, sizeof id, "%064x", j);
        event->id = id;
        event->pubkey = std::string(64, 'b');
        event->sig = std::string(128, 'c');
        event->created_at = 1700000000 + j / 3; // ties, ordered by id
        event->kind = 1;
        fill_event_facts(*event);
        events.push_back(std::move(event));
    }
    const uint64_t first = store->submit(std::move(events));
    ASSERT_TRUE(wait_for(first + kEvents - 1).verdict.accepted);
    // Overlapping windows on the kind index, whose rows come in their final order as they are read,
    // so that wherever the budget cuts, some filter is likely cut part-way.
    std::vector<Filter> filters(100);
    for (size_t i = 0; i < filters.size(); i++) {
        filters[i].kinds = {1};
        filters[i].has_since = filters[i].has_until = true;
        filters[i].since = 1700000000 + static_cast<int64_t>(i) * 5;
        filters[i].until = filters[i].since + 500;
        filters[i].limit = 5000;
    }
    StoreCompletion cut = wait_for(store->query(filters));
    ASSERT_FALSE(cut.failed);
    ASSERT_TRUE(cut.truncated) << "the query should run past 1 ms";
    EXPECT_EQ(cut.shape, "100 filters: kinds, since, until");
    StoreCompletion counted = wait_for(store->count(filters));
    EXPECT_TRUE(counted.failed);
    EXPECT_TRUE(counted.truncated);

    // The same store without a budget gives each filter's whole answer.
    store->stop();
    store.reset();
    got.clear();
    options.query_budget = std::chrono::milliseconds(0);
    start();
    StoreCompletion whole = wait_for(store->query(filters));
    ASSERT_FALSE(whole.truncated);
    EXPECT_EQ(wait_for(store->count(filters)).count, static_cast<int64_t>(whole.events.size()));

    auto before = [](const EventPtr &a, const EventPtr &b) {
        return a->created_at != b->created_at ? a->created_at > b->created_at : a->id < b->id;
    };
    EXPECT_TRUE(std::is_sorted(cut.events.begin(), cut.events.end(), before) &&
                std::adjacent_find(cut.events.begin(), cut.events.end(),
                                   [](const EventPtr &a, const EventPtr &b) { return a->id == b->id; }) ==
                    cut.events.end());
    std::set<std::string> sent;
    for (const EventPtr &e : cut.events) sent.insert(e->id);
    ASSERT_LT(sent.size(), whole.events.size());
    // The first filter not sent whole is the one it was cut in: what it sent beyond the filters
    // before is a newest-first prefix of that filter's answer.
    std::set<std::string> covered;
    size_t cut_in = 0;
    std::vector<EventPtr> answer;
    for (; cut_in < filters.size(); cut_in++) {
        answer = wait_for(store->query({filters[cut_in]})).events;
        if (!std::all_of(answer.begin(), answer.end(), [&](const EventPtr &e) { return sent.contains(e->id); })) break;
        for (const EventPtr &e : answer) covered.insert(e->id);
    }
    ASSERT_LT(cut_in, filters.size());
    size_t prefix = 0;
    while (prefix < answer.size() && sent.contains(answer[prefix]->id)) prefix++;
    for (size_t k = 0; k < prefix; k++) covered.insert(answer[k]->id);
    EXPECT_EQ(sent, covered) << "cut in filter " << cut_in << " after " << prefix << " of its rows";
}

TEST_F(SqliteStoreTest, LargeKeySetsAreReadOnceUntilACommitOrAnExpiryChangesThem) {
    options.sync = false;
    options.readers = 1; // a kept set answers on the connection that read it
    start();
    constexpr int kEvents = 10000; // the size from which a set is kept
    std::vector<EventPtr> events;
    for (int j = 0; j < kEvents; j++) {
        auto event = std::make_shared<EventRecord>();
        char id[65];
        std::snprintf(id, sizeof id, "%064x", kEvents - j); // ids against the time order
        event->id = id;
        event->pubkey = std::string(64, 'b');
        event->sig = std::string(128, 'c');
        event->created_at = 1700000000 + j / 4;
        event->kind = 1;
        fill_event_facts(*event);
        events.push_back(std::move(event));
    }
    const uint64_t first = store->submit(std::move(events));
    ASSERT_TRUE(wait_for(first + kEvents - 1).verdict.accepted);
    // The expiring event is stored only now, however long the others took (under sanitizers,
    // seconds), so that it cannot expire before the reads below that it must still be part of.
    auto expiring = std::make_shared<EventRecord>();
    expiring->id = std::string(64, 'e');
    expiring->pubkey = std::string(64, 'b');
    expiring->sig = std::string(128, 'c');
    expiring->created_at = 1700000000;
    expiring->kind = 1;
    const int64_t expiration = std::time(nullptr) + 5;
    expiring->tags = {{"expiration", std::to_string(expiration)}};
    fill_event_facts(*expiring);
    ASSERT_TRUE(wait_for(store->submit({expiring})).verdict.accepted);

    StoreCompletion a = wait_for(store->negentropy_keys(Filter{}, 1000000));
    ASSERT_TRUE(a.keys);
    ASSERT_EQ(a.keys->size(), static_cast<size_t>(kEvents + 1));
    EXPECT_TRUE(std::is_sorted(a.keys->begin(), a.keys->end(), [](const EventKey &x, const EventKey &y) {
        return x.created_at != y.created_at ? x.created_at < y.created_at : x.id < y.id;
    }));
    EXPECT_EQ(wait_for(store->negentropy_keys(Filter{}, 1000000)).keys, a.keys) << "read again";
    // Another filter, or another cap, is another set.
    Filter later;
    later.has_since = true;
    later.since = 1700000010;
    EXPECT_EQ(wait_for(store->negentropy_keys(later, 1000000)).keys->size(), static_cast<size_t>(kEvents - 40));
    EXPECT_EQ(wait_for(store->negentropy_keys(Filter{}, 5)).keys->size(), 6u);

    StoreCompletion b = wait_for(store->negentropy_keys(Filter{}, 1000000));
    ASSERT_TRUE(wait_for(store->submit({note('f', 1800000000)})).verdict.accepted);
    StoreCompletion c = wait_for(store->negentropy_keys(Filter{}, 1000000));
    ASSERT_NE(c.keys, b.keys);
    EXPECT_EQ(c.keys->size(), static_cast<size_t>(kEvents + 2));
    EXPECT_EQ(c.keys->back().created_at, 1800000000);
    // Once the expiring event has expired, the kept set no longer answers.
    EXPECT_EQ(wait_for(store->negentropy_keys(Filter{}, 1000000)).keys, c.keys);
    while (std::time(nullptr) <= expiration) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(wait_for(store->negentropy_keys(Filter{}, 1000000)).keys->size(), static_cast<size_t>(kEvents + 1));
}

namespace {

EventPtr event_of(const std::string &id, const std::string &pubkey, int64_t kind, int64_t created_at,
                  std::vector<std::vector<std::string>> tags = {}) {
    auto event = std::make_shared<EventRecord>();
    event->id = id;
    event->pubkey = pubkey;
    event->sig = std::string(128, 'c');
    event->created_at = created_at;
    event->kind = kind;
    event->tags = std::move(tags);
    fill_event_facts(*event);
    return event;
}

std::string numbered(char prefix, size_t n) {
    std::string text = std::to_string(n);
    return std::string(1, prefix) + std::string(63 - text.size(), '0') + text;
}

} // namespace

// A kept set answers only readers who see the same events: the author of a private event and a
// stranger, asking the same filter in either order, each get their own answer. And a set cut
// short by the read budget is never kept as if it were whole.
TEST_F(SqliteStoreTest, AKeptKeySetAnswersOnlyTheReadersItWasReadFor) {
    options.sync = false;
    options.readers = 1; // a kept set answers on the connection that read it
    start();
    constexpr int kEvents = 10000; // the size from which a set is kept
    std::vector<EventPtr> events;
    for (int j = 0; j < kEvents; j++) events.push_back(event_of(numbered('0', j + 1), std::string(64, 'b'), 1, 1700000000 + j));
    const std::string author(64, 'a');
    events.push_back(event_of(std::string(64, 'd'), author, 4, 1700000000, {{"p", std::string(64, '9')}}));
    const uint64_t first = store->submit(std::move(events));
    ASSERT_TRUE(wait_for(first + kEvents).verdict.accepted);

    auto filter_for = [](std::vector<std::string> readers) {
        Filter filter;
        filter.kinds = {1, 4};
        filter.access = std::make_shared<const ReadAccess>(ReadAccess{{4}, std::move(readers)});
        return filter;
    };
    auto holds_dm = [](const StoreCompletion &c) {
        return std::any_of(c.keys->begin(), c.keys->end(), [](const EventKey &k) {
            return std::all_of(k.id.begin(), k.id.end(), [](unsigned char b) { return b == 0xdd; });
        });
    };
    struct Order {
        const char *name;
        bool author_first;
    };
    for (const Order &order : {Order{"author first", true}, Order{"stranger first", false}}) {
        SCOPED_TRACE(order.name);
        // A commit in between makes each order start without a kept set.
        ASSERT_TRUE(wait_for(store->submit({note(order.author_first ? 'x' : 'y', 1600000000)})).verdict.accepted);
        std::vector<std::vector<std::string>> readers = {{author}, {}};
        if (!order.author_first) std::swap(readers[0], readers[1]);
        for (const std::vector<std::string> &who : readers) {
            StoreCompletion c = wait_for(store->negentropy_keys(filter_for(who), 1000000));
            ASSERT_TRUE(c.keys && !c.failed);
            EXPECT_EQ(holds_dm(c), !who.empty()) << (who.empty() ? "the stranger" : "the author");
        }
    }

    store->stop();
    store.reset();
    got.clear();
    options.keys_budget = std::chrono::milliseconds(1);
    start();
    StoreCompletion cut = wait_for(store->negentropy_keys(filter_for({}), 1000000));
    if (!cut.truncated) GTEST_SKIP() << "the read ran within 1 ms";
    EXPECT_TRUE(cut.failed);
    StoreCompletion again = wait_for(store->negentropy_keys(filter_for({}), 1000000));
    EXPECT_TRUE(again.failed) << "a cut set was served as whole";
}

// A count made while a batch waits for its sync leaves out what the batch stored, and only that: an
// event that a later one of the same batch replaced is held with it, but was never counted.
TEST_F(SqliteStoreTest, ACountBesideAnUnsyncedBatchTakesOffOnlyWhatItCounted) {
    struct Gate {
        std::atomic<bool> entered{false}, open{false};
    };
    auto gate = std::make_shared<Gate>();
    options.sync_log = [gate](int fd) {
        gate->entered = true;
        while (!gate->open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return fdatasync(fd);
    };
    start();
    const std::string author(64, 'a');
    const uint64_t first = store->submit({event_of(std::string(64, '1'), author, 30023, 1700000000, {{"d", "post"}}),
                                          event_of(std::string(64, '2'), author, 30023, 1700000001, {{"d", "post"}})});
    while (!gate->entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Filter by_author;
    by_author.authors = {author};
    StoreCompletion before = wait_for(store->count({by_author}));
    gate->open = true;
    ASSERT_TRUE(wait_for(first + 1).verdict.accepted);
    EXPECT_FALSE(before.failed);
    EXPECT_EQ(before.count, 0) << "neither version was answered yet";
    EXPECT_EQ(wait_for(store->count({by_author})).count, 1) << "the later version replaced the first";
}

// A request to vanish of an author with many events: it is kept, writes of others are answered
// while the author's events go in steps, and nothing it took can come back.
TEST_F(SqliteStoreTest, ARequestToVanishDeletesInStepsWhileWritesGoOn) {
    options.sync = false;
    start();
    const std::string author(64, 'a'), other(64, 'b'), friend_(64, 'f');
    constexpr size_t kEvents = 30000;
    constexpr int64_t kAt = 1700000000;
    std::vector<EventPtr> history;
    for (size_t i = 0; i < kEvents; i++) history.push_back(event_of(numbered('1', i), author, 1, kAt - 1 - int64_t(i % 1000)));
    const uint64_t first = store->submit(history);
    const EventPtr wrap_to = event_of(numbered('2', 0), friend_, 1059, kAt - 5, {{"p", author}});
    const EventPtr wrap_other = event_of(numbered('2', 1), friend_, 1059, kAt - 5, {{"p", other}});
    const EventPtr kept = event_of(numbered('3', 0), other, 1, kAt - 5);
    const EventPtr newer = event_of(numbered('1', kEvents), author, 1, kAt + 10);
    const uint64_t more = store->submit({wrap_to, wrap_other, kept});
    for (uint64_t t = first; t < more + 3; t++) ASSERT_TRUE(wait_for(t).verdict.accepted);

    const EventPtr request = event_of(numbered('4', 0), author, 62, kAt, {{"relay", "ALL_RELAYS"}});
    CapturedStdout captured; // the writer's line of the deletion, checked after the stop
    ASSERT_TRUE(wait_for(store->submit({request})).verdict.stored_new);
    // Writes of others are answered while it runs, and what it took is refused from its verdict on.
    for (int i = 0; i < 20; i++)
        EXPECT_TRUE(wait_for(store->submit({event_of(numbered('5', i), other, 1, kAt + i)})).verdict.accepted);
    for (const EventPtr &again : {history[7], wrap_to, event_of(numbered('6', 0), friend_, 1059, kAt - 1, {{"p", author}})})
        EXPECT_EQ(wait_for(store->submit({again})).verdict.reason, "blocked: its author asked to vanish") << again->id;

    Filter by_author;
    by_author.authors = {author};
    while (wait_for(store->count({by_author})).count > 1) store->wait();
    EXPECT_TRUE(wait_for(store->submit({newer})).verdict.accepted);
    EXPECT_TRUE(wait_for(store->submit({request})).verdict.accepted); // the kept request, sent again
    std::vector<std::string> left;
    for (const EventPtr &e : wait_for(store->query({by_author})).events) left.push_back(e->id);
    EXPECT_EQ(left, (std::vector<std::string>{newer->id, request->id}));
    Filter wraps;
    wraps.kinds = {1059};
    ASSERT_EQ(wait_for(store->query({wraps})).events.size(), 1u);
    EXPECT_EQ(wait_for(store->query({wraps})).events[0]->id, wrap_other->id);
    store->stop();
    const std::string log = captured.take();
    const std::string line = "Deleted " + std::to_string(kEvents + 1) + " events of pubkeys that asked to vanish, in ";
    const size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_GT(std::stoi(log.substr(at + line.size())), 1); // steps, not one long transaction
}

// The writer skips the vanish lookups while no request is recorded: a request of its own batch
// counts from its row on, and one that another process recorded from the next batch on.
TEST_F(SqliteStoreTest, ARequestToVanishRefusesInItsOwnBatchAndOneRecordedElsewhereInTheNext) {
    start();
    const std::string author(64, 'a'), other(64, 'b'), friend_(64, 'f'), elsewhere(64, 'c');
    constexpr int64_t kAt = 1700000000;
    // A batch while none is recorded, then one recorded by another process.
    ASSERT_TRUE(wait_for(store->submit({event_of(numbered('1', 0), other, 1, kAt)})).verdict.accepted);
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(options.path.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    const std::string sql = "INSERT INTO vanished VALUES ('" + elsewhere + "', " + std::to_string(kAt) + ", '" +
                            std::string(64, '9') + "', 0)";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
    EXPECT_EQ(wait_for(store->submit({event_of(numbered('1', 1), elsewhere, 1, kAt - 1)})).verdict.reason,
              "blocked: its author asked to vanish");

    // Again on a fresh file: a request, and what it takes in the same batch.
    store->stop();
    store.reset();
    got.clear();
    options.path = (dir / "second.db").string();
    ASSERT_EQ(sqlite3_open(options.path.c_str(), &db), SQLITE_OK);
    ASSERT_TRUE(apply_schema(db));
    sqlite3_close(db);
    start();
    const uint64_t first = store->submit({event_of(numbered('1', 2), other, 1, kAt),
                                          event_of(numbered('4', 0), author, 62, kAt, {{"relay", "ALL_RELAYS"}}),
                                          event_of(numbered('1', 3), author, 1, kAt - 1),
                                          event_of(numbered('2', 0), friend_, 1059, kAt - 1, {{"p", author}}),
                                          event_of(numbered('1', 4), other, 1, kAt - 1)});
    const std::vector<std::string> expected = {"", "", "blocked: its author asked to vanish",
                                               "blocked: its author asked to vanish", ""};
    for (uint64_t t = first; t < first + expected.size(); t++)
        EXPECT_EQ(wait_for(t).verdict.reason, expected[t - first]) << t - first;
}

// The writer skips the lookups of an event's id and address among deletion targets while none is
// stored: a request of its own batch counts from its row on, and one that another process
// stored from the next batch on.
TEST_F(SqliteStoreTest, ADeletionRequestRefusesInItsOwnBatchAndOneStoredElsewhereInTheNext) {
    start();
    const std::string author(64, 'a'), other(64, 'b');
    constexpr int64_t kAt = 1700000000;
    ASSERT_TRUE(wait_for(store->submit({event_of(numbered('1', 0), other, 1, kAt)})).verdict.accepted);
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(options.path.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    const std::string sql = "INSERT INTO deletion VALUES ('" + numbered('1', 1) + "', '" + other + "', " +
                            std::to_string(kAt) + ", '" + numbered('5', 9) + "')";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
    EXPECT_EQ(wait_for(store->submit({event_of(numbered('1', 1), other, 1, kAt - 1)})).verdict.reason,
              "blocked: deleted by its author");

    // Again on a fresh file: a request, and what it names by id and by address in the same batch.
    store->stop();
    store.reset();
    got.clear();
    options.path = (dir / "second.db").string();
    ASSERT_EQ(sqlite3_open(options.path.c_str(), &db), SQLITE_OK);
    ASSERT_TRUE(apply_schema(db));
    sqlite3_close(db);
    start();
    const uint64_t first =
        store->submit({event_of(numbered('1', 2), other, 1, kAt),
                       event_of(numbered('5', 0), author, 5, kAt,
                                {{"e", numbered('1', 3)}, {"a", "30023:" + author + ":post"}, {"a", "10002:" + author + ":"}}),
                       event_of(numbered('1', 3), author, 1, kAt - 1),
                       event_of(numbered('3', 0), author, 30023, kAt - 1, {{"d", "post"}}),
                       event_of(numbered('3', 1), author, 10002, kAt - 1),
                       event_of(numbered('3', 2), author, 30023, kAt + 1, {{"d", "post"}}),
                       event_of(numbered('1', 4), other, 1, kAt - 1)});
    const std::vector<std::string> expected = {"", "", "blocked: deleted by its author", "blocked: deleted by its author",
                                               "blocked: deleted by its author", "", ""};
    for (uint64_t t = first; t < first + expected.size(); t++)
        EXPECT_EQ(wait_for(t).verdict.reason, expected[t - first]) << t - first;
}

// Export, while the writer has yet to delete what a request to vanish took, leaves it out.
TEST_F(SqliteStoreTest, AScanLeavesOutWhatARequestToVanishTookBeforeItIsDeleted) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(options.path.c_str(), &db), SQLITE_OK);
    const std::string author(64, 'a'), request(64, '4');
    const std::string sql =
        "INSERT INTO event (id, pubkey, created_at, kind, content, sig, json) VALUES "
        "('" + std::string(64, '1') + "', '" + author + "', 10, 1, '', '', NULL), "
        "('" + request + "', '" + author + "', 20, 62, '', '', NULL), "
        "('" + std::string(64, '5') + "', '" + author + "', 30, 1, '', '', NULL), "
        "('" + std::string(64, '2') + "', '" + std::string(64, 'f') + "', 10, 1059, '', '', NULL), "
        "('" + std::string(64, '3') + "', '" + std::string(64, 'f') + "', 10, 1, '', '', NULL);"
        "INSERT INTO tag SELECT key << 20, 'p', '" + author + "', NULL FROM event WHERE id IN ('" +
        std::string(64, '2') + "', '" + std::string(64, '3') + "');"
        "INSERT INTO vanished VALUES ('" + author + "', 20, '" + request + "', 1);";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
    std::string error;
    store = open_sqlite_store(options, error); // not started: the writer deletes nothing
    ASSERT_TRUE(store) << error;
    std::vector<std::string> ids;
    ASSERT_TRUE(store->scan({}, [&](const EventRecord &e) { ids.push_back(e.id); return true; }, error)) << error;
    EXPECT_EQ(ids, (std::vector<std::string>{std::string(64, '3'), request, std::string(64, '5')}));
}

TEST_F(SqliteStoreTest, ABanRefusesTheAuthorAndDeletesWhatIsStored) {
    start();
    ASSERT_TRUE(wait_for(store->submit({note('1')})).verdict.accepted);
    const int64_t before = store->moderation_version();
    std::string error;
    ASSERT_TRUE(store->change_moderation(ModerationList::BannedPubkey, std::string(64, 'B'), true, "spam", error)) << error;
    EXPECT_GT(store->moderation_version(), before);
    // The writer deletes the stored events of the banned author on its own, and refuses new ones.
    for (int i = 0; i < 200 && !stored_ids().empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(stored_ids().empty());
    EXPECT_EQ(wait_for(store->submit({note('2')})).verdict.reason, "blocked: pubkey is blocked");
    ModerationState state;
    ASSERT_TRUE(store->read_moderation(state, error)) << error;
    EXPECT_EQ(state.list(ModerationList::BannedPubkey), (std::vector<ModerationEntry>{{std::string(64, 'b'), "spam"}}));
    EXPECT_FALSE(store->change_moderation(ModerationList::BlockedIp, "10.0.0.0/33", true, "", error));
}

// The writer reads the bans once per batch: one another process writes or lifts between batches
// holds from the next one on.
TEST_F(SqliteStoreTest, ABanOfAnotherProcessHoldsFromTheNextBatch) {
    start();
    ASSERT_TRUE(wait_for(store->submit({note('1')})).verdict.accepted);
    auto other_process = [&](const std::string &sql) {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(options.path.c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 5000);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    };
    const std::string author(64, 'b'), banned_id(64, '3');
    other_process("INSERT INTO moderation (list, value, created_at) VALUES ('banned_pubkey', '" + author + "', 1)");
    EXPECT_EQ(wait_for(store->submit({note('2')})).verdict.reason, "blocked: pubkey is blocked");
    other_process("UPDATE moderation SET list = 'banned_event', value = '" + banned_id + "'");
    EXPECT_EQ(wait_for(store->submit({note('3')})).verdict.reason, "blocked: event is banned");
    EXPECT_TRUE(wait_for(store->submit({note('4')})).verdict.accepted);
    other_process("DELETE FROM moderation");
    EXPECT_TRUE(wait_for(store->submit({note('3')})).verdict.accepted);
}

// One writer per file: the store stands for both processes.
TEST_F(SqliteStoreTest, MembersRolesAndInvitesAreKeptAndEachUseOfACodeIsTakenOnce) {
    start();
    expect_membership_kept(*store, *store);
}

// One writer per file (log_write_vfs.h): the store stands for both processes here, and a store
// opened again for the restart.
TEST_F(SqliteStoreTest, AnAuthorizationIsObeyedOnceAndAfterARestart) {
    start();
    expect_authorizations_obeyed_once(*store, *store);
    std::string error;
    store->stop();
    store.reset();
    start();
    bool fresh = true;
    ASSERT_TRUE(store->record_authorization(std::string(64, 'b'), 1001, 0, fresh, error)) << error;
    EXPECT_FALSE(fresh);
}

TEST_F(SqliteStoreTest, TheDatabaseListsJoinTheConfiguredPolicy) {
    start();
    const WritePolicy saved = g_policy;
    const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), d(64, 'd'), id(64, 'e');
    std::string error;
    auto change = [&](ModerationList list, const std::string &value, bool add) {
        ASSERT_TRUE(store->change_moderation(list, value, add, "", error)) << error;
        refresh_moderation(*store);
    };
    g_policy = {};
    g_policy.pubkey_block = {a};
    g_policy.pubkey_allow = {c};
    g_policy.kind_allow = {1};
    change(ModerationList::BannedPubkey, a, true);
    change(ModerationList::BannedPubkey, a, false); // the configuration's block stays
    change(ModerationList::BannedPubkey, c, true);  // a ban wins over the configured allow
    change(ModerationList::AllowedPubkey, b, true);
    change(ModerationList::AllowedKind, "7", true);
    change(ModerationList::BannedEvent, id, true);
    struct Case {
        std::string pubkey;
        int64_t kind;
        std::string id;
        std::string refusal;
    };
    for (const Case &t : std::vector<Case>{
             {a, 1, "", "blocked: pubkey not allowed"},
             {b, 1, "", ""},
             {b, 7, "", ""},
             {b, 2, "", "blocked: kind not allowed"},
             {c, 1, "", "blocked: pubkey is blocked"},
             {d, 1, "", "blocked: pubkey not allowed"},
             {b, 1, id, "blocked: event is banned"},
         }) {
        SCOPED_TRACE(t.pubkey.substr(0, 1) + " kind " + std::to_string(t.kind));
        EXPECT_EQ(publish_refusal(t.pubkey, t.kind, t.id), t.refusal);
    }
    // A record answered from its stored text carries no author: the text names it.
    EventRecord from_text;
    from_text.id = d;
    for (const auto &[author, withheld] : std::vector<std::pair<std::string, bool>>{{c, true}, {b, false}}) {
        from_text.text = "{\"id\":\"" + d + "\",\"pubkey\":\"" + author + "\",\"created_at\":1}";
        EXPECT_EQ(event_withheld(from_text), withheld) << author;
    }
    from_text.id = id;
    EXPECT_TRUE(event_withheld(from_text));
    EXPECT_TRUE(pubkey_banned(a));
    change(ModerationList::BlockedIp, "192.0.2.7/24", true);
    EXPECT_TRUE(address_blocked("192.0.2.200"));
    EXPECT_TRUE(address_blocked("::ffff:192.0.2.1"));
    EXPECT_FALSE(address_blocked("192.0.3.1"));
    g_policy = saved;
    for (size_t i = 0; i < kModerationLists; i++) {
        ModerationState state;
        ASSERT_TRUE(store->read_moderation(state, error));
        for (const ModerationEntry &e : state.lists[i]) change(static_cast<ModerationList>(i), e.value, false);
    }
    EXPECT_EQ(publish_refusal(d, 2, id), "");
}

namespace {

// Every row the store keeps of events, one line each, sorted: the event, tag, expiration and
// deletion rows, and the search rows by the id of their event (or as orphans, by rowid).
std::vector<std::string> event_rows(const std::string &path) {
    sqlite3 *db = nullptr;
    std::vector<std::string> rows;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return {"cannot open"};
    }
    for (const char *sql :
         {"SELECT 'event ' || id FROM event", "SELECT 'tag ' || coalesce(event.id, 'orphan ' || (tag.key >> 20)) || ' ' || name || ' ' || value "
          "FROM tag LEFT JOIN event ON event.key = tag.key >> 20",
          "SELECT 'expiration ' || id FROM expiration", "SELECT 'deletion ' || target || ' by ' || id FROM deletion",
          "SELECT 'search ' || event.id || ' ' || words FROM event_search JOIN event ON event.rowid = event_search.rowid",
          "SELECT 'orphan search ' || rowid FROM event_search WHERE rowid NOT IN (SELECT rowid FROM event)"}) {
        sqlite3_exec(
            db, sql,
            [](void *out, int, char **values, char **) {
                static_cast<std::vector<std::string> *>(out)->push_back(values[0] ? values[0] : "NULL");
                return 0;
            },
            &rows, nullptr);
    }
    sqlite3_close(db);
    std::sort(rows.begin(), rows.end());
    return rows;
}

size_t occurrences(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

} // namespace

// A batch is stored without a savepoint per event; once an event fails part-way (a tag row
// refused, or a replaced version that cannot be deleted) the batch is stored again event by event.
// Either way each event gets the verdict and leaves the rows it would alone, and each line is
// logged once: the same batch with either failing event, both or neither stores the same rows.
TEST_F(SqliteStoreTest, AnEventThatFailsPartWayLeavesTheRestOfItsBatchAsAloneWithoutIt) {
    const std::string author(64, 'a'), banned(64, 'f');
    auto saying = [](EventPtr event, const std::string &content) {
        auto copy = std::make_shared<EventRecord>(*event);
        copy->content = content;
        return EventPtr(copy);
    };
    const EventPtr note_a = saying(event_of(numbered('1', 1), author, 1, 100), "alpha words");
    const EventPtr note_b = saying(event_of(numbered('1', 2), author, 1, 100), "beta");
    const EventPtr poisoned =
        saying(event_of(numbered('2', 0), author, 1, 100, {{"t", "x"}, {"poison", "1"}}), "never indexed");
    auto profile = [&](int n, int64_t at, const std::string &name) {
        return saying(event_of(numbered('3', n), author, 0, at), "{\"name\":\"" + name + "\"}");
    };
    const EventPtr kept_list = event_of(numbered('4', 1), author, 3, 100, {{"keep", "1"}});
    const EventPtr unreplaceable = event_of(numbered('4', 2), author, 3, 200, {{"p", author}});
    const EventPtr deletion = event_of(numbered('5', 0), author, 5, 150, {{"e", note_b->id}});
    const EventPtr expiring = event_of(numbered('6', 0), author, 1, 100, {{"expiration", "4000000000"}});
    struct Case {
        EventPtr event;
        std::string verdict; // "new", "kept" (stored before) or the refusal
        char fails = 0;      // refused only for the failure put in its way: 'p' or 'u'
    };
    const std::vector<Case> cases = {
        {note_a, "new"},
        {note_b, "new"},
        {profile(1, 10, "old"), "new"},
        {kept_list, "new"},
        {unreplaceable, "error: failed to store event", 'u'},
        {profile(2, 20, "newer"), "new"},
        {note_a, "kept"},
        {profile(0, 5, "oldest"), "duplicate: have a newer event"},
        {deletion, "new"},
        {note_b, "blocked: deleted by its author"},
        {poisoned, "error: failed to store event", 'p'},
        {event_of(numbered('7', 0), banned, 1, 100), "blocked: pubkey is blocked"},
        {expiring, "new"},
    };
    options.batch_time = std::chrono::seconds(60); // one batch, however slow the build
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(options.path.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TRIGGER poison BEFORE INSERT ON tag WHEN NEW.name = 'poison' "
                               "BEGIN SELECT RAISE(ABORT, 'poisoned tag'); END;"
                               "CREATE TRIGGER keep BEFORE DELETE ON tag WHEN OLD.name = 'keep' "
                               "BEGIN SELECT RAISE(ABORT, 'kept tag'); END;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    const std::string fresh = dir / "fresh.db";
    std::filesystem::copy_file(options.path, fresh);

    std::vector<std::string> rows_without_failures;
    for (const std::string failing : {"", "p", "u", "pu"}) {
        SCOPED_TRACE("failing: " + failing);
        const bool poison = failing.find('p') != std::string::npos, unreplaced = failing.find('u') != std::string::npos;
        if (store) store->stop();
        store.reset();
        got.clear();
        for (const char *suffix : {"", "-wal", "-shm"}) std::filesystem::remove(options.path + suffix);
        std::filesystem::copy_file(fresh, options.path);
        start();
        std::string error;
        ASSERT_TRUE(store->change_moderation(ModerationList::BannedPubkey, banned, true, "", error)) << error;
        std::vector<EventPtr> batch;
        std::vector<const Case *> sent;
        for (const Case &c : cases)
            if (!c.fails || failing.find(c.fails) != std::string::npos) {
                batch.push_back(c.event);
                sent.push_back(&c);
            }
        CapturedStdout captured;
        const uint64_t first = store->submit(batch);
        size_t stored = 0;
        for (size_t i = 0; i < sent.size(); i++) {
            const StoreVerdict verdict = wait_for(first + i).verdict;
            const std::string got_verdict =
                verdict.accepted ? (verdict.stored_new ? "new" : "kept") : verdict.reason;
            EXPECT_EQ(got_verdict, sent[i]->verdict) << "event " << i;
            stored += verdict.stored_new ? 1 : 0;
        }
        // Answers hold nothing back for ever: what is stored is what they give.
        const std::vector<std::string> answered = stored_ids();
        EXPECT_EQ(std::set<std::string>(answered.begin(), answered.end()).size(), answered.size());
        store->stop();
        const std::string log = captured.take();
        EXPECT_EQ(occurrences(log, "Event refused: "), 3u) << log;
        EXPECT_EQ(occurrences(log, "Event refused: duplicate: have a newer event"), 1u) << log;
        EXPECT_EQ(occurrences(log, "Event already exists in database"), 1u) << log;
        EXPECT_EQ(occurrences(log, "Failed to insert event: "), poison ? 1u : 0u) << log;
        EXPECT_EQ(occurrences(log, "Failed to apply replacement or deletion"), unreplaced ? 1u : 0u) << log;
        // The replacement that could not replace was stored before its rules failed, as alone.
        EXPECT_EQ(occurrences(log, "Event stored in database"), stored + (unreplaced ? 1 : 0)) << log;
        const std::vector<std::string> rows = event_rows(options.path);
        EXPECT_EQ(answered.size(), static_cast<size_t>(std::count_if(rows.begin(), rows.end(), [](const std::string &r) {
                      return r.rfind("event ", 0) == 0;
                  })));
        if (failing.empty()) {
            rows_without_failures = rows;
            continue;
        }
        EXPECT_EQ(rows, rows_without_failures);
    }
    // What the rows hold, for the record: the kept versions and their words, and nothing of the
    // failed events, the replaced profile or the deleted note.
    std::vector<std::string> events, search;
    for (const std::string &row : rows_without_failures) {
        if (row.rfind("event ", 0) == 0) events.push_back(row.substr(6));
        if (row.rfind("search ", 0) == 0) search.push_back(row.substr(7));
    }
    EXPECT_EQ(events, (std::vector<std::string>{note_a->id, numbered('3', 2), kept_list->id, deletion->id, expiring->id}));
    EXPECT_EQ(search, (std::vector<std::string>{note_a->id + " alpha words", numbered('3', 2) + " newer"}));
}

// An event that fills the disk makes SQLite roll the whole transaction back, the events before it
// in the batch with it: those are refused, and the events after it go into the next batch rather
// than being committed one by one outside any batch. Whatever is refused is not kept.
TEST_F(SqliteStoreTest, AFullDiskRefusesWhatItRolledBackAndKeepsNothingRefused) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(options.path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt *stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA page_count", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    const int64_t pages = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    options.writer_sql = "PRAGMA max_page_count=" + std::to_string(pages + 20);
    options.batch_time = std::chrono::seconds(60);
    start();
    const std::string author(64, 'a');
    auto huge = std::make_shared<EventRecord>(*event_of(numbered('2', 0), author, 1, 100));
    huge->content = std::string(400000, 'x');
    const std::vector<EventPtr> batch = {event_of(numbered('1', 0), author, 1, 100), huge,
                                         event_of(numbered('3', 0), author, 1, 100)};
    const uint64_t first = store->submit(batch);
    std::vector<std::string> verdicts, accepted;
    for (size_t i = 0; i < batch.size(); i++) {
        const StoreVerdict verdict = wait_for(first + i).verdict;
        verdicts.push_back(verdict.accepted ? "stored" : verdict.reason);
        if (verdict.accepted) accepted.push_back(batch[i]->id);
    }
    EXPECT_EQ(verdicts, (std::vector<std::string>{"error: failed to store event", "error: failed to store event", "stored"}));
    EXPECT_EQ(stored_ids(), accepted);
    store->stop();
    std::vector<std::string> events;
    for (const std::string &row : event_rows(options.path))
        if (row.rfind("event ", 0) == 0) events.push_back(row.substr(6));
    EXPECT_EQ(events, accepted);
}
