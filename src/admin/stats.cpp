#include <string>
#include <sys/stat.h>

#include "admin.h"
#include "app/handles.h"
#include "store/sqlite/store.h"

namespace {

StmtPtr prepare(const char *sql) {
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(g_db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return nullptr;
    }
    return StmtPtr(stmt);
}

// The single integer a statement yields, or -1 when it fails.
int64_t single_integer(const char *sql) {
    StmtPtr stmt = prepare(sql);
    if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) return -1;
    return sqlite3_column_int64(stmt.get(), 0);
}

int64_t file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

} // namespace

int run_stats() {
    // One snapshot, so that the numbers agree with each other while the relay writes.
    ReadTransaction snapshot;
    if (!snapshot.open) {
        admin_error(std::string("cannot read the database: ") + sqlite3_errmsg(g_db));
        return 1;
    }
    int64_t page_count = single_integer("PRAGMA page_count");
    int64_t page_size = single_integer("PRAGMA page_size");
    int64_t events = single_integer("SELECT COUNT(*) FROM event");
    int64_t authors = single_integer("SELECT COUNT(DISTINCT pubkey) FROM event");
    StmtPtr kinds = prepare("SELECT kind, COUNT(*) FROM event GROUP BY kind ORDER BY kind");
    if (page_count < 0 || page_size < 0 || events < 0 || authors < 0 || !kinds) {
        admin_error(std::string("cannot read the database: ") + sqlite3_errmsg(g_db));
        return 1;
    }
    std::printf("database: %s\n", g_database_path);
    std::printf("size: %lld bytes (write-ahead log: %lld bytes)\n", static_cast<long long>(page_count * page_size),
                static_cast<long long>(file_size(std::string(g_database_path) + "-wal")));
    std::printf("events: %lld\n", static_cast<long long>(events));
    std::printf("authors: %lld\n", static_cast<long long>(authors));
    int rc;
    while ((rc = sqlite3_step(kinds.get())) == SQLITE_ROW)
        std::printf("kind %lld: %lld\n", static_cast<long long>(sqlite3_column_int64(kinds.get(), 0)),
                    static_cast<long long>(sqlite3_column_int64(kinds.get(), 1)));
    std::string error = rc == SQLITE_DONE ? "" : sqlite3_errmsg(g_db);
    kinds.reset();
    snapshot.end();
    if (!error.empty()) {
        admin_error("cannot read the database: " + error);
        return 1;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
