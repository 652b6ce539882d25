// A fresh database made from db/schema.sql, for tests that need the store's tables.
#pragma once
#include <sqlite3.h>

#include <fstream>
#include <sstream>
#include <string>

inline std::string read_schema() {
    std::ifstream in(SCHEMA_PATH);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Applies the schema to db; returns false (and leaves the error in db) when it fails.
inline bool apply_schema(sqlite3 *db) {
    return sqlite3_exec(db, read_schema().c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// An in-memory database holding the schema; the caller closes it.
inline sqlite3 *open_memory_db() {
    sqlite3 *db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK || !apply_schema(db)) {
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}
