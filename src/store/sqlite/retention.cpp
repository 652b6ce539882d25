/*
 * Trims the event table in small steps by two means: rules that limit events by age or by number
 * per author, and a cap on total size that takes from one author at a time. Both first collect ids
 * with their byte sizes, then delete them through delete_event_rows in a single transaction, so a
 * failed step leaves the table as it was. The store's periodic entry point tries the cap first and
 * turns to the rules only when nothing was evicted. Progress between calls lives in the cursors
 * inside retention_. The per-author totals above a threshold are read separately, on a connection
 * of their own.
 */
#include "store/sqlite/retention.h"

#include <chrono>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/log.h"
#include "store/sqlite/rows.h"
#include "store/sqlite/sqlite_store_impl.h"

namespace sqlite_store {

namespace {

// An event's size in bytes: the casts to BLOB make length() count bytes, where on text it counts
// characters. A row whose json is NULL is estimated from its content plus a flat 256, so 100 bytes
// of content count as 356.
constexpr const char *kBytes = "coalesce(length(CAST(json AS BLOB)), length(CAST(content AS BLOB)) + 256)";

// The events picked for one step. ids and sizes run in parallel, so sizes[i] belongs to ids[i];
// seen keeps an event that several rules pick from being deleted and counted twice.
struct Doomed {
    std::vector<std::string> ids;
    std::unordered_set<std::string> seen;
    std::vector<int64_t> sizes;
    bool full() const { return ids.size() >= static_cast<size_t>(kRetentionEventsPerStep); }
    // Bound as the LIMIT of the rule queries, so it must not go below zero: SQLite takes a
    // negative LIMIT as no limit. At zero the query gives no rows.
    int room() const { return kRetentionEventsPerStep - static_cast<int>(ids.size()); }
};

// Adds the (id, bytes) rows stmt gives; false when it fails.
bool collect(sqlite3_stmt *stmt, Doomed &doomed) {
    StatementReset reset{stmt};
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const auto *id = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
        if (!id || !doomed.seen.insert(id).second) continue;
        doomed.ids.emplace_back(id);
        doomed.sizes.push_back(sqlite3_column_int64(stmt, 1));
    }
    return rc == SQLITE_DONE;
}

} // namespace

