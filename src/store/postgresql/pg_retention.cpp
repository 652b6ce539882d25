// Retention on the PostgreSQL store: one bounded step of the rules (store/retention.h) between
// the writer's batches, each part one statement that chooses and deletes together.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "store/postgresql/pg_store_impl.h"
#include "store/retention.h"

namespace pg_store {

namespace {

// About the JSON's size: the id, pubkey and sig (256 hex digits) and the names and numbers around them.
constexpr const char *kBytes = "octet_length(content) + octet_length(tags) + 340";

} // namespace

// Does at most one step of removal per call, in a fixed order: eviction over the cap, then the age
// rules, then the per-author count rules. A step that evicts something ends there; otherwise both
// kinds of rules share one allowance of kRetentionEventsPerStep deletions. What is left over is
// remembered in retention_, where more asks for another step without waiting for next_sweep, and
// after_author marks how far the count rules have come through the authors.
void PgStore::retention_when_due() {
    const std::shared_ptr<const RetentionRules> rules = retention_rules();
    // Cleared before the early returns, so a call that deletes nothing leaves it false.
    retention_.removing = false;
    PGconn *conn = writer_link_.get();
    if (!conn) return;
    // The cap first: past it the store is too large whatever the rules say.
    int64_t floor = 0;
    if (const std::string author = eviction_author(retention_.eviction, floor); !author.empty()) {
        // The SQL sums the bytes of the older rows as before and takes a row while that is under
        // want. With 5000 bytes left to free and the author 800 above the floor, want is 800;
        // events of 400, 500 and 600 bytes have 0, 400 and 900 before them, so the first two go,
        // 900 bytes in all.
        const int64_t want = std::min(retention_.eviction.left, retention_.eviction.authors.front().second - floor);
        // The oldest of the author's, as many as make up want (the one that reaches it included).
        const std::string sql = std::string("WITH oldest AS (SELECT id, ") + kBytes + " AS b, created_at FROM event WHERE pubkey = $1 "
                                "ORDER BY created_at, id LIMIT $2::int8), "
                                "running AS (SELECT id, b, sum(b) OVER (ORDER BY created_at, id) - b AS before FROM oldest), "
                                "matched AS (SELECT id, b FROM running WHERE before < $3::int8) "
                                "SELECT pellmire_delete_events(coalesce((SELECT array_agg(id) FROM matched), '{}')), "
                                "coalesce((SELECT sum(b) FROM matched), 0), (SELECT count(*) FROM oldest)";
        std::string error;
        PgResultPtr r = pg_run_one(conn, std::move(PgStatement(sql).add(author).add(int64_t{kRetentionEventsPerStep}).add(want)), error);
        // With no result the link is dropped; a result that holds an SQL error is only logged and
        // the link kept.
        if (!r) {
            writer_link_.drop(error);
            return;
        }
        if (!pg_ok(r.get())) {
            log_error(("Failed to evict events over the store's cap: " + pg_message(r.get())).c_str());
            return;
        }
        const int64_t removed = std::atoll(PQgetvalue(r.get(), 0, 0)), bytes = std::atoll(PQgetvalue(r.get(), 0, 1));
        const int64_t found = std::atoll(PQgetvalue(r.get(), 0, 2));
        // The flag is true when fewer events were found than the limit allows and all of them were
        // deleted, so the author has none left. With 30 found and 12 removed it is false.
        evicted(retention_.eviction, author, bytes, removed == found && found < kRetentionEventsPerStep, floor);
        note_retention_removed(removed, bytes);
        // Setting more lets a later call pass the next_sweep check, so the rules get their turn
        // once there is no author to evict from.
        retention_.removing = retention_.more = removed > 0;
        if (removed > 0) return;
    }
    if (rules->empty()) return;
    const int64_t now = unix_now();
    RetentionCursor &cursor = retention_;
    if (!cursor.more && now < cursor.next_sweep) return;
    int64_t removed = 0, bytes = 0;
    std::string error;
    bool failed = false;
    // Runs statement, whose row is (deleted, bytes[, last author, authors]); false on failure.
    auto run = [&](PgStatement statement, PgResultPtr &out) {
        out = pg_run_one(conn, statement, error);
        if (!out) {
            writer_link_.drop(error);
            return false;
        }
        // The outer SELECT has no FROM, so a statement that succeeds gives one row even when
        // nothing matched.
        if (!pg_ok(out.get()) || PQntuples(out.get()) != 1) {
            log_error(("Failed to apply the retention rules: " + pg_message(out.get())).c_str());
            return false;
        }
        removed += std::atoll(PQgetvalue(out.get(), 0, 0));
        bytes += std::atoll(PQgetvalue(out.get(), 0, 1));
        return true;
    };
    const int64_t most = kRetentionEventsPerStep;
    for (const RetentionRule &rule : *rules) {
        if (rule.time <= 0 || removed >= most) continue;
        PgResultPtr r;
        // matched is used twice, so PostgreSQL evaluates it once and the bytes summed are those of
        // the very rows handed to the delete.
        const std::string sql = std::string("WITH matched AS (SELECT id, ") + kBytes + " AS b FROM event WHERE " +
                                retention_kinds_sql(rule) + " AND created_at < $1::int8 ORDER BY created_at LIMIT $2::int8) "
                                "SELECT pellmire_delete_events(coalesce((SELECT array_agg(id) FROM matched), '{}')), "
                                "coalesce((SELECT sum(b) FROM matched), 0)";
        // A rule may delete only what the earlier ones left of the allowance: after 120 of 500, at
        // most 380. The cutoff is exclusive: with now at 1000000 and a time of 86400, an event
        // created at 913600 stays.
        if (!run(std::move(PgStatement(sql).add(now - rule.time).add(most - removed)), r)) {
            failed = true;
            break;
        }
    }
    bool counted = false;
    for (const RetentionRule &rule : *rules) counted = counted || rule.count > 0;
    // Without count rules there are no authors to walk, so the sweep counts as complete. If the
    // age rules used up the allowance, the count rules are skipped and after_author stays where it
    // was.
    bool swept = !counted, full = removed >= most;
    std::string last;
    if (counted && !failed && !full) {
        int64_t authors = 0;
        for (const RetentionRule &rule : *rules) {
            if (rule.count <= 0) continue;
            PgResultPtr r;
            // The newest `count` of each author stay; of two at one second, the lower id.
            const std::string sql =
                std::string("WITH authors AS (SELECT DISTINCT pubkey FROM event WHERE pubkey > $1 ORDER BY pubkey LIMIT $2::int8), "
                            "ranked AS (SELECT id, ") + kBytes + " AS b, row_number() OVER (PARTITION BY pubkey ORDER BY created_at DESC, id) AS rn "
                "FROM event JOIN authors USING (pubkey) WHERE " + retention_kinds_sql(rule) + "), "
                "matched AS (SELECT id, b FROM ranked WHERE rn > $3::int8 LIMIT $4::int8) "
                "SELECT pellmire_delete_events(coalesce((SELECT array_agg(id) FROM matched), '{}')), "
                "coalesce((SELECT sum(b) FROM matched), 0), (SELECT max(pubkey) FROM authors), (SELECT count(*) FROM authors)";
            const int64_t before = removed;
            if (!run(std::move(PgStatement(sql).add(cursor.after_author).add(int64_t{kRetentionAuthorsPerStep}).add(rule.count).add(most - removed)), r)) {
                failed = true;
                break;
            }
            // The statement's limit was most - before, so reaching it means these authors may have
            // more to delete.
            if (removed - before >= most - before) full = true;
            authors = std::atoll(PQgetvalue(r.get(), 0, 3));
            // max is null when no author lies past the cursor; authors is then 0, which ends the
            // sweep.
            if (!PQgetisnull(r.get(), 0, 2)) last = PQgetvalue(r.get(), 0, 2);
            if (full) break;
        }
        // A group with more to remove is read again next step.
        swept = !full && authors < kRetentionAuthorsPerStep;
        // A full page of authors moves the cursor to its last pubkey. A short page is the end of
        // the list, and the empty string makes the next sweep start from the first author.
        if (!failed && !full) cursor.after_author = swept ? std::string() : last;
    }
    cursor.removing = removed > 0;
    if (failed) {
        // After a failure the rest waits for next_sweep instead of being tried again at once.
        cursor.more = false;
    } else {
        cursor.more = full || !swept;
        note_retention_removed(removed, bytes);
    }
    // Set only when a sweep ends or fails, so the steps within one sweep do not wait for the
    // pause.
    if (!cursor.more) cursor.next_sweep = now + kRetentionSweepSeconds;
}

} // namespace pg_store

namespace pg_store {

// Lists in out the authors whose stored events add up to more than over bytes, largest first, on a
// connection opened for this call. Sizes use the same kBytes estimate as the deletions, so the
// figures are comparable. True with an empty out means no author is over.
bool PgStore::authors_over(int64_t over, std::vector<std::pair<std::string, int64_t>> &out, std::string &error) {
    out.clear();
    PgConnPtr conn = pg_connect(options_.read_url.empty() ? options_.url : options_.read_url, error);
    if (!conn) return false;
    const std::string sql = std::string("SELECT pubkey, sum(") + kBytes + ")::int8 AS b FROM event GROUP BY pubkey HAVING sum(" + kBytes +
                            ") > $1::int8 ORDER BY b DESC";
    PgResultPtr r = pg_run_one(conn.get(), std::move(PgStatement(sql).add(over)), error);
    if (!r) return false;
    if (!pg_ok(r.get())) {
        error = "cannot read the database: " + pg_message(r.get());
        return false;
    }
    for (int row = 0; row < PQntuples(r.get()); row++)
        out.emplace_back(PQgetvalue(r.get(), row, 0), std::strtoll(PQgetvalue(r.get(), row, 1), nullptr, 10));
    return true;
}

} // namespace pg_store
