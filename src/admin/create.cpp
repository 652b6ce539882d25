#include <sqlite3.h>

#include <cstdio>
#include <string>

#include "admin.h"
#include "store/sqlite/schema.h"
#ifdef PELLMIRE_POSTGRESQL
#include "store/postgresql/pg_connection.h"
#include "store/postgresql/pg_store.h"
#endif

extern const char *const kSqliteSchemaText; // db/schema.sql, built in
extern const char *const kPgSchemaText;     // db/schema-postgresql.sql, built in

namespace {

int create_sqlite(const std::string &path) {
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        admin_error("cannot open database " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
        sqlite3_close(db);
        return 1;
    }
    sqlite3_busy_timeout(db, 5000);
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
// What a database of schema from needs, before db/schema-postgresql.sql runs on it, to reach
// from + 1: changes of existing rows or columns, which the file's statements (that make only
// what is missing) cannot make. Each step is self-contained, from the version before it.
std::string pg_upgrade_step(int from) {
    switch (from) {
    case 1: return ""; // 2: the moderation tables and their functions, all new
    default: return "";
    }
}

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
    // One transaction: the steps an older schema needs that the schema file cannot express
    // (none yet: schema 2 added the moderation tables, which the file makes when missing), then
    // the file itself, whose statements make what is missing and replace the functions, then the
    // version. When any fails the database is left as it was.
    std::string script = "BEGIN;\n";
    for (int from = version; from < kPgSchemaVersion; from++) script += pg_upgrade_step(from);
    script += kPgSchemaText;
    script += "\nUPDATE pellmire_meta SET value = '" + std::to_string(kPgSchemaVersion) +
              "' WHERE key = 'schema_version';\nCOMMIT;";
    if (!pg_run_script(conn.get(), script, error)) {
        admin_error("cannot upgrade the database: " + error);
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
