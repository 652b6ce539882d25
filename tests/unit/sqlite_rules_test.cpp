#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sqlite_layer.h"
#include "store/sqlite/rows.h"
#include "store/sqlite/rules.h"

using layer::hex;
using layer::kAuthor;
using layer::kOther;
using layer::record;

namespace {

const std::string kStored = "stored";
const std::string kExists = "exists";
const std::string kNewer = "duplicate: have a newer event";
const std::string kBlocked = "blocked: deleted by its author";

class Rules : public layer::Database {
protected:
    // What the writer does with one event: the refusal, or what became of it.
    std::string submit(const EventRecord &event) {
        std::string refusal = refusal_before_store(*cache, event);
        if (!refusal.empty()) return refusal;
        switch (insert_event_rows(*cache, event)) {
        case InsertResult::Exists: return kExists;
        case InsertResult::Failed: return "insert failed";
        case InsertResult::Inserted: break;
        }
        return apply_after_store(*cache, event) == 0 ? kStored : "apply failed";
    }

    struct Step {
        EventRecord event;
        std::string verdict;
    };
    // Submits each step's event, checks its verdict, then that exactly kept remain.
    void run(const std::vector<Step> &steps, std::vector<std::string> kept) {
        for (size_t i = 0; i < steps.size(); i++)
            EXPECT_EQ(submit(steps[i].event), steps[i].verdict) << "step " << i;
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(stored(), kept);
        // Nothing of a dropped event is left behind.
        EXPECT_EQ(integer("SELECT COUNT(*) FROM tag WHERE key >> 20 NOT IN (SELECT key FROM event)"), 0);
        for (const char *table : {"expiration", "deletion"})
            EXPECT_EQ(integer(std::string("SELECT COUNT(*) FROM ") + table + " WHERE id NOT IN (SELECT id FROM event)"),
                      0)
                << table;
    }
};

std::string id(int n) { return hex('1', n); }

} // namespace