int retention_step(StatementCache &cache, const RetentionRules &rules, int64_t now, RetentionCursor &cursor,
                   int64_t &bytes) {
    bytes = 0;
    Doomed doomed;
    bool counted = false;
    for (const RetentionRule &rule : rules) {
        if (rule.time <= 0 || doomed.full()) continue;
        // Oldest first, by the kind and time index.
        const std::string sql = std::string("SELECT id, ") + kBytes + " FROM event WHERE " + retention_kinds_sql(rule) +
                                " AND created_at < ? ORDER BY created_at LIMIT ?";
        sqlite3_stmt *stmt = cache.get(sql.c_str());
        if (!stmt) return -1;
        // The comparison is strict: with now 1000 and time 300, an event of 699 goes and one of
        // 700 stays.
        sqlite3_bind_int64(stmt, 1, now - rule.time);
        sqlite3_bind_int(stmt, 2, doomed.room());
        if (!collect(stmt, doomed)) return -1;
    }
    std::string after = cursor.after_author;
    for (const RetentionRule &rule : rules) counted = counted || rule.count > 0;
    bool swept = !counted; // the authors' sweep reached the end
    // When the age rules alone fill the step, no author is read: swept stays false and the cursor
    // keeps its place for the next step.
    if (counted && !doomed.full()) {
        std::vector<std::string> authors;
        {
            sqlite3_stmt *stmt = cache.get("SELECT DISTINCT pubkey FROM event WHERE pubkey > ? ORDER BY pubkey LIMIT ?");
            if (!stmt) return -1;
            StatementReset reset{stmt};
            sqlite3_bind_text(stmt, 1, after.data(), static_cast<int>(after.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int(stmt, 2, kRetentionAuthorsPerStep);
            int rc;
            while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
                authors.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)));
            if (rc != SQLITE_DONE) return -1;
        }
        // A short page means no authors follow. A page that is exactly full leaves this false, and
        // the next step finds out.
        swept = authors.size() < static_cast<size_t>(kRetentionAuthorsPerStep);
        for (const std::string &author : authors) {
            for (const RetentionRule &rule : rules) {
                if (rule.count <= 0) continue;
                // The newest `count` stay: of two at one second, the lower id is the newer, as
                // replaceable events are ordered.
                const std::string sql = std::string("SELECT id, ") + kBytes + " FROM event WHERE pubkey = ? AND " +
                                        retention_kinds_sql(rule) + " ORDER BY created_at DESC, id ASC LIMIT ? OFFSET ?";
                sqlite3_stmt *stmt = cache.get(sql.c_str());
                if (!stmt) return -1;
                sqlite3_bind_text(stmt, 1, author.data(), static_cast<int>(author.size()), SQLITE_TRANSIENT);
                sqlite3_bind_int(stmt, 2, doomed.room());
                // OFFSET passes over the events that stay: with a count of 3 and five events, the
                // two oldest come back. If LIMIT cuts the excess, a later read skips the same
                // newest ones and finds the rest.
                sqlite3_bind_int64(stmt, 3, rule.count);
                if (!collect(stmt, doomed)) return -1;
            }
            // An author left with more to remove is read again next step.
            if (doomed.full()) {
                swept = false;
                break;
            }
            after = author;
        }
    }
    // The deletions stop at a batch's time: a write waits for at most the step under way.
    bool cut = false;
    size_t deleted = 0;
    int64_t deleted_bytes = 0;
    if (!doomed.ids.empty()) {
        const auto deadline = std::chrono::steady_clock::now() + kRetentionStepTime;
        // IMMEDIATE takes the write lock here, so a busy database is met before the first row is
        // deleted.
        if (!exec(cache.db(), "BEGIN IMMEDIATE")) return -1;
        for (size_t i = 0; i < doomed.ids.size(); i++) {
            if (!delete_event_rows(cache, doomed.ids[i])) {
                exec(cache.db(), "ROLLBACK");
                return -1;
            }
            deleted++;
            deleted_bytes += doomed.sizes[i];
            // The clock is read after the 16th, 32nd and so on deletion, so even a slow step gets
            // through 16 events. Finishing the last one never counts as cut.
            if (i % 16 == 15 && i + 1 < doomed.ids.size() && std::chrono::steady_clock::now() >= deadline) {
                cut = true;
                break;
            }
        }
        if (!exec(cache.db(), "COMMIT")) {
            // A failed COMMIT can leave the transaction open or already ended; autocommit is off
            // only in the first case, and only then is there something to roll back.
            if (!sqlite3_get_autocommit(cache.db())) exec(cache.db(), "ROLLBACK");
            return -1;
        }
    }
    // Cut short, the same authors are read again.
    if (!cut) cursor.after_author = swept ? std::string() : after;
    // After a time cut, a full batch or an unfinished sweep, the caller should come back without
    // waiting for the next sweep.
    cursor.more = cut || doomed.full() || !swept;
    bytes = deleted_bytes;
    return static_cast<int>(deleted);
}

