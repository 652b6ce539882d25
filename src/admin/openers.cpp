// What every command shares: how the tool reports an error, and how it opens the store and the
// SQLite file, so that each command file calls down here and never back into main.
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "admin.h"
#include "app/config.h"
#include "store/sqlite/sqlite_store.h"
#ifdef PELLMIRE_POSTGRESQL
#include "store/postgresql/pg_store.h"
#endif

void admin_error(const std::string &message) { std::fprintf(stderr, "pellmire-admin: %s\n", message.c_str()); }

sqlite3 *open_admin_database(const std::string &path, int flags) {
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        admin_error("cannot open database " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
        sqlite3_close(db);
        return nullptr;
    }
    // Waits out another connection's checkpoint or read instead of failing on its lock.
    sqlite3_busy_timeout(db, 5000);
    return db;
}

namespace {

#ifdef PELLMIRE_POSTGRESQL
std::unique_ptr<EventStore> open_postgresql_store(const std::string &url) {
    PgStoreOptions options;
    options.url = url;
    options.readers = 1;
    options.listen = false;
    options.query_budget = std::chrono::milliseconds(0);
    std::string error;
    std::unique_ptr<EventStore> store = open_pg_store(options, error);
    if (!store) {
        admin_error(error);
        return nullptr;
    }
    if (!store->start({}, error)) {
        admin_error("cannot use the database: " + error);
        return nullptr;
    }
    return store;
}
#endif

} // namespace

// Opens an existing store: the relay would create a missing file, and a file without the
// tables would fail on the first statement instead of here.
std::unique_ptr<EventStore> open_store(const std::string &path) {
    if (is_postgresql_url(path)) {
#ifdef PELLMIRE_POSTGRESQL
        return open_postgresql_store(path);
#else
        admin_error("this build has no PostgreSQL store (it was built without libpq)");
        return nullptr;
#endif
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        admin_error("no database at " + path + " (create it with: sqlite3 " + path + " < db/schema.sql)");
        return nullptr;
    }
    SqliteStoreOptions options;
    options.path = path;
    options.create = false;
    options.require_tables = true;
    options.readers = 1;
    // A tool waits for its reads, however long: the relay's time budget is for its clients.
    options.query_budget = std::chrono::milliseconds(0);
    options.keys_budget = std::chrono::milliseconds(0);
    std::string error;
    std::unique_ptr<EventStore> store = open_sqlite_store(options, error);
    if (!store) {
        admin_error(error.empty() ? "cannot open database " + path : error);
        return nullptr;
    }
    if (!store->start({}, error)) {
        admin_error("cannot use database " + path + ": " + error);
        return nullptr;
    }
    return store;
}