TEST_F(Rules, ReplaceableKeepsTheNewestVersionAndTheLowerIdOnATie) {
    struct Case {
        const char *name;
        std::vector<Step> steps;
        std::vector<std::string> kept;
    };
    const std::vector<Case> cases = {
        {"newer replaces", {{record(id(1), 0, 100), kStored}, {record(id(2), 0, 101), kStored}}, {id(2)}},
        {"older refused", {{record(id(2), 0, 101), kStored}, {record(id(1), 0, 100), kNewer}}, {id(2)}},
        {"tie: lower id replaces", {{record(id(2), 3, 100), kStored}, {record(id(1), 3, 100), kStored}}, {id(1)}},
        {"tie: higher id refused", {{record(id(1), 3, 100), kStored}, {record(id(2), 3, 100), kNewer}}, {id(1)}},
        {"the kept one again", {{record(id(1), 10002, 100), kStored}, {record(id(1), 10002, 100), kExists}}, {id(1)}},
        {"a replaceable kind has no d",
         {{record(id(1), 10002, 100, {{"d", "x"}}), kStored}, {record(id(2), 10002, 101, {{"d", "y"}}), kStored}},
         {id(2)}},
        {"per kind and author",
         {{record(id(1), 0, 100), kStored},
          {record(id(2), 3, 99), kStored},
          {record(id(3), 0, 99, {}, kOther), kStored},
          {record(id(4), 1, 50), kStored},
          {record(id(5), 1, 40), kStored}},
         {id(1), id(2), id(3), id(4), id(5)}},
        {"addressable per d",
         {{record(id(1), 30023, 100, {{"d", "x"}}), kStored},
          {record(id(2), 30023, 90, {{"d", "y"}}), kStored},
          {record(id(3), 30023, 80), kStored},
          {record(id(4), 30023, 70, {{"d", ""}}), kNewer}, // no d and an empty d: one address
          {record(id(5), 30023, 95, {{"d", "x"}}), kNewer},
          {record(id(6), 30023, 91, {{"d", "y"}}), kStored},
          {record(id(7), 30024, 10, {{"d", "x"}}), kStored},
          {record(id(8), 30023, 10, {{"d", "x"}}, kOther), kStored}},
         {id(1), id(6), id(3), id(7), id(8)}},
        {"addressable: the first d decides",
         {{record(id(1), 30023, 100, {{"d"}, {"d", "x"}, {"d", "y"}}), kStored},
          {record(id(2), 30023, 101, {{"d", "y"}}), kStored},
          {record(id(3), 30023, 102, {{"d", "x"}}), kStored}},
         {id(2), id(3)}},
        {"addressable ties",
         {{record(id(3), 30000, 100, {{"d", "x"}}), kStored},
          {record(id(4), 30000, 100, {{"d", "x"}}), kNewer},
          {record(id(2), 30000, 100, {{"d", "x"}}), kStored}},
         {id(2)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(exec("DELETE FROM event; DELETE FROM tag; DELETE FROM event_search;"));
        run(c.steps, c.kept);
    }
}

TEST_F(Rules, DeletionByIdTakesOnlyTheAuthorsOwnEventsAndNeverARequest) {
    const EventRecord own = record(id(1), 1, 100);
    const EventRecord own_addressable = record(id(2), 30023, 100, {{"d", "x"}});
    const EventRecord others = record(id(3), 1, 100, {}, kOther);
    const EventRecord earlier_request = record(id(4), 5, 100, {{"e", hex('9')}});
    const EventRecord request = record(id(5), 5, 50,
                                       {{"e", own.id}, {"e", own_addressable.id}, {"e", others.id},
                                        {"e", earlier_request.id}, {"e", id(6)}, {"e", id(7)}});
    run({{own, kStored},
         {own_addressable, kStored},
         {others, kStored},
         {earlier_request, kStored},
         {request, kStored},
         // Blocked once deleted, whatever their time, also when they arrive after the request.
         {own, kBlocked},
         {record(id(6), 1, 999), kBlocked},
         {record(id(7), 30023, 1, {{"d", "y"}}), kBlocked},
         // The request names these ids, but they are not its author's.
         {others, kExists},
         {record(id(8), 1, 1, {}, kOther), kStored}},
        {others.id, earlier_request.id, request.id, id(8)});
}

TEST_F(Rules, DeletionRequestsAreNeverDeletedNorBlocked) {
    const EventRecord first = record(id(1), 5, 100, {{"e", hex('9')}});
    const EventRecord undo = record(id(2), 5, 200, {{"e", first.id}, {"e", id(3)}, {"a", "5:" + kAuthor + ":"}});
    run({{first, kStored},
         {undo, kStored},
         // A request named by a request is stored all the same, and takes effect.
         {record(id(3), 5, 50, {{"e", id(4)}}), kStored},
         {record(id(4), 1, 10), kBlocked},
         {first, kExists}},
        {first.id, undo.id, id(3)});
}

TEST_F(Rules, DeletionByAddressTakesTheVersionsUpToTheRequest) {
    const std::string a = kAuthor;
    run({{record(id(1), 30023, 100, {{"d", "x"}}), kStored},
         {record(id(2), 30023, 100, {{"d", "keep"}}), kStored},
         {record(id(3), 10002, 100), kStored},
         {record(id(4), 30023, 100, {{"d", "x"}}, kOther), kStored},
         {record(id(5), 30023, 300, {{"d", "later"}}), kStored},
         {record(id(6), 5, 200,
                 {{"a", "30023:" + a + ":x"},
                  {"a", "10002:" + a + ":"},
                  {"a", "30023:" + kOther + ":x"}, // another author's address is not the request's to delete
                  {"a", "30023:" + a + ":later"}}),
          kStored},
         // At or before the request's time the address stays deleted; after it, a new version stands.
         {record(id(7), 30023, 200, {{"d", "x"}}), kBlocked},
         {record(id(8), 30023, 150, {{"d", "later"}}), kBlocked},
         {record(id(9), 10002, 201), kStored},
         {record(id(10), 30023, 201, {{"d", "x"}}), kStored},
         // Another author's version replaces theirs as ever.
         {record(id(11), 30023, 199, {{"d", "x"}}, kOther), kStored}},
        {id(2), id(5), id(6), id(9), id(10), id(11)});
}

TEST_F(Rules, PurgeDeletesExpiredEventsWithAllTheirRows) {
    const EventRecord request = record(id(1), 5, 100, {{"e", id(9)}, {"expiration", "500"}});
    ASSERT_EQ(submit(request), kStored);
    ASSERT_EQ(submit(record(id(9), 1, 1)), kBlocked);
    for (int i = 2; i <= 6; i++)
        ASSERT_EQ(submit(record(id(i), 1, 1, {{"expiration", std::to_string(100 * i)}, {"t", "x"}})), kStored);
    ASSERT_EQ(submit(record(id(7), 1, 1, {{"t", "x"}})), kStored);

    EXPECT_EQ(purge_expired_events(*cache, 199, 10), 0);
    // The earliest first, at most a batch at a time.
    EXPECT_EQ(purge_expired_events(*cache, 500, 2), 2);
    EXPECT_EQ(stored(), (std::vector<std::string>{id(1), id(4), id(5), id(6), id(7)}));
    EXPECT_EQ(purge_expired_events(*cache, 500, 10), 3);
    EXPECT_EQ(stored(), (std::vector<std::string>{id(6), id(7)}));
    EXPECT_EQ(integer("SELECT COUNT(*) FROM tag WHERE key >> 20 NOT IN (SELECT key FROM event)"), 0);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM expiration"), 1);
    // The request's deletions went with it.
    EXPECT_EQ(integer("SELECT COUNT(*) FROM deletion"), 0);
    EXPECT_EQ(submit(record(id(9), 1, 1)), kStored);
}

TEST_F(Rules, FailedLookupsAreReported) {
    close();
    std::string schema = read_schema();
    open(schema.substr(0, schema.find("CREATE TABLE IF NOT EXISTS deletion")) +
         "CREATE VIRTUAL TABLE event_search USING fts5(words, tokenize = 'ascii');");
    ASSERT_EQ(insert_event_rows(*cache, record(id(1), 1, 1)), InsertResult::Inserted);
    EXPECT_EQ(refusal_before_store(*cache, record(id(3), 1, 1)), "error: failed to store event");
    // A deletion request is looked up too: its author may have asked to vanish.
    EXPECT_EQ(refusal_before_store(*cache, record(id(2), 5, 1)), "error: failed to store event");
    EXPECT_EQ(apply_after_store(*cache, record(id(2), 5, 1, {{"e", id(1)}})), -1);
    ASSERT_TRUE(exec("DROP TABLE expiration"));
    EXPECT_EQ(purge_expired_events(*cache, 1, 1), -1);
}

// Every statement the rules prepare reads through an index, so that its cost does not grow with
// the table; the addressable lookups through the address index.
TEST_F(Rules, EveryStatementIsAnIndexedLookup) {
    const std::string a = kAuthor;
    run({{record(id(1), 30023, 100, {{"d", "x"}, {"expiration", "999"}}), kStored},
         {record(id(2), 30023, 101, {{"d", "x"}}), kStored},
         {record(id(3), 0, 100), kStored},
         {record(id(4), 0, 99), kNewer},
         {record(id(5), 1, 100), kStored},
         {record(id(6), 5, 200, {{"e", id(5)}, {"a", "30023:" + a + ":x"}, {"a", "0:" + a + ":"}}), kStored},
         {record(id(5), 1, 100), kBlocked},
         {record(id(7), 30023, 150, {{"d", "x"}}), kBlocked}},
        {id(6)});
    EXPECT_EQ(purge_expired_events(*cache, 1000, 10), 0);
    EventRecord loaded;
    EXPECT_TRUE(load_event(*cache, id(6), loaded));

    std::vector<std::string> statements;
    // The search index's own statements on its shadow tables are its business.
    for (sqlite3_stmt *s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s))
        if (std::string_view(sqlite3_sql(s)).find("event_search_") == std::string_view::npos)
            statements.emplace_back(sqlite3_sql(s));
    EXPECT_GE(statements.size(), 15u);
    std::string plans;
    for (const std::string &sql : statements) {
        SCOPED_TRACE(sql);
        sqlite3_stmt *plan = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &plan, nullptr), SQLITE_OK);
        while (sqlite3_step(plan) == SQLITE_ROW) {
            const std::string detail = reinterpret_cast<const char *>(sqlite3_column_text(plan, 3));
            // The search index is a virtual table: its "scan" by rowid is its own lookup. A list of
            // rows to insert is read as "SCAN n CONSTANT ROWS", no table.
            if (detail.rfind("SCAN event_search VIRTUAL TABLE INDEX 0:=", 0) != 0 &&
                detail.find(" CONSTANT ROWS") == std::string::npos) {
                EXPECT_EQ(detail.rfind("SCAN", 0), std::string::npos) << detail;
            }
            EXPECT_EQ(detail.find("TEMP B-TREE"), std::string::npos) << detail;
            plans += detail + "\n";
        }
        sqlite3_finalize(plan);
    }
    EXPECT_NE(plans.find("event_pubkey_kind_d (pubkey=? AND kind=? AND d=?)"), std::string::npos) << plans;
    EXPECT_NE(plans.find("deletion_target (target=? AND pubkey=? AND created_at>?)"), std::string::npos) << plans;
}

