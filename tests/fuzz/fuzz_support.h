// What the fuzz targets share: a relay without log lines, databases made from db/schema.sql, and the check that turns a broken invariant into a crash that libFuzzer keeps.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "base/log.h"
#include <stdlib.h>

namespace fuzz {

// The relay logs every step; at thousands of inputs a second that would be most of the work.
// libFuzzer reports on standard error.
inline void quiet_relay() { log_set_enabled(false); }

[[noreturn]] inline void invariant_broken(const char *what, std::string_view detail) {
    std::fprintf(stderr, "invariant broken: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

inline void require(bool holds, const char *what, std::string_view detail = {}) {
    if (!holds) invariant_broken(what, detail);
}

inline std::string read_schema() {
    std::ifstream in(SCHEMA_PATH);
    std::stringstream schema;
    schema << in.rdbuf();
    require(!schema.str().empty(), "db/schema.sql is readable", SCHEMA_PATH);
    return schema.str();
}

// A fresh in-memory database holding the schema, for targets that drive the store's SQL directly.
inline sqlite3 *open_memory_db() {
    sqlite3 *db = nullptr;
    require(sqlite3_open(":memory:", &db) == SQLITE_OK, "the in-memory database opens");
    require(sqlite3_exec(db, read_schema().c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, "the schema applies",
            sqlite3_errmsg(db));
    return db;
}

// A database file holding the schema, in a fresh temporary directory; its path.
inline std::string make_database_file() {
    char dir[] = "/tmp/pellmire-fuzz-XXXXXX";
    require(mkdtemp(dir) != nullptr, "a temporary directory is made");
    std::string path = std::string(dir) + "/fuzz.db";
    sqlite3 *db = nullptr;
    require(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "the database file opens");
    require(sqlite3_exec(db, read_schema().c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, "the schema applies",
            sqlite3_errmsg(db));
    sqlite3_close(db);
    return path;
}

// Every input starts from an empty store, so that a crash replays from its input alone. Run while
// the store has nothing to do.
inline void empty_database(const std::string &path) {
    sqlite3 *db = nullptr;
    require(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "the database file opens");
    require(sqlite3_exec(db, "DELETE FROM event; DELETE FROM tag; DELETE FROM expiration; DELETE FROM deletion;",
                         nullptr, nullptr, nullptr) == SQLITE_OK,
            "the store empties", sqlite3_errmsg(db));
    sqlite3_close(db);
}

} // namespace fuzz
