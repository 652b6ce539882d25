#include <sqlite3.h>

#include <cstdio>
#include <string>

#include "admin.h"
#include "store/sqlite/schema.h"
#ifdef PELLMIRE_POSTGRESQL
#include "store/postgresql/pg_connection.h"
#include "store/postgresql/pg_store.h"

/** Schema 1 to 2: the search index, filled for g_search's kinds (progress on standard error),
 *  and the version, in one transaction on conn. False with a line in error (nothing changed). */
bool pg_upgrade_search_step(PGconn *conn, std::string &error);
#endif

extern const char *const kSqliteSchemaText; // db/schema.sql, built in
extern const char *const kPgSchemaText;     // db/schema-postgresql.sql, built in

namespace {

int create_sqlite(const std::string &path) {
    sqlite3 *db = open_admin_database(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!db) return 1;
    std::string error;
    int status = 0;
    // The schema's tables are made only if missing: on a database of an older schema it would
    // stamp the new version over tables it did not change.
    if (schema_state(db, error) != SchemaState::NoTables) {
        admin_error(path + " holds tables already (pellmire-admin upgrade brings an older schema up to date)");
        status = 1;
    } else if (sqlite3_exec(db, kSqliteSchemaText, nullptr, nullptr, nullptr) != SQLITE_OK) {
        admin_error("cannot create the tables in " + path + ": " + sqlite3_errmsg(db));
        status = 1;
    } else {
        std::printf("created %s at schema %d\n", path.c_str(), kSchemaVersion);
    }
    sqlite3_close(db);
    return status;
}

#ifdef PELLMIRE_POSTGRESQL
// The schema version the database at conn holds: 0 without the tables, -1 when it cannot tell.
int pg_version(PGconn *conn, std::string &error) {
    PgResultPtr r = pg_run_one(conn, PgStatement("SELECT to_regclass('pellmire_meta') IS NOT NULL"), error);
    if (!r || !pg_ok(r.get())) {
        if (r) error = pg_message(r.get());
        return -1;
    }
    if (std::string(PQgetvalue(r.get(), 0, 0)) != "t") return 0;
    r = pg_run_one(conn, PgStatement("SELECT value FROM pellmire_meta WHERE key = 'schema_version'"), error);
    if (!r || !pg_ok(r.get())) {
        if (r) error = pg_message(r.get());
        return -1;
    }
    return PQntuples(r.get()) == 1 ? std::atoi(PQgetvalue(r.get(), 0, 0)) : -1;
}
#endif

} // namespace

int run_create(bool postgresql, const std::string &target) {
    if (!postgresql) return create_sqlite(target);
#ifdef PELLMIRE_POSTGRESQL
    std::string error;
    PgConnPtr conn = pg_connect(target, error);
    if (!conn) {
        admin_error(error);
        return 1;
    }
    int version = pg_version(conn.get(), error);
    if (version != 0) {
        admin_error(version < 0 ? "cannot read the database: " + error
                                : "the database holds the tables already (schema " + std::to_string(version) + ")");
        return 1;
    }
    // One transaction: a failed statement leaves nothing made.
    if (!pg_run_script(conn.get(), std::string("BEGIN;\n") + kPgSchemaText + "\nCOMMIT;", error)) {
        admin_error("cannot create the tables: " + error);
        return 1;
    }
    std::printf("created the PostgreSQL database's tables at schema %d\n", kPgSchemaVersion);
    return std::fflush(stdout) == 0 ? 0 : 1;
#else
    admin_error("this build has no PostgreSQL store (it was built without libpq)");
    return 1;
#endif
}

int run_upgrade_postgresql(const std::string &url) {
#ifdef PELLMIRE_POSTGRESQL
    std::string error;
    PgConnPtr conn = pg_connect(url, error);
    if (!conn) {
        admin_error(error);
        return 1;
    }
    int version = pg_version(conn.get(), error);
    if (version < 0) {
        admin_error("cannot read the database: " + error);
        return 1;
    }
    if (version == 0) {
        admin_error("the database holds no tables (create them with: pellmire-admin create)");
        return 1;
    }
    if (version > kPgSchemaVersion) {
        admin_error("the database has schema " + std::to_string(version) + ", newer than this build's " +
                    std::to_string(kPgSchemaVersion));
        return 1;
    }
    if (version == kPgSchemaVersion) {
        std::printf("the PostgreSQL database is already at schema %d\n", kPgSchemaVersion);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    // Each step brings the schema before it one version up, in a transaction of its own.
    if (version == 1 && !pg_upgrade_search_step(conn.get(), error)) {
        admin_error("cannot upgrade the database to schema 2: " + error);
        return 1;
    }
    // 3: the moderation tables, their triggers and functions, and the ban check of
    // pellmire_store_event; 4: the table of obeyed authorizations; 5: the membership tables. The
    // schema file's statements make only what is missing and replace the functions, so the file
    // is the step from 2, 3 or 4, with the version after it.
    if (version <= 4 &&
        !pg_run_script(conn.get(),
                       std::string("BEGIN;\n") + kPgSchemaText +
                           "\nUPDATE pellmire_meta SET value = '5' WHERE key = 'schema_version';\nCOMMIT;",
                       error)) {
        admin_error("cannot upgrade the database to schema 5: " + error);
        return 1;
    }
    std::printf("upgraded the PostgreSQL database to schema %d\n", kPgSchemaVersion);
    return std::fflush(stdout) == 0 ? 0 : 1;
#else
    (void)url;
    admin_error("this build has no PostgreSQL store (it was built without libpq)");
    return 1;
#endif
}