// The fault this layer exists to remove: each check walked every version the author had.
TEST_F(Rules, ChecksCostTheSameHoweverLongTheAuthorsHistory) {
    const auto version = [](int n, int64_t created_at) {
        return record(hex('2', n), 30023, created_at, {{"d", "d" + std::to_string(n)}});
    };
    // The VM steps of storing one version older and one newer than the whole history, so that a
    // lookup by author and kind alone would read all of it from either side.
    const auto steps_of_two_more = [&](int &n) {
        for (sqlite3_stmt *s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s))
            sqlite3_stmt_status(s, SQLITE_STMTSTATUS_VM_STEP, 1);
        EXPECT_EQ(submit(version(n++, 1)), kStored);
        EXPECT_EQ(submit(version(n++, 1000000)), kStored);
        int steps = 0;
        for (sqlite3_stmt *s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s))
            steps += sqlite3_stmt_status(s, SQLITE_STMTSTATUS_VM_STEP, 0);
        return steps;
    };
    ASSERT_TRUE(exec("BEGIN"));
    int n = 0;
    for (; n < 10; n++) ASSERT_EQ(submit(version(n, 1000 + n)), kStored);
    const int few = steps_of_two_more(n);
    for (; n < 3000; n++) ASSERT_EQ(submit(version(n, 1000 + n)), kStored);
    const int many = steps_of_two_more(n);
    ASSERT_TRUE(exec("COMMIT"));
    EXPECT_GT(few, 0);
    EXPECT_LE(many, few + few / 10) << "with 10 versions: " << few << " steps; with 3000: " << many;
}
