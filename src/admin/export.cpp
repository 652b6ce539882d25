#include <cstdio>
#include <ctime>
#include <string>

#include "admin.h"
#include "relay/event_check.h"
#include "app/handles.h"
#include "relay/live.h"
#include "store/sqlite/store.h"

namespace {

// "?, ?, ?" for n values.
std::string placeholders(size_t n) {
    std::string out;
    for (size_t i = 0; i < n; i++) out += i ? ", ?" : "?";
    return out;
}

std::string export_sql(const ExportOptions &options) {
    // Expired events are hidden from every query until the purge removes them; a backup of the
    // events clients can see leaves them out too.
    std::string sql = "SELECT id FROM event WHERE +id NOT IN (SELECT id FROM expiration WHERE expires_at <= ?)";
    if (options.has_since) sql += " AND created_at >= ?";
    if (options.has_until) sql += " AND created_at <= ?";
    if (!options.kinds.empty()) sql += " AND kind IN (" + placeholders(options.kinds.size()) + ")";
    if (!options.authors.empty()) sql += " AND pubkey IN (" + placeholders(options.authors.size()) + ")";
    return sql + " ORDER BY created_at, id";
}

} // namespace

int run_export(const ExportOptions &options) {
    // One snapshot for the whole export, while the relay goes on writing beside it.
    ReadTransaction snapshot;
    if (!snapshot.open) {
        admin_error(std::string("cannot read the database: ") + sqlite3_errmsg(g_db));
        return 1;
    }
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(g_db, export_sql(options).c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        admin_error(std::string("cannot query events: ") + sqlite3_errmsg(g_db));
        return 1;
    }
    StmtPtr stmt(raw);
    int index = 1;
    sqlite3_bind_int64(stmt.get(), index++, static_cast<int64_t>(std::time(nullptr)));
    if (options.has_since) sqlite3_bind_int64(stmt.get(), index++, options.since);
    if (options.has_until) sqlite3_bind_int64(stmt.get(), index++, options.until);
    for (int64_t kind : options.kinds) sqlite3_bind_int64(stmt.get(), index++, kind);
    for (const std::string &author : options.authors)
        sqlite3_bind_text(stmt.get(), index++, author.c_str(), -1, SQLITE_STATIC);

    size_t left_out = 0;
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        const char *id = reinterpret_cast<const char *>(sqlite3_column_text(stmt.get(), 0));
        JsonPtr event(retrieve_event(id));
        unsigned char digest[32];
        // The rows keep only tags of two or more strings, so an event with a shorter tag comes back
        // changed; written out, it would only be refused by the import.
        if (!event || check_event_id(event.get(), digest) != 0) {
            admin_error(std::string("event ") + id + " cannot be rebuilt from its rows; left out");
            left_out++;
            continue;
        }
        std::string line = compact_event_text(event.get());
        line.push_back('\n');
        if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) break;
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        admin_error(std::string("cannot query events: ") + sqlite3_errmsg(g_db));
        return 1;
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        admin_error("cannot write to standard output");
        return 1;
    }
    if (left_out > 0) admin_error("events left out: " + std::to_string(left_out));
    return 0;
}
