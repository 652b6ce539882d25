/*
 * Tests the event store on a real database file: JSON text goes in through store_event and is
 * checked through the result code, the captured log, the raw tag rows and the event rebuilt by
 * retrieve_event. The fixture creates the schema on a connection of its own, closes it, and only
 * then lets init_database open the file. The open database is global state shared by the tests, so
 * each fixture test closes it again before its directory is deleted, and the last test depends on
 * finding it closed.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/handles.h"
#include "store/sqlite/store.h"
#include "test_db.h"

namespace {

// A database file in a fresh temporary directory, opened through init_database.
class Store : public ::testing::Test {
  protected:
    void SetUp() override { open_with(read_schema()); }
    void TearDown() override {
        close_database();
        std::filesystem::remove_all(dir);
    }

    // Called from SetUp, so a failed ASSERT in here keeps the test body from running on a
    // half-built database.
    void open_with(const std::string &schema) {
        // Process id and test name keep tests that run at the same time in separate directories.
        dir = std::filesystem::temp_directory_path() /
              ("pellmire-store-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same process id may have left, so the schema always
        // meets an empty directory.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        path = (dir / "test.db").string();
        sqlite3 *setup = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &setup), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(setup, schema.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(setup);
        // The path is a fixture member, so this pointer stays valid until after TearDown has
        // closed the database.
        g_database_path = path.c_str();
        ::testing::internal::CaptureStdout();
        ASSERT_EQ(init_database(), 0);
        ::testing::internal::GetCapturedStdout();
    }

    // Stores the event given as JSON text; returns the result and the log it wrote.
    int store(const char *json, std::string *log = nullptr) {
        // Malformed text parses to null, which store_event answers with -1, so a typo in a test's
        // JSON looks like a refused event.
        JsonPtr event(cJSON_Parse(json));
        ::testing::internal::CaptureStdout();
        int result = store_event(event.get());
        // The capture has to be ended even when no log is wanted, because gtest allows only one
        // stdout capture at a time.
        std::string out = ::testing::internal::GetCapturedStdout();
        if (log) *log = out;
        return result;
    }

    // Returns one "name|value|parameters" string per tag row, in insertion order. SQL NULL is
    // spelled out as "NULL", which keeps it apart from an empty string.
    std::vector<std::string> tag_rows(const char *id) {
        std::vector<std::string> rows;
        sqlite3_stmt *raw = nullptr;
        sqlite3_prepare_v2(g_db, "SELECT name, value, parameters FROM tag WHERE id = ? ORDER BY rowid", -1, &raw, nullptr);
        StmtPtr stmt(raw);
        sqlite3_bind_text(raw, 1, id, -1, SQLITE_STATIC);
        while (sqlite3_step(raw) == SQLITE_ROW) {
            auto text = [&](int c) {
                const unsigned char *t = sqlite3_column_text(raw, c);
                return t ? std::string(reinterpret_cast<const char *>(t)) : std::string("NULL");
            };
            rows.push_back(text(0) + "|" + text(1) + "|" + text(2));
        }
        return rows;
    }

    std::filesystem::path dir;
    std::string path;
};

// Nine tag elements that give six rows: [1,"z"], ["n",2] and "notarray" are skipped because a name
// or value is not a string or the element is not an array. The last tag shows that skipping does
// not end the loop.
const char *kEvent = R"({"id":"e1","pubkey":"pk","created_at":1700000000,"kind":1,"content":"hi","sig":"s",
  "tags":[["p","v"],["e","x","c","d"],["t","y",5,{"k":"v"}],["single"],[],[1,"z"],["n",2],"notarray",["ok","last"]]})";

} // namespace

// Elements from the third on are kept together as JSON text in cJSON's formatted style, tabs and
// newlines included, so the comparison is exact to the whitespace. Tags with two elements or fewer
// have NULL there.
TEST_F(Store, WritesTagRowsWithParametersText) {
    std::string log;
    ASSERT_EQ(store(kEvent, &log), 0);
    EXPECT_EQ(log, "\033[32m[SUCCESS]\033[0m Event stored in database\n");
    EXPECT_EQ(tag_rows("e1"), (std::vector<std::string>{
                                  "p|v|NULL",
                                  "e|x|[\"c\", \"d\"]",
                                  "t|y|[5, {\n\t\t\"k\":\t\"v\"\n\t}]",
                                  "single|NULL|NULL",
                                  "NULL|NULL|NULL",
                                  "ok|last|NULL",
                              }));
}

// The input is deliberately irregular: members are out of order, "ID" is matched regardless of
// case, and 1.9 and 1700000000.7 lose their fractions to become 1 and 1700000000. The 7 in the tag
// returns as a number, not as a string.
TEST_F(Store, RebuildsEventInFixedMemberOrder) {
    ASSERT_EQ(store(R"({"sig":"s","tags":[["e","x","c",7]],"content":"hi","kind":1.9,"created_at":1700000000.7,"pubkey":"pk","ID":"e2"})"), 0);
    JsonPtr event(retrieve_event("e2"));
    ASSERT_TRUE(event);
    JsonTextPtr text(cJSON_PrintUnformatted(event.get()));
    EXPECT_STREQ(text.get(), R"({"id":"e2","pubkey":"pk","created_at":1700000000,"kind":1,"content":"hi","sig":"s","tags":[["e","x","c",7]]})");
    EXPECT_EQ(retrieve_event("absent"), nullptr);
}

// The id covers every tag, so short tags must come back exactly or the event no longer verifies.
TEST_F(Store, ShortTagsRoundTrip) {
    // NULL columns carry the length: ["-"] has a name but no value, and [] has neither.
    ASSERT_EQ(store(R"({"id":"e7","pubkey":"pk","created_at":1,"kind":1,"content":"c","sig":"s","tags":[["-"],[],["p","v"]]})"), 0);
    JsonPtr event(retrieve_event("e7"));
    ASSERT_TRUE(event);
    JsonTextPtr tags(cJSON_PrintUnformatted(cJSON_GetObjectItem(event.get(), "tags")));
    EXPECT_STREQ(tags.get(), R"([["-"],[],["p","v"]])");
}

TEST_F(Store, KindsBeyond32BitsComeBack) {
    ASSERT_EQ(store(R"({"id":"e8","pubkey":"pk","created_at":1,"kind":7000003023,"content":"c","sig":"s","tags":[]})"), 0);
    JsonPtr event(retrieve_event("e8"));
    ASSERT_TRUE(event);
    // Read as a double because cJSON's valueint is an int and stops at 2147483647, well below this
    // kind.
    EXPECT_EQ(cJSON_GetObjectItem(event.get(), "kind")->valuedouble, 7000003023.0);
}

// A duplicate returns 0 like a fresh insert, and only the warning tells them apart. Six tag rows
// instead of twelve show that the second call wrote none.
TEST_F(Store, RepeatedEventCountsAsStoredAndAddsNoTags) {
    ASSERT_EQ(store(kEvent), 0);
    std::string log;
    EXPECT_EQ(store(kEvent, &log), 0);
    EXPECT_EQ(log, "\033[33m[WARNING]\033[0m Event already exists in database\n");
    EXPECT_EQ(tag_rows("e1").size(), 6u);
}

TEST_F(Store, MissingMembersAndOtherConstraintFailuresAreRefused) {
    std::string log;
    // The missing sig is what gets this refused; tags are absent too, but they are optional.
    EXPECT_EQ(store(R"({"id":"e3","pubkey":"pk","created_at":1,"kind":1,"content":"c"})", &log), -1);
    EXPECT_EQ(log, "\033[31m[ERROR]\033[0m Invalid event - missing required fields\n");
    // Present but not a string binds NULL, which the schema refuses: that is a failure, not a duplicate.
    EXPECT_EQ(store(R"({"id":"e4","pubkey":"pk","created_at":1,"kind":1,"content":5,"sig":"s"})", &log), -1);
    EXPECT_EQ(log, "\033[31m[ERROR]\033[0m Failed to insert event: NOT NULL constraint failed: event.content\n");
    EXPECT_EQ(retrieve_event("e4"), nullptr);
    EXPECT_EQ(store_event(nullptr), -1);
}

// Tags that are missing or not an array are no error: the event is stored and simply has no tag
// rows.
TEST_F(Store, EventWithoutTagsArrayIsStored) {
    EXPECT_EQ(store(R"({"id":"e5","pubkey":"pk","created_at":1,"kind":1,"content":"c","sig":"s","tags":"no"})"), 0);
    EXPECT_EQ(store(R"({"id":"e6","pubkey":"pk","created_at":1,"kind":1,"content":"c","sig":"s"})"), 0);
    EXPECT_TRUE(tag_rows("e5").empty());
    JsonPtr event(retrieve_event("e6"));
    ASSERT_TRUE(event);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(event.get(), "tags")), 0);
}

TEST_F(Store, BatchCommitsTogether) {
    ASSERT_EQ(store_batch_begin(), 0);
    EXPECT_TRUE(store_batch_open());
    ASSERT_EQ(store(R"({"id":"b1","pubkey":"pk","created_at":1,"kind":1,"content":"c","sig":"s","tags":[["t","x"]]})"), 0);
    // A duplicate inside an open batch also returns 0 and leaves the batch usable, so three calls
    // end as two events, with a single tag row for b1.
    ASSERT_EQ(store(R"({"id":"b1","pubkey":"pk","created_at":1,"kind":1,"content":"c","sig":"s","tags":[["t","x"]]})"), 0);
    ASSERT_EQ(store(R"({"id":"b2","pubkey":"pk","created_at":1,"kind":1,"content":"c","sig":"s"})"), 0);
    // Another connection to the file sees nothing before the commit.
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    auto count_other = [&] {
        sqlite3_stmt *raw = nullptr;
        sqlite3_prepare_v2(other, "SELECT count(*) FROM event", -1, &raw, nullptr);
        StmtPtr stmt(raw);
        // The -1 keeps a failed read from passing as the zero rows expected before the commit.
        return sqlite3_step(raw) == SQLITE_ROW ? sqlite3_column_int(raw, 0) : -1;
    };
    EXPECT_EQ(count_other(), 0);
    EXPECT_EQ(store_batch_commit(), 0);
    EXPECT_FALSE(store_batch_open());
    EXPECT_EQ(count_other(), 2);
    sqlite3_close(other);
    EXPECT_EQ(tag_rows("b1").size(), 1u);
}

class StoreWithoutTagTable : public Store {
  protected:
    void SetUp() override {
        std::string schema = read_schema();
        // Cuts the schema at the tag table, dropping everything after it as well. Were that text
        // not found, the whole schema would remain, and the test below would fail on finding six
        // tags instead of none.
        schema = schema.substr(0, schema.find("CREATE TABLE IF NOT EXISTS tag"));
        open_with(schema);
    }
};

TEST_F(StoreWithoutTagTable, EventsAreStoredWithoutTheirTags) {
    ASSERT_EQ(store(kEvent), 0);
    JsonPtr event(retrieve_event("e1"));
    ASSERT_TRUE(event);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(event.get(), "tags")), 0);
}

TEST(StoreClosed, EveryCallFailsQuietly) {
    // Holds only if every test that ran earlier in this process closed its database.
    ASSERT_EQ(g_db, nullptr);
    // This event is accepted when a database is open, so the -1 below comes from the closed store
    // and not from its content.
    JsonPtr event(cJSON_Parse(kEvent));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(store_event(event.get()), -1);
    EXPECT_EQ(retrieve_event("e1"), nullptr);
    // Closing with nothing open must be harmless and, like the calls above, print nothing.
    close_database();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}
