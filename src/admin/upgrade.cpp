/*
 * Carries out two maintenance commands on an existing SQLite database: bringing its schema up to
 * date, and rebuilding its search index. Both open the file read-write, ask schema_state what they
 * have been given, do their work only in the state that suits it, close the handle and return 0 on
 * success or 1 on failure. Reindexing demands a current schema, so an older database has to be
 * upgraded first.
 */
#include <sqlite3.h>

#include <cstdio>
#include <string>

#include "admin.h"
#include "nostr/search.h"
#include "store/sqlite/schema.h"

namespace {

// Progress of the search index on standard error, for databases whose rebuild takes a while.
void report_progress(int64_t done, int64_t total) {
    std::fprintf(stderr, "indexed %lld of %lld events for search\n", static_cast<long long>(done),
                 static_cast<long long>(total));
}

} // namespace

int run_upgrade(const std::string &path) {
    // Without SQLITE_OPEN_CREATE: a mistyped path must not leave an empty database behind.
    sqlite3 *db = open_admin_database(path, SQLITE_OPEN_READWRITE);
    if (!db) return 1;
    std::string error;
    int status = 0;
    switch (schema_state(db, error)) {
    case SchemaState::Current:
        std::printf("%s is already at schema %d\n", path.c_str(), kSchemaVersion);
        break;
    case SchemaState::NoTables:
        admin_error(path + " holds no tables (create it with: sqlite3 " + path + " < db/schema.sql)");
        status = 1;
        break;
    case SchemaState::Unknown:
        admin_error("cannot upgrade " + path + ": " + error);
        status = 1;
        break;
    case SchemaState::NeedsUpgrade:
        if (upgrade_schema(db, error, report_progress)) {
            std::printf("upgraded %s to schema %d\n", path.c_str(), kSchemaVersion);
        } else {
            admin_error("cannot upgrade " + path + ": " + error);
            status = 1;
        }
        break;
    }
    sqlite3_close(db);
    // Standard output is buffered, so a full disk may show only at this flush; it then turns
    // success into status 1.
    if (status == 0 && std::fflush(stdout) != 0) status = 1;
    return status;
}

int run_reindex(const std::string &path) {
    sqlite3 *db = open_admin_database(path, SQLITE_OPEN_READWRITE);
    if (!db) return 1;
    std::string error;
    int status = 0;
    if (schema_state(db, error) != SchemaState::Current) {
        admin_error("cannot reindex " + path + ": " + (error.empty() ? "upgrade it first (pellmire-admin upgrade)" : error));
        status = 1;
    } else {
        // One transaction: the relay goes on answering from the old index until the commit.
        char *message = nullptr;
        // BEGIN IMMEDIATE takes the write lock before any indexing, so a competing writer is met
        // here and not halfway. The && chain stops at the first failure, so COMMIT runs only after
        // a complete fill.
        bool ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, &message) == SQLITE_OK &&
                  fill_search_index(db, g_search.kinds, error, report_progress) &&
                  sqlite3_exec(db, "COMMIT", nullptr, nullptr, &message) == SQLITE_OK;
        if (!ok) {
            if (message) error = message;
            sqlite3_free(message);
            // If BEGIN failed, or SQLite has already rolled back by itself, autocommit is on and
            // there is nothing to undo.
            if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            admin_error("cannot reindex " + path + ": " + error);
            status = 1;
        } else {
            std::printf("reindexed %s for search\n", path.c_str());
        }
    }
    sqlite3_close(db);
    if (status == 0 && std::fflush(stdout) != 0) status = 1;
    return status;
}
