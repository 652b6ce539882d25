// The calls that block their caller: export and statistics for the tools, and the operator's
// lists, settings and deletions, on connections of their own.
#include "store/postgresql/pg_membership.h"
#include "store/postgresql/pg_moderation.h"
#include "store/postgresql/pg_query.h"
#include "store/postgresql/pg_store_impl.h"

namespace pg_store {

// Reads through a server-side cursor, so that an export of any size holds at most 1000 rows here
// at a time, all from one snapshot. A sink that returns false ends the scan early, and that counts
// as success. When false is returned, the sink may already have received some of the events.
bool PgStore::scan(const ScanOptions &options, const std::function<bool(const EventRecord &)> &sink, std::string &error) {
    PgConnPtr conn = pg_connect(options_.read_url.empty() ? options_.url : options_.read_url, error);
    if (!conn) return false;
    // A cursor declared this way lives only inside a transaction, so this statement has to follow
    // kBeginSnapshot on the same connection.
    PgStatement select(std::string("DECLARE pellmire_scan NO SCROLL CURSOR FOR SELECT ") + kPgEventColumns +
                       " FROM event WHERE (expires_at IS NULL OR expires_at > $1::int8)");
    select.add(unix_now());
    if (options.has_since) {
        select.add(options.since);
        // The placeholder number is the count of values after the add, so it stays right whichever
        // options are set. With since and kinds but no until, the expiry time is $1, since is $2
        // and kinds is $3.
        select.sql += " AND created_at >= $" + std::to_string(select.values.size()) + "::int8";
    }
    if (options.has_until) {
        select.add(options.until);
        select.sql += " AND created_at <= $" + std::to_string(select.values.size()) + "::int8";
    }
    if (!options.kinds.empty()) {
        select.add(pg_array(options.kinds));
        select.sql += " AND kind = ANY ($" + std::to_string(select.values.size()) + "::int[])";
    }
    if (!options.authors.empty()) {
        select.add(pg_array(options.authors));
        select.sql += " AND pubkey = ANY ($" + std::to_string(select.values.size()) + "::text[])";
    }
    // The id breaks ties between events of the same second, which makes the order the same on each
    // run.
    select.sql += " ORDER BY created_at, id";
    std::vector<PgStatement> open;
    open.emplace_back(kBeginSnapshot);
    open.push_back(std::move(select));
    std::vector<PgResultPtr> results;
    PgWait wait;
    if (!pg_run(conn.get(), open, results, wait, error)) return false;
    for (const PgResultPtr &r : results)
        if (!pg_ok(r.get())) {
            error = "cannot query events: " + pg_message(r.get());
            return false;
        }
    for (;;) {
        PgResultPtr r = pg_run_one(conn.get(), PgStatement("FETCH 1000 FROM pellmire_scan"), error);
        if (!r) return false;
        if (!pg_ok(r.get())) {
            error = "cannot query events: " + pg_message(r.get());
            return false;
        }
        // Only an empty fetch ends the loop: 2500 events take fetches of 1000, 1000, 500 and 0
        // rows.
        if (PQntuples(r.get()) == 0) break;
        for (int row = 0; row < PQntuples(r.get()); row++) {
            EventRecord event;
            // A row that cannot be turned into an event is passed over, and the export goes on
            // with the next.
            if (!pg_event_from_row(r.get(), row, 0, event)) continue;
            if (!sink(event)) return true;
        }
    }
    // The result is not checked, since the events are already delivered and a read-only
    // transaction has nothing to save.
    pg_run_one(conn.get(), PgStatement("COMMIT"), error);
    return true;
}

// Both counting queries run in one snapshot, so the counts by kind add up to the total even while
// events are being written. Unlike scan, they also count events that have expired but are not yet
// purged.
bool PgStore::stats(StoreStats &out, std::string &error) {
    PgConnPtr conn = pg_connect(options_.read_url.empty() ? options_.url : options_.read_url, error);
    if (!conn) return false;
    std::vector<PgStatement> statements;
    statements.emplace_back(kBeginSnapshot);
    // pg_total_relation_size includes a table's indexes and its out-of-line storage, so the size
    // is what these three tables take on disk rather than the size of their rows.
    statements.emplace_back("SELECT current_database(), pg_total_relation_size('event') + pg_total_relation_size('tag') + "
                            "pg_total_relation_size('deletion'), count(*), count(DISTINCT pubkey) FROM event");
    statements.emplace_back("SELECT kind, count(*) FROM event GROUP BY kind ORDER BY kind");
    statements.emplace_back("COMMIT");
    std::vector<PgResultPtr> results;
    PgWait wait;
    if (!pg_run(conn.get(), statements, results, wait, error)) return false;
    for (const PgResultPtr &r : results)
        if (!pg_ok(r.get())) {
            error = "cannot read the database: " + pg_message(r.get());
            return false;
        }
    // Results are indexed by statement: 0 is the BEGIN, 1 the totals, 2 the counts by kind and 3
    // the COMMIT.
    const PGresult *totals = results[1].get();
    out.location = std::string("PostgreSQL database ") + PQgetvalue(totals, 0, 0) + " on " +
                   (PQhost(conn.get()) ? PQhost(conn.get()) : "?") + ":" + (PQport(conn.get()) ? PQport(conn.get()) : "?");
    out.size_bytes = std::strtoll(PQgetvalue(totals, 0, 1), nullptr, 10);
    out.log_bytes = 0;
    out.events = std::strtoll(PQgetvalue(totals, 0, 2), nullptr, 10);
    out.authors = std::strtoll(PQgetvalue(totals, 0, 3), nullptr, 10);
    const PGresult *kinds = results[2].get();
    for (int row = 0; row < PQntuples(kinds); row++)
        out.kinds.emplace_back(std::strtoll(PQgetvalue(kinds, row, 0), nullptr, 10),
                               std::strtoll(PQgetvalue(kinds, row, 1), nullptr, 10));
    return true;
}

// The lock is held while body runs, so calls from different threads take turns on the one
// connection. A body must not call this method again: the mutex is not recursive and the thread
// would wait for itself.
bool PgStore::on_moderation_conn(const std::function<bool(PGconn *, std::string &)> &body, std::string &error) {
    std::lock_guard<std::mutex> lock(moderation_mutex_);
    if (!moderation_conn_) {
        PgConnPtr conn = pg_connect(options_.url, error, "pellmire moderation");
        if (!conn) return false;
        // A change is answered only once it is on the primary's disk, as a write is.
        PgResultPtr r = pg_run_one(conn.get(), PgStatement(kWriterSetup), error);
        if (!r || !pg_ok(r.get())) {
            if (r) error = pg_message(r.get());
            return false;
        }
        // Kept only after the commit setting took effect; a connection whose setup failed is
        // closed on return and never reused.
        moderation_conn_ = std::move(conn);
    }
    bool ok = body(moderation_conn_.get(), error);
    // Whatever failed (the server, the connection), the next call starts on a fresh one.
    if (!ok) moderation_conn_.reset();
    return ok;
}

bool PgStore::change_moderation(ModerationList list, const std::string &value, bool add, const std::string &reason,
                                std::string &error) {
    // The value is checked before any connection is used, and the form this call returns is what
    // gets written, not the caller's text.
    std::optional<std::string> stored = moderation_value_or_error(list, value, error);
    if (!stored) return false;
    int64_t counter = -1;
    if (!on_moderation_conn(
            [&](PGconn *conn, std::string &why) {
                return pg_write_moderation(conn, list, *stored, add, reason, unix_now(), counter, why);
            },
            error))
        return false;
    // Storing the new counter here means that the listener, when it later reads the same number,
    // sees no change in note_counter. The writer is therefore woken directly by the next call.
    moderation_counter_ = counter;
    note_moderation_change();
    return true;
}

bool PgStore::set_relay_setting(const std::string &name, const std::string &value, std::string &error) {
    if (!relay_setting_name_or_error(name, error)) return false;
    int64_t counter = -1;
    if (!on_moderation_conn(
            [&](PGconn *conn, std::string &why) { return pg_write_relay_setting(conn, name, value, counter, why); }, error))
        return false;
    // The new counter makes the change visible through moderation_version(), but the writer is not
    // told to look for banned events, as it is after change_moderation.
    moderation_counter_ = counter;
    return true;
}

int64_t PgStore::moderation_version() {
    // The relay polls this on its service thread: it reads what the listener last read, and never
    // waits for the server. A tool, without a listener, asks the server.
    if (options_.listen) return moderation_counter_.load();
    // Stays -1 when no connection can be had, which is the same value the listener's counter has
    // before its first reading. A negative reading makes the body fail, so the next call connects
    // anew.
    int64_t counter = -1;
    std::string error;
    on_moderation_conn(
        [&](PGconn *conn, std::string &) {
            counter = pg_read_moderation_counter(conn);
            return counter >= 0;
        },
        error);
    return counter;
}

bool PgStore::read_moderation(ModerationState &out, std::string &error) {
    return on_moderation_conn([&](PGconn *conn, std::string &why) { return pg_read_moderation(conn, out, why); }, error);
}

bool PgStore::change_membership(const MembershipChange &change, MembershipOutcome &outcome, std::string &error) {
    return on_moderation_conn([&](PGconn *conn, std::string &why) { return pg_write_membership(conn, change, outcome, why); },
                              error);
}

bool PgStore::read_membership(MembershipState &out, std::string &error) {
    return on_moderation_conn([&](PGconn *conn, std::string &why) { return pg_read_membership(conn, out, why); }, error);
}

bool PgStore::reported_events(size_t limit, std::vector<ModerationEntry> &out, std::string &error) {
    return on_moderation_conn(
        [&](PGconn *conn, std::string &why) { return pg_read_reported_events(conn, limit, out, why); }, error);
}

bool PgStore::record_authorization(const std::string &id, int64_t created_at, int64_t forget_before, bool &fresh,
                                   std::string &error) {
    // Cleared first, so that a call which fails before reaching the database does not leave an old
    // true behind.
    fresh = false;
    return on_moderation_conn(
        [&](PGconn *conn, std::string &why) { return pg_record_authorization(conn, id, created_at, forget_before, fresh, why); },
        error);
}

// Deletes in chunks, asking for at most kPurgeBatch events each, and moves to the next filter once
// a chunk removes nothing. With 1200 matches and full chunks that is 500, 500, 200 and 0. The
// moderation lock is taken anew for each chunk, so other moderation calls can run in between.
// After a failure, deleted still holds the count of the chunks that succeeded.
bool PgStore::delete_matching(const std::vector<Filter> &filters, int64_t &deleted, std::string &error) {
    deleted = 0;
    for (const Filter &filter : filters)
        for (;;) {
            int chunk = 0;
            if (!on_moderation_conn(
                    [&](PGconn *conn, std::string &why) {
                        chunk = pg_delete_matching(conn, filter, unix_now(), kPurgeBatch, why);
                        return chunk >= 0;
                    },
                    error))
                return false;
            deleted += chunk;
            if (chunk == 0) break;
        }
    return true;
}

} // namespace pg_store