// One step of the store-wide cap: the oldest events of the author holding the most, as many as
// bring them down by what is left to free (never below the plan's floor). Returns the events
// removed (bytes receives theirs), 0 when nothing is to be evicted, -1 on failure.
int eviction_step(StatementCache &cache, EvictionCursor &cursor, int64_t &bytes) {
    bytes = 0;
    int64_t floor = 0;
    const std::string author = eviction_author(cursor, floor);
    if (author.empty()) return 0;
    const int64_t holds = cursor.authors.front().second;
    // With 500 left to free, 900 held and a floor of 600, this asks for 300.
    const int64_t want = std::min(cursor.left, holds - floor);
    Doomed doomed;
    sqlite3_stmt *stmt = cache.get((std::string("SELECT id, ") + kBytes + " FROM event WHERE pubkey = ? ORDER BY created_at, id LIMIT ?").c_str());
    if (!stmt) return -1;
    sqlite3_bind_text(stmt, 1, author.data(), static_cast<int>(author.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(stmt, 2, kRetentionEventsPerStep);
    if (!collect(stmt, doomed)) return -1;
    // Takes the oldest events until their sum reaches want: for sizes 100, 150, 200 and a want of
    // 220 it takes two, 250 bytes.
    size_t take = 0;
    int64_t taken = 0;
    while (take < doomed.ids.size() && taken < want) taken += doomed.sizes[take++];
    if (!exec(cache.db(), "BEGIN IMMEDIATE")) return -1;
    for (size_t i = 0; i < take; i++)
        if (!delete_event_rows(cache, doomed.ids[i])) {
            exec(cache.db(), "ROLLBACK");
            return -1;
        }
    if (!exec(cache.db(), "COMMIT")) {
        if (!sqlite3_get_autocommit(cache.db())) exec(cache.db(), "ROLLBACK");
        return -1;
    }
    // Reported only after the commit, so a rolled-back step is not counted. The flag says the
    // author has no events left: all rows read were taken, and there were fewer than the query's
    // limit.
    evicted(cursor, author, taken, take == doomed.ids.size() && doomed.ids.size() < static_cast<size_t>(kRetentionEventsPerStep), floor);
    bytes = taken;
    return static_cast<int>(take);
}

void SqliteStore::retention_when_due() {
    if (!writable_) {
        retention_.removing = false;
        return;
    }
    // The cap first: past it the store is too large whatever the rules say.
    int64_t bytes = 0;
    const int evicted_now = eviction_step(*cache_, retention_.eviction, bytes);
    if (evicted_now < 0) log_error("Failed to evict events over the store's cap");
    if (evicted_now > 0) {
        note_retention_removed(evicted_now, bytes);
        retention_.removing = true;
        // Lets the rules run as soon as a call finds nothing to evict, whatever next_sweep says.
        retention_.more = true;
        return;
    }
    // Holding the shared pointer keeps this set of rules alive until the step is over.
    const std::shared_ptr<const RetentionRules> rules = retention_rules();
    if (rules->empty()) {
        retention_.removing = false;
        return;
    }
    const int64_t now = unix_now();
    // A sweep under way goes on at each call; only the start of a new one waits for its time.
    if (!retention_.more && now < retention_.next_sweep) return;
    if (!retention_.more) retention_.more = true; // a new sweep
    const int removed = retention_step(*cache_, *rules, now, retention_, bytes);
    retention_.removing = removed > 0;
    if (removed < 0) {
        log_error("Failed to apply the retention rules");
        // Ends the sweep so that the next try waits the full interval instead of failing again on
        // each call. The author cursor is unchanged, so that try resumes from the same place.
        retention_.more = false;
    } else {
        note_retention_removed(removed, bytes);
    }
    if (!retention_.more) retention_.next_sweep = now + kRetentionSweepSeconds;
}

} // namespace sqlite_store

namespace sqlite_store {

// Lists authors holding strictly more than `over` bytes, largest first. If stepping fails midway,
// out keeps the rows read so far, so it is an answer only when this returns true.
bool SqliteStore::authors_over(int64_t over, std::vector<std::pair<std::string, int64_t>> &out, std::string &error) {
    out.clear();
    const char *file = sqlite3_db_filename(db_.get(), "main");
    DbPtr db = open_reader(file ? file : "");
    if (!db) {
        error = "cannot open the database for reading";
        return false;
    }
    // Declared after db and before reset: destruction runs in reverse, so the connection outlives
    // the statements made on it.
    StatementCache cache(db.get());
    const std::string sql = std::string("SELECT pubkey, SUM(") + kBytes + ") AS b FROM event GROUP BY pubkey HAVING b > ? ORDER BY b DESC";
    sqlite3_stmt *stmt = cache.get(sql.c_str());
    if (!stmt) {
        error = std::string("cannot read the database: ") + sqlite3_errmsg(db.get());
        return false;
    }
    StatementReset reset{stmt};
    sqlite3_bind_int64(stmt, 1, over);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
        out.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)), sqlite3_column_int64(stmt, 1));
    if (rc != SQLITE_DONE) {
        error = std::string("cannot read the database: ") + sqlite3_errmsg(db.get());
        return false;
    }
    return true;
}

} // namespace sqlite_store
