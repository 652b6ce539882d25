// The calls that block their caller: export and statistics for the tools, and the operator's
// lists, settings and deletions, on connections of their own.
#include <sys/stat.h>

#include "store/sqlite/membership_rows.h"
#include "store/sqlite/moderation_rows.h"
#include "store/sqlite/rows.h"
#include "store/sqlite/sqlite_store_impl.h"

namespace sqlite_store {

// Hands matching events to sink one by one, oldest first, over a private reader connection that is
// closed on return. Ids come from one long-running statement and each event is loaded by id
// through the same cache. Returns false with error set when the database cannot be opened or
// queried; a sink that stops the scan early is not a failure.
bool SqliteStore::scan(const ScanOptions &options, const std::function<bool(const EventRecord &)> &sink,
                       std::string &error) {
    const char *file = sqlite3_db_filename(db_.get(), "main");
    DbPtr db = open_reader(file ? file : "");
    if (!db) {
        error = "cannot open the database for reading";
        return false;
    }
    StatementCache cache(db.get());
    // What a request to vanish took and the writer has yet to delete is left out already.
    std::string sql =
        "SELECT id FROM event WHERE +id NOT IN (SELECT id FROM expiration WHERE expires_at <= ?) "
        "AND NOT EXISTS (SELECT 1 FROM vanished WHERE pending = 1 AND vanished.pubkey = event.pubkey "
        "AND event.created_at <= vanished.until AND event.id != vanished.id) "
        "AND NOT (event.kind = 1059 AND EXISTS (SELECT 1 FROM tag NOT INDEXED JOIN vanished ON vanished.pubkey = tag.value "
        "WHERE " + std::string(kTagsOfEvent) + " AND tag.name = 'p' AND vanished.pending = 1 "
        "AND event.created_at <= vanished.until))";
    // Builds only the marks, so that values are bound rather than spliced into the SQL:
    // placeholders(3) gives "?, ?, ?".
    auto placeholders = [](size_t n) {
        std::string out;
        for (size_t i = 0; i < n; i++) out += i ? ", ?" : "?";
        return out;
    };
    // The order in which these conditions are appended fixes the parameter numbers, and the
    // binding below must follow it.
    if (options.has_since) sql += " AND created_at >= ?";
    if (options.has_until) sql += " AND created_at <= ?";
    if (!options.kinds.empty()) sql += " AND kind IN (" + placeholders(options.kinds.size()) + ")";
    if (!options.authors.empty()) sql += " AND pubkey IN (" + placeholders(options.authors.size()) + ")";
    // The id breaks ties between events of the same second, so the order is the same on every run
    // over the same rows.
    sql += " ORDER BY created_at, id";
    // One read transaction around the id query and the loads, so that an event deleted by the
    // writer after its id was listed can still be loaded.
    if (!exec(db.get(), "BEGIN")) {
        error = std::string("cannot read the database: ") + sqlite3_errmsg(db.get());
        return false;
    }
    bool ok = true;
    {
        sqlite3_stmt *stmt = cache.get(sql);
        if (!stmt) {
            error = std::string("cannot query events: ") + sqlite3_errmsg(db.get());
            return false;
        }
        // Its scope ends before the COMMIT below, so the query is no longer reading when the
        // transaction closes.
        StatementReset reset{stmt};
        // Parameter 1 is the expiry time in the base query. With a since, no until and two kinds,
        // since is 2, the kinds are 3 and 4, and the authors start at 5.
        int index = 1;
        sqlite3_bind_int64(stmt, index++, unix_now());
        if (options.has_since) sqlite3_bind_int64(stmt, index++, options.since);
        if (options.has_until) sqlite3_bind_int64(stmt, index++, options.until);
        for (int64_t kind : options.kinds) sqlite3_bind_int64(stmt, index++, kind);
        for (const std::string &author : options.authors)
            sqlite3_bind_text(stmt, index++, author.data(), static_cast<int>(author.size()), SQLITE_STATIC);
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            std::string id = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
            EventRecord event;
            if (!load_event(cache, id, event)) continue;
            if (!sink(event)) break;
        }
        // After a sink that returned false, rc is still SQLITE_ROW, which counts as success here.
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            error = std::string("cannot query events: ") + sqlite3_errmsg(db.get());
            ok = false;
        }
    }
    exec(db.get(), "COMMIT");
    cache.clear();
    return ok;
}

