// The listener: on each notification, and after each reconnection, it delivers the events that
// other processes committed; it also watches the server's notification queue and reads the
// moderation counter.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <poll.h>

#include "store/postgresql/pg_moderation.h"
#include "store/postgresql/pg_query.h"
#include "store/postgresql/pg_store_impl.h"

namespace pg_store {

namespace {

// How far below its last snapshot a listener looks for reused transaction ids after the server
// restarted: more than the transactions that can commit unsynced just before a crash.
constexpr uint64_t kRestartLookback = 10000;
// How often the listener reads the moderation counter: with the relay's poll each second, a
// change made through another process is in force here within about a second and a half.
constexpr std::chrono::milliseconds kCounterEvery{500};

} // namespace

std::atomic<double> g_queue_usage{-1}; // written by the listener thread, read by any

bool PgStore::catch_up(PGconn *conn) {
    // After the server restarted, transaction ids that the last snapshot counted as done may be
    // handed out again: a transaction that wrote nothing to the log (a NOTIFY's) commits without
    // waiting for the disk, and a crash forgets it. So rows of ids up to kRestartLookback below
    // that snapshot are read too, less those of the ids already delivered (whose transactions
    // wrote events, and so were on the disk).
    std::string lookback = "false";
    std::vector<int64_t> seen;
    if (restarted_) {
        const uint64_t xmin = std::strtoull(last_snapshot_.c_str(), nullptr, 10);
        lookback_from_ = std::max(first_xmin_, xmin > kRestartLookback ? xmin - kRestartLookback : 0);
        lookback = "true";
        for (uint64_t xid : delivered_xids_)
            if (xid >= lookback_from_) seen.push_back(static_cast<int64_t>(xid));
    }
    std::vector<PgStatement> statements;
    statements.emplace_back(kBeginSnapshot);
    statements.emplace_back("SELECT pg_current_snapshot()::text");
    statements.push_back(std::move(
        PgStatement(std::string("SELECT ") + kPgEventColumns +
                    ", xid::text FROM event WHERE ((xid >= pg_snapshot_xmin($1::pg_snapshot) "
                    "AND NOT pg_visible_in_snapshot(xid, $1::pg_snapshot)) OR ($4::bool AND xid >= $5::text::xid8 "
                    "AND xid < pg_snapshot_xmax($1::pg_snapshot) AND xid <> ALL ($6::xid8[]))) AND origin <> $2::int8 "
                    "AND (expires_at IS NULL OR expires_at > $3::int8) ORDER BY xid, seq")
            .add(last_snapshot_)
            .add(origin_)
            .add(unix_now())
            .add(lookback)
            .add(std::to_string(lookback_from_))
            .add(pg_array(seen))));
    statements.emplace_back("COMMIT");
    std::vector<PgResultPtr> results;
    std::string error;
    PgWait wait;
    wait.abandon = &abandon_;
    if (!pg_run(conn, statements, results, wait, error)) return false;
    if (!pg_ok(results[1].get()) || !pg_ok(results[2].get())) {
        log_error(("Failed to read new events: " + pg_message(pg_ok(results[1].get()) ? results[2].get() : results[1].get())).c_str());
        return true; // the connection stays usable; the next notification tries again
    }
    restarted_ = false;
    const PGresult *rows = results[2].get();
    std::vector<StoreCompletion> delivered;
    for (int row = 0; row < PQntuples(rows); row++) {
        auto event = std::make_shared<EventRecord>();
        if (!pg_event_from_row(rows, row, 0, *event)) continue;
        delivered_xids_.insert(std::strtoull(PQgetvalue(rows, row, 7), nullptr, 10));
        StoreCompletion c;
        c.kind = StoreCompletion::Kind::Verdict;
        c.from_elsewhere = true;
        c.verdict = {true, true, "", ""};
        c.event = std::move(event);
        delivered.push_back(std::move(c));
    }
    last_snapshot_ = PQgetvalue(results[1].get(), 0, 0);
    // Only ids a later lookback could reach are kept.
    const uint64_t xmin = std::strtoull(last_snapshot_.c_str(), nullptr, 10);
    if (xmin > kRestartLookback) delivered_xids_.erase(delivered_xids_.begin(), delivered_xids_.lower_bound(xmin - kRestartLookback));
    if (!delivered.empty()) {
        {
            std::lock_guard<std::mutex> lock(state_);
            for (StoreCompletion &c : delivered) push_unticketed(std::move(c));
        }
        completed_.notify_all();
        wake_now();
    }
    return true;
}

void PgStore::run_listener() {
    Link link(options_.url, options_, "listener");
    auto next_check = std::chrono::steady_clock::now();
    auto next_counter = next_check;
    bool queue_warned = false;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(state_);
            if (stopping_listener_) return;
        }
        PGconn *conn = link.get();
        if (!conn) {
            std::unique_lock<std::mutex> lock(state_);
            listener_wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stopping_listener_; });
            continue;
        }
        std::string error;
        if (link.take_reconnected()) {
            PgResultPtr r = pg_run_one(conn, PgStatement(std::string("LISTEN ") + kChannel), error);
            if (!r || !pg_ok(r.get())) {
                link.drop(r ? pg_message(r.get()) : error);
                continue;
            }
            PgResultPtr s = pg_run_one(conn, PgStatement("SELECT pg_current_snapshot()::text, pg_postmaster_start_time()::text"), error);
            if (!s || !pg_ok(s.get())) {
                link.drop(s ? pg_message(s.get()) : error);
                continue;
            }
            const std::string started = PQgetvalue(s.get(), 0, 1);
            restarted_ = restarted_ || (!server_started_.empty() && started != server_started_);
            server_started_ = started;
            if (last_snapshot_.empty()) {
                // From now on: what was committed before the relay started is not new.
                last_snapshot_ = PQgetvalue(s.get(), 0, 0);
                first_xmin_ = std::strtoull(last_snapshot_.c_str(), nullptr, 10);
            } else if (!catch_up(conn)) {
                // What was committed while the connection was down.
                link.drop("connection lost");
                continue;
            }
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= next_counter) {
            next_counter = now + kCounterEvery;
            int64_t counter = pg_read_moderation_counter(conn);
            if (counter < 0 && pg_connection_bad(conn)) {
                link.drop("connection lost");
                continue;
            }
            note_counter(counter);
        }
        if (now >= next_check) {
            next_check = now + options_.queue_check_every;
            PgResultPtr r = pg_run_one(conn, PgStatement("SELECT pg_notification_queue_usage()"), error);
            if (!r) {
                link.drop(error);
                continue;
            }
            if (pg_ok(r.get())) {
                double usage = std::strtod(PQgetvalue(r.get(), 0, 0), nullptr);
                g_queue_usage = usage;
                if (usage >= 0.5 && !queue_warned) {
                    char message[160];
                    std::snprintf(message, sizeof message,
                                  "Notification queue %.0f%% full: a session holding a transaction open stops it draining",
                                  usage * 100);
                    log_warning(message);
                }
                queue_warned = usage >= 0.5;
            }
        }
        pollfd fd{PQsocket(conn), POLLIN, 0};
        int rc = poll(&fd, 1, 100);
        if (rc < 0 && errno != EINTR) {
            link.drop("poll failed");
            continue;
        }
        if (rc > 0 && !PQconsumeInput(conn)) {
            link.drop("connection lost");
            continue;
        }
        bool notified = false;
        while (PGnotify *n = PQnotifies(conn)) {
            notified = true;
            PQfreemem(n);
        }
        if (notified && !catch_up(conn)) link.drop("connection lost");
    }
}

} // namespace pg_store

double pg_notification_queue_usage() { return pg_store::g_queue_usage.load(std::memory_order_relaxed); }
