#include <sqlite3.h>

#include <cstdio>
#include <string>

#include "admin.h"
#include "store/sqlite/schema.h"

int run_upgrade(const std::string &path) {
    sqlite3 *db = nullptr;
    // Without SQLITE_OPEN_CREATE: a mistyped path must not leave an empty database behind.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        admin_error("cannot open database " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
        sqlite3_close(db);
        return 1;
    }
    // Waits out another connection's checkpoint or read instead of failing on its lock.
    sqlite3_busy_timeout(db, 5000);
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
        if (upgrade_schema(db, error)) {
            std::printf("upgraded %s to schema %d\n", path.c_str(), kSchemaVersion);
        } else {
            admin_error("cannot upgrade " + path + ": " + error);
            status = 1;
        }
        break;
    }
    sqlite3_close(db);
    if (status == 0 && std::fflush(stdout) != 0) status = 1;
    return status;
}