// Fills out from a snapshot on its own connection. Kinds are appended to out.kinds without
// clearing it, so pass a fresh record; after a false result it may be partly filled.
bool SqliteStore::stats(StoreStats &out, std::string &error) {
    const char *file = sqlite3_db_filename(db_.get(), "main");
    DbPtr db = open_reader(file ? file : "");
    if (!db) {
        error = "cannot open the database for reading";
        return false;
    }
    auto fail = [&] {
        error = std::string("cannot read the database: ") + sqlite3_errmsg(db.get());
        return false;
    };
    // One snapshot, so that the numbers agree with each other while the relay writes.
    if (!exec(db.get(), "BEGIN")) return fail();
    StatementCache cache(db.get());
    // Returns the first column of the first row, or -1 on failure, which no count or page size can
    // be.
    auto single = [&](const char *sql) -> int64_t {
        sqlite3_stmt *stmt = cache.get(sql);
        if (!stmt) return -1;
        StatementReset reset{stmt};
        return sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    };
    int64_t page_count = single("PRAGMA page_count");
    int64_t page_size = single("PRAGMA page_size");
    out.events = single("SELECT COUNT(*) FROM event");
    out.authors = single("SELECT COUNT(DISTINCT pubkey) FROM event");
    if (page_count < 0 || page_size < 0 || out.events < 0 || out.authors < 0) return fail();
    out.location = options_.path;
    // For example, 250 pages of 4096 bytes give 1024000. The log is measured apart, from the file
    // system and so outside the snapshot; a missing log file counts as 0.
    out.size_bytes = page_count * page_size;
    struct stat st;
    out.log_bytes = stat((out.location + "-wal").c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    sqlite3_stmt *kinds = cache.get("SELECT kind, COUNT(*) FROM event GROUP BY kind ORDER BY kind");
    if (!kinds) return fail();
    int rc;
    {
        StatementReset reset{kinds};
        while ((rc = sqlite3_step(kinds)) == SQLITE_ROW)
            out.kinds.emplace_back(sqlite3_column_int64(kinds, 0), sqlite3_column_int64(kinds, 1));
    }
    if (rc != SQLITE_DONE) return fail();
    exec(db.get(), "COMMIT");
    cache.clear();
    return true;
}

// Runs body in one transaction on a connection opened at first use and kept for later calls. The
// mutex is held throughout, so body must not call back into this function. A false from body, or a
// failed COMMIT, undoes its changes. Pass error empty: text already in it is kept in place of the
// database's message.
bool SqliteStore::on_moderation_db(bool write, const std::function<bool(StatementCache &)> &body, std::string &error) {
    std::lock_guard<std::mutex> lock(moderation_mutex_);
    if (!moderation_db_) {
        sqlite3 *raw = nullptr;
        int rc = sqlite3_open_v2(options_.path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
        // Owned before rc is looked at, because SQLite can return a handle even when opening
        // fails, and it still has to be closed.
        DbPtr db(raw);
        if (rc != SQLITE_OK) {
            error = "cannot open the database: " + std::string(raw ? sqlite3_errmsg(raw) : "out of memory");
            return false;
        }
        // It waits for the writer's current commit rather than failing on its lock.
        sqlite3_busy_timeout(db.get(), 5000);
        exec(db.get(), "PRAGMA synchronous=FULL");
        // Stored only once open, so that a failed attempt leaves the member null and the next call
        // tries again.
        moderation_db_ = std::move(db);
        moderation_cache_ = std::make_unique<StatementCache>(moderation_db_.get(), 32);
    }
    sqlite3 *db = moderation_db_.get();
    // IMMEDIATE takes the write lock up front, so what body reads cannot be changed by another
    // connection before it writes.
    if (!exec(db, write ? "BEGIN IMMEDIATE" : "BEGIN")) {
        error = std::string("cannot use the database: ") + sqlite3_errmsg(db);
        return false;
    }
    bool ok = body(*moderation_cache_);
    if (ok) ok = exec(db, "COMMIT");
    if (!ok) {
        // The message is read before ROLLBACK, which would replace it.
        if (error.empty()) error = std::string("database error: ") + sqlite3_errmsg(db);
        // Some errors make SQLite roll back by itself; autocommit is then on again and there is
        // nothing left to undo.
        if (!sqlite3_get_autocommit(db)) exec(db, "ROLLBACK");
    }
    return ok;
}

bool SqliteStore::change_moderation(ModerationList list, const std::string &value, bool add, const std::string &reason,
                                    std::string &error) {
    std::optional<std::string> stored = moderation_value_or_error(list, value, error);
    if (!stored) return false;
    if (!on_moderation_db(
            true, [&](StatementCache &cache) { return write_moderation_row(cache, list, *stored, add, reason, unix_now()); },
            error))
        return false;
    // Reached only after the commit, so a refused or rolled back change is not announced.
    note_moderation_change();
    return true;
}

bool SqliteStore::set_relay_setting(const std::string &name, const std::string &value, std::string &error) {
    if (!relay_setting_name_or_error(name, error)) return false;
    return on_moderation_db(true, [&](StatementCache &cache) { return write_relay_setting(cache, name, value); }, error);
}

// Returns a negative number when the counter cannot be read; the error text is dropped.
int64_t SqliteStore::moderation_version() {
    int64_t counter = -1;
    std::string error;
    on_moderation_db(
        false,
        [&](StatementCache &cache) {
            counter = read_moderation_counter(cache);
            return counter >= 0;
        },
        error);
    return counter;
}

bool SqliteStore::read_moderation(ModerationState &out, std::string &error) {
    return on_moderation_db(false, [&](StatementCache &cache) { return read_moderation_rows(cache, out); }, error);
}

// The body is given outcome before the COMMIT, so rely on it only when this returns true.
bool SqliteStore::change_membership(const MembershipChange &change, MembershipOutcome &outcome, std::string &error) {
    return on_moderation_db(true, [&](StatementCache &cache) { return write_membership_rows(cache, change, outcome); },
                            error);
}

bool SqliteStore::read_membership(MembershipState &out, std::string &error) {
    return on_moderation_db(false, [&](StatementCache &cache) { return read_membership_rows(cache, out); }, error);
}

bool SqliteStore::reported_events(size_t limit, std::vector<ModerationEntry> &out, std::string &error) {
    return on_moderation_db(false, [&](StatementCache &cache) { return read_reported_events(cache, limit, out); }, error);
}

bool SqliteStore::record_authorization(const std::string &id, int64_t created_at, int64_t forget_before, bool &fresh,
                                       std::string &error) {
    fresh = false;
    bool inserted = false;
    // In the immediate transaction of on_moderation_db: the write lock, held from the lookup to
    // the commit, lets one connection of any process insert the id.
    if (!on_moderation_db(
            true,
            [&](StatementCache &cache) { return record_authorization_row(cache, id, created_at, forget_before, inserted); },
            error))
        return false;
    // Copied only after the commit: an insert that was rolled back must not make the id look
    // fresh.
    fresh = inserted;
    return true;
}

// Deletes in chunks, each its own transaction, so that other writers get a turn between them.
// Chunks of 100, 50 and 0 leave deleted at 150 and end the loop. On failure the earlier chunks
// stay deleted, and deleted still counts them.
bool SqliteStore::delete_matching(const std::vector<Filter> &filters, int64_t &deleted, std::string &error) {
    deleted = 0;
    for (;;) {
        int chunk = 0;
        if (!on_moderation_db(
                true,
                [&](StatementCache &cache) {
                    chunk = delete_matching_events(cache, filters, unix_now(), kPurgeBatch);
                    return chunk >= 0;
                },
                error))
            return false;
        deleted += chunk;
        if (chunk == 0) return true;
    }
}

} // namespace sqlite_store
