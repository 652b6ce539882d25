// Records and a fresh database for the tests of the SQLite layer (rows, rules, schema).
#pragma once
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "captured_stdout.h"
#include "nostr/event.h"
#include "store/sqlite/statement_cache.h"
#include "test_db.h"

namespace layer {

// A 64-character hex key or id: one repeated digit and a number, distinct for each pair.
inline std::string hex(char digit, int n = 0) {
    std::string number = std::to_string(n);
    return std::string(56, digit) + std::string(8 - number.size(), '0') + number;
}

inline const std::string kAuthor = hex('a');
inline const std::string kOther = hex('b');

inline EventRecord record(std::string id, int64_t kind, int64_t created_at,
                          std::vector<std::vector<std::string>> tags = {}, const std::string &pubkey = kAuthor) {
    EventRecord event;
    event.id = std::move(id);
    event.pubkey = pubkey;
    event.sig = std::string(128, 'f');
    event.kind = kind;
    event.created_at = created_at;
    event.tags = std::move(tags);
    event.content = "content of " + event.id.substr(56);
    fill_event_facts(event);
    return event;
}

// The lines the layer logs while fn runs (logging is off otherwise in these tests).
inline std::string captured_log(const std::function<void()> &fn) {
    log_set_enabled(true);
    CapturedStdout captured;
    fn();
    std::string out = captured.take();
    log_set_enabled(false);
    return out;
}

// An in-memory database from db/schema.sql with a statement cache on it.
class Database : public ::testing::Test {
protected:
    void SetUp() override {
        log_set_enabled(false);
        open(read_schema());
    }
    void TearDown() override {
        close();
        log_set_enabled(true);
    }
    void open(const std::string &schema) {
        ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
        char *error = nullptr;
        ASSERT_EQ(sqlite3_exec(db, schema.c_str(), nullptr, nullptr, &error), SQLITE_OK) << error;
        cache = std::make_unique<StatementCache>(db);
    }
    void close() {
        cache.reset();
        // Fails with SQLITE_BUSY if a statement was left unfinalized.
        if (db) {
            EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
        }
        db = nullptr;
    }
    // The single integer of sql; -1 when it fails.
    int64_t integer(const std::string &sql) {
        sqlite3_stmt *stmt = nullptr;
        int64_t value = -1;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
            value = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
        return value;
    }
    // Each row of sql as its columns joined by '|', NULL as "NULL".
    std::vector<std::string> rows(const std::string &sql) {
        std::vector<std::string> out;
        sqlite3_stmt *stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
            std::string row;
            for (int c = 0; c < sqlite3_column_count(stmt); c++) {
                if (c) row += '|';
                const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, c));
                row += text ? std::string(text, sqlite3_column_bytes(stmt, c)) : "NULL";
            }
            out.push_back(std::move(row));
        }
        sqlite3_finalize(stmt);
        return out;
    }
    bool exec(const std::string &sql) {
        return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    // The ids of the stored events, sorted.
    std::vector<std::string> stored() { return rows("SELECT id FROM event ORDER BY id"); }

    sqlite3 *db = nullptr;
    std::unique_ptr<StatementCache> cache;
};

} // namespace layer
