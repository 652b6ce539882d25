#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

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
        ::testing::internal::CaptureStdout();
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
        ::testing::internal::GetCapturedStdout();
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
