/*
 * Runs the statement cache against a real SQLite connection and checks which statement goes at
 * capacity, what state a reused one comes back in, and what a failed prepare leaves behind. The
 * fixture reads SQLite's own list of live statements, so an eviction shows up as a statement that
 * is really gone from the connection, not only as a smaller count.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "sqlite_layer.h"

namespace {

class Cache : public layer::Database {
protected:
    std::set<std::string> prepared() {
        // Being a set, the result ignores the order SQLite lists statements in and folds equal
        // texts into one.
        std::set<std::string> sql;
        // Not the search index's own, which it keeps on the connection.
        for (sqlite3_stmt *s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s)) {
            const std::string text = sqlite3_sql(s);
            if (text.find("event_search") == std::string::npos && !text.starts_with("PRAGMA 'main'")) sql.insert(text);
        }
        return sql;
    }
};

} // namespace

TEST_F(Cache, KeepsTheMostRecentlyUsedStatements) {
    StatementCache small(db, 2);
    sqlite3_stmt *one = small.get("SELECT 1");
    sqlite3_stmt *two = small.get("SELECT 2");
    ASSERT_TRUE(one && two);
    // This hit also makes "SELECT 1" the more recent of the two, which decides the eviction below.
    EXPECT_EQ(small.get("SELECT 1"), one);
    // Past capacity the least recently used goes: "SELECT 2", not the older but reused "SELECT 1".
    ASSERT_TRUE(small.get("SELECT 3"));
    EXPECT_EQ(small.size(), 2u);
    EXPECT_EQ(prepared(), (std::set<std::string>{"SELECT 1", "SELECT 3"}));
    // Another refresh, so the next miss pushes out "SELECT 3".
    EXPECT_EQ(small.get("SELECT 1"), one);
    ASSERT_TRUE(small.get("SELECT 2"));
    EXPECT_EQ(prepared(), (std::set<std::string>{"SELECT 1", "SELECT 2"}));
    small.clear();
    EXPECT_TRUE(prepared().empty());
}

TEST_F(Cache, HandsStatementsOutResetAndUnbound) {
    // With no event rows the first arm yields nothing, so one step stops on the second arm's row
    // and leaves the statement busy.
    sqlite3_stmt *stmt = cache->get("SELECT ?1 FROM event UNION ALL SELECT 2");
    ASSERT_TRUE(stmt);
    sqlite3_bind_int(stmt, 1, 7);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_TRUE(sqlite3_stmt_busy(stmt));
    ASSERT_EQ(cache->get("SELECT ?1 FROM event UNION ALL SELECT 2"), stmt);
    EXPECT_FALSE(sqlite3_stmt_busy(stmt));
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 2); // no event rows, and the binding was cleared
    sqlite3_reset(stmt);
}

TEST_F(Cache, AStatementThatDoesNotPrepareIsLoggedAndTriedAgain) {
    std::string log = layer::captured_log([&] { EXPECT_EQ(cache->get("SELECT * FROM later"), nullptr); });
    EXPECT_EQ(log, "\033[31m[ERROR]\033[0m Failed to prepare statement: no such table: later\n");
    // The failure takes no slot, so the same text prepares once the table exists.
    EXPECT_EQ(cache->size(), 0u);
    ASSERT_TRUE(exec("CREATE TABLE later (x)"));
    EXPECT_NE(cache->get("SELECT * FROM later"), nullptr);

    StatementCache closed;
    log = layer::captured_log([&] { EXPECT_EQ(closed.get("SELECT 1"), nullptr); });
    EXPECT_EQ(log, "\033[31m[ERROR]\033[0m Failed to prepare statement: no database connection\n");
}
