// What the fuzz targets share: a relay without log lines, an in-memory store made from
// db/schema.sql, and the check that turns a broken invariant into a crash that libFuzzer keeps.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "app/log.h"
#include "store/sqlite/store.h"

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

// Opens the relay's store (g_db) on a fresh in-memory database holding the schema.
inline void open_memory_store() {
    g_database_path = ":memory:";
    require(init_database() == 0, "the in-memory database opens");
    std::ifstream in(SCHEMA_PATH);
    std::stringstream schema;
    schema << in.rdbuf();
    require(!schema.str().empty(), "db/schema.sql is readable", SCHEMA_PATH);
    require(sqlite3_exec(g_db, schema.str().c_str(), nullptr, nullptr, nullptr) == SQLITE_OK,
            "the schema applies", sqlite3_errmsg(g_db));
}

// Every input starts from an empty store, so that a crash replays from its input alone.
inline void empty_store() {
    require(sqlite3_exec(g_db, "DELETE FROM event; DELETE FROM tag; DELETE FROM expiration;", nullptr, nullptr,
                         nullptr) == SQLITE_OK,
            "the store empties", sqlite3_errmsg(g_db));
}

} // namespace fuzz
