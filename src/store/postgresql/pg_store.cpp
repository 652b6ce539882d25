#include "store/postgresql/pg_store.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <poll.h>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/background_thread.h"
#include "app/log.h"
#include "store/deletion.h"
#include "store/held_rows.h"
#include "store/postgresql/pg_connection.h"
#include "store/postgresql/pg_moderation.h"
#include "store/postgresql/pg_query.h"
#include "store/postgresql/pg_search.h"
#include "store/search.h"
#include "store/store_core.h"

namespace {

constexpr const char *kStoreFailed = "error: failed to store event";
constexpr const char *kUnavailable = "error: database unavailable";
constexpr const char *kNotUtf8 = "invalid: text that is not UTF-8";
constexpr const char *kChannel = "pellmire_events";
constexpr int kPurgeBatch = 500;
// An OK true must mean the commit is on the primary's disk, whatever the server's default.
constexpr const char *kWriterSetup = "SET synchronous_commit = on";
// Events of one author that the rules relate (versions at an address, deletion requests) are
// written by one process at a time: their batches take a lock per author bucket, in ascending
// order so that two batches never wait for each other in a cycle. Few buckets keep the locks a
// batch holds far below the server's lock table.
constexpr uint32_t kLockBuckets = 256;
// How far below its last snapshot a listener looks for reused transaction ids after the server
// restarted: more than the transactions that can commit unsynced just before a crash.
constexpr uint64_t kRestartLookback = 10000;
// How often the listener reads the moderation counter: with the relay's poll each second, a
// change made through another process is in force here within about a second and a half.
constexpr std::chrono::milliseconds kCounterEvery{500};

// Filter statements of a read sent ahead of their results: enough to keep the server busy between
// round trips, few enough that what was sent before a cut adds little past the deadline.
constexpr size_t kReadWindow = 8;
// How long a reader, its answer out, waits for the server to end a cut read before it gives the
// connection up (the server then stops at the cancel, or once it finds the client gone).
constexpr std::chrono::milliseconds kSettleLimit{1000};

std::atomic<double> g_queue_usage{-1}; // written by the listener thread, read by any

int64_t unix_now() { return static_cast<int64_t>(std::time(nullptr)); }

bool valid_utf8(std::string_view text) {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            i++;
            continue;
        }
        size_t len = 0;
        uint32_t code = 0;
        if ((c & 0xe0) == 0xc0) len = 2, code = c & 0x1f;
        else if ((c & 0xf0) == 0xe0) len = 3, code = c & 0x0f;
        else if ((c & 0xf8) == 0xf0) len = 4, code = c & 0x07;
        else return false;
        if (i + len > n) return false;
        for (size_t k = 1; k < len; k++) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xc0) != 0x80) return false;
            code = (code << 6) | (cc & 0x3f);
        }
        if ((len == 2 && code < 0x80) || (len == 3 && code < 0x800) || (len == 4 && (code < 0x10000 || code > 0x10ffff)) ||
            (code >= 0xd800 && code < 0xe000))
            return false;
        i += len;
    }
    return true;
}

bool event_is_utf8(const EventRecord &event) {
    if (!valid_utf8(event.content)) return false;
    for (const auto &tag : event.tags)
        for (const std::string &element : tag)
            if (!valid_utf8(element)) return false;
    return true;
}

uint32_t author_bucket(std::string_view pubkey) {
    uint32_t hash = 2166136261u;
    for (char c : pubkey) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    return hash % kLockBuckets;
}

int kind_class_code(KindClass kind_class) {
    switch (kind_class) {
    case KindClass::Replaceable: return 1;
    case KindClass::Addressable: return 3;
    default: return 0;
    }
}

PgStatement store_statement(const EventRecord &event, int64_t origin) {
    PgStatement s("SELECT pellmire_store_event($1, $2, $3::int8, $4::int, $5, $6, $7, $8, $9::int8, $10::int8, "
                  "$11::int, $12::text[], $13::text[], $14::text[], $15::text[], $16::int[], $17::text[])");
    s.add(event.id).add(event.pubkey).add(event.created_at).add(event.kind).add(event.content).add(event.sig);
    s.add(pg_tags_text(event));
    if (event.kind_class == KindClass::Addressable) s.add(event.d_value);
    else s.add_null();
    if (event.expiration) s.add(*event.expiration);
    else s.add_null();
    s.add(origin).add(static_cast<int64_t>(kind_class_code(event.kind_class)));
    std::vector<std::string> names, values;
    for (const auto &tag : event.tags) {
        if (tag.size() < 2 || tag[0].size() != 1) continue;
        const char letter = tag[0][0];
        if (!((letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z'))) continue;
        names.push_back(tag[0]);
        values.push_back(tag[1]);
    }
    s.add(pg_array(names)).add(pg_array(values));
    DeletionTargets targets;
    if (event.kind == 5) targets = deletion_targets(event);
    std::vector<std::string> addresses, ds;
    std::vector<int64_t> kinds;
    for (const DeletionTargets::Address &a : targets.addresses) {
        addresses.push_back(a.text);
        kinds.push_back(a.kind);
        ds.push_back(a.d);
    }
    s.add(pg_array(targets.ids)).add(pg_array(addresses)).add(pg_array(kinds)).add(pg_array(ds));
    return s;
}

int hex_digit(char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; }

bool newer_first(const EventPtr &a, const EventPtr &b) {
    return a->created_at != b->created_at ? a->created_at > b->created_at : a->id < b->id;
}

// A connection that is reopened when it broke, with pauses that double from min to max between
// failed attempts, so that a database that is down is not hammered.
class Link {
public:
    Link(std::string url, const PgStoreOptions &options, const char *role, std::string setup = {})
        : url_(std::move(url)), min_(options.reconnect_min), max_(options.reconnect_max), role_(role),
          setup_(std::move(setup)) {}
    // The open connection, or null when it is down and no attempt is due or the attempt failed.
    PGconn *get() {
        if (conn_ && !pg_connection_bad(conn_.get())) return conn_.get();
        if (conn_) drop("connection lost");
        auto now = std::chrono::steady_clock::now();
        if (now < next_attempt_) return nullptr;
        std::string error;
        conn_ = pg_connect(url_, error, ("pellmire " + role_).c_str());
        if (conn_ && !setup_.empty()) {
            PgResultPtr r = pg_run_one(conn_.get(), PgStatement(setup_), error);
            if (!r || !pg_ok(r.get())) {
                if (r) error = pg_message(r.get());
                conn_.reset();
            }
        }
        if (!conn_) {
            pause_ = pause_.count() == 0 ? min_ : std::min(max_, pause_ * 2);
            next_attempt_ = now + pause_;
            if (!reported_) log_error(("Database " + role_ + ": " + error + "; retrying").c_str());
            reported_ = true;
            return nullptr;
        }
        if (reported_) log_success(("Database " + role_ + " connection restored").c_str());
        reported_ = false;
        pause_ = std::chrono::milliseconds(0);
        reconnected_ = true;
        return conn_.get();
    }
    void drop(const std::string &why) {
        if (!conn_) return;
        conn_.reset();
        if (!reported_) log_error(("Database " + role_ + ": " + why).c_str());
        reported_ = true;
        next_attempt_ = std::chrono::steady_clock::now() + min_;
    }
    // Closes a healthy connection that must not be reused; the next get() opens another at once.
    void reset() {
        conn_.reset();
        next_attempt_ = {};
    }
    // True once after each successful (re)connection.
    bool take_reconnected() { return std::exchange(reconnected_, false); }
    bool up() const { return conn_ != nullptr; }
    void adopt(PgConnPtr conn) {
        conn_ = std::move(conn);
        reconnected_ = true;
    }

private:
    std::string url_;
    std::chrono::milliseconds min_, max_, pause_{0};
    std::string role_;
    std::string setup_; // run on each new connection
    PgConnPtr conn_;
    std::chrono::steady_clock::time_point next_attempt_{};
    bool reported_ = false, reconnected_ = false;
};

class PgStore final : public StoreCore {
public:
    PgStore(PgStoreOptions options, PgConnPtr writer)
        : StoreCore(options.readers), options_(std::move(options)), writer_link_(options_.url, options_, "writer", kWriterSetup) {
        writer_link_.adopt(std::move(writer));
        writer_link_.take_reconnected();
        std::random_device random;
        origin_ = (static_cast<int64_t>(random()) << 31 ^ static_cast<int64_t>(random())) & 0x3fffffffffffffff;
        if (origin_ == 0) origin_ = 1;
    }
    ~PgStore() override {
        stop();
        log_info("Database connection closed");
    }

    bool start(std::function<void()> wake, std::string &error) override;
    void stop() override;
    bool scan(const ScanOptions &options, const std::function<bool(const EventRecord &)> &sink, std::string &error) override;
    bool stats(StoreStats &out, std::string &error) override;
    bool change_moderation(ModerationList list, const std::string &value, bool add, const std::string &reason,
                           std::string &error) override;
    bool set_relay_setting(const std::string &name, const std::string &value, std::string &error) override;
    int64_t moderation_version() override;
    bool read_moderation(ModerationState &out, std::string &error) override;
    bool record_authorization(const std::string &id, int64_t created_at, int64_t forget_before, bool &fresh,
                              std::string &error) override;
    bool delete_matching(const std::vector<Filter> &filters, int64_t &deleted, std::string &error) override;

private:
    std::condition_variable *reader_for_new_read() override;
    void run_writer();
    void run_reader();
    void run_listener();
    void write_batch(std::vector<Submitted> &batch);
    void purge_when_due();
    void purge_banned();
    // Takes the moderation counter as read or written here; a change wakes the writer to delete
    // what may now be banned. Any thread.
    void note_counter(int64_t counter);
    // Runs body on the connection for moderation calls (opened on first use, and again after a
    // failure), under its lock. Any thread.
    bool on_moderation_conn(const std::function<bool(PGconn *, std::string &)> &body, std::string &error);
    void answer(Link &link, ReadJob &job);
    bool catch_up(PGconn *conn);

    const PgStoreOptions options_;
    Link writer_link_; // the writer thread's once started
    int64_t origin_ = 1;
    std::atomic<bool> abandon_reads_{false};
    std::function<bool()> abandon_; // abandon_reads_ or the options' abandon_reads

    // Under state_, beside the core's queues.
    std::condition_variable read_work_, listener_wake_;
    // Transactions of our batches whose verdicts are not yet published: their rows are left out
    // of answers until then (a row stored before, submitted again, is not theirs).
    HeldRows<uint64_t> held_xids_;
    bool stopping_writer_ = false, stopping_readers_ = false, stopping_listener_ = false;
    bool moderation_changed_ = false; // the lists changed: the writer deletes what they ban now

    std::chrono::steady_clock::time_point next_purge_{};
    bool more_to_purge_ = true;
    // The writer's: whether banned events may be left, and when to look for them anyway (a ban
    // made while this process was away, rows a pass skipped as locked).
    bool more_banned_ = true;
    std::chrono::steady_clock::time_point next_ban_scan_{};
    // The moderation counter last read (by the listener, or by a change made here); -1 unknown.
    std::atomic<int64_t> moderation_counter_{-1};
    std::mutex moderation_mutex_; // guards moderation_conn_
    PgConnPtr moderation_conn_;   // for the moderation calls, which any thread may make
    // The listener's: the snapshot it has delivered up to; the xmin of its first; the ids of the
    // transactions whose rows it delivered, down to kRestartLookback below the snapshot; the
    // server's start time, and whether it changed since the last catch-up.
    std::string last_snapshot_;
    uint64_t first_xmin_ = 0, lookback_from_ = 0;
    std::set<uint64_t> delivered_xids_;
    std::string server_started_;
    bool restarted_ = false;
    std::thread writer_, listener_;
    std::vector<std::thread> readers_;
};

bool PgStore::start(std::function<void()> wake, std::string &error) {
    if (started_) return true;
    wake_ = std::move(wake);
    abandon_ = [this] {
        return abandon_reads_.load(std::memory_order_relaxed) || (options_.abandon_reads && options_.abandon_reads());
    };
    // Known before the relay first polls it, on the writer's connection while no writer runs.
    if (PGconn *conn = writer_link_.get()) moderation_counter_ = pg_read_moderation_counter(conn);
    bool ok = start_background_thread(writer_, [this] { guarded("writer", [this] { run_writer(); }); }, "store-writer");
    for (unsigned i = 0; ok && i < std::max(1u, options_.readers); i++) {
        std::thread thread;
        ok = start_background_thread(thread, [this] { guarded("reader", [this] { run_reader(); }); }, "store-reader");
        if (ok) readers_.push_back(std::move(thread));
    }
    if (ok && options_.listen)
        ok = start_background_thread(listener_, [this] { guarded("listener", [this] { run_listener(); }); }, "store-listener");
    started_ = true;
    if (!ok) {
        error = "cannot start the store's threads";
        stop();
        return false;
    }
    return true;
}

void PgStore::stop() {
    if (!started_) return;
    started_ = false;
    {
        std::lock_guard<std::mutex> lock(state_);
        stopping_writer_ = true;
    }
    write_work_.notify_all();
    if (writer_.joinable()) writer_.join();
    abandon_reads_ = true;
    {
        std::lock_guard<std::mutex> lock(state_);
        stopping_readers_ = true;
        stopping_listener_ = true;
    }
    read_work_.notify_all();
    listener_wake_.notify_all();
    for (std::thread &t : readers_) t.join();
    readers_.clear();
    if (listener_.joinable()) listener_.join();
    completed_.notify_all();
}

std::condition_variable *PgStore::reader_for_new_read() {
    // One its source may not have out yet is taken by the reader of that source's job.
    return read_queue_.ready() ? &read_work_ : nullptr;
}

void PgStore::run_writer() {
    std::unique_lock<std::mutex> lock(state_);
    for (;;) {
        write_work_.wait_for(lock, std::chrono::seconds(1),
                             [this] { return stopping_writer_ || !write_queue_.empty() || moderation_changed_; });
        if (write_queue_.empty()) {
            if (stopping_writer_) return;
            lock.unlock();
            purge_when_due();
            log_flush();
            lock.lock();
            continue;
        }
        std::vector<Submitted> batch;
        while (!write_queue_.empty() && batch.size() < options_.batch_events) {
            batch.push_back(std::move(write_queue_.front()));
            write_queue_.pop_front();
        }
        lock.unlock();
        write_batch(batch);
        purge_when_due();
        log_flush();
        wake_now();
        lock.lock();
    }
}

void PgStore::write_batch(std::vector<Submitted> &batch) {
    std::vector<StoreVerdict> verdicts(batch.size());
    std::vector<PgStatement> statements;
    std::vector<size_t> statement_of(batch.size(), SIZE_MAX); // index into statements, or none
    statements.emplace_back("BEGIN");
    std::vector<int64_t> buckets;
    for (const Submitted &s : batch)
        if (s.event->kind == 5 || s.event->kind_class == KindClass::Replaceable ||
            s.event->kind_class == KindClass::Addressable)
            buckets.push_back(author_bucket(s.event->pubkey));
    std::sort(buckets.begin(), buckets.end());
    buckets.erase(std::unique(buckets.begin(), buckets.end()), buckets.end());
    if (!buckets.empty())
        statements.push_back(
            std::move(PgStatement("SELECT pg_advisory_xact_lock(b) FROM unnest($1::int8[]) AS b").add(pg_array(buckets))));
    const size_t first_event = statements.size();
    for (size_t i = 0; i < batch.size(); i++) {
        if (!event_is_utf8(*batch[i].event)) {
            verdicts[i] = {false, false, kNotUtf8, kNotUtf8};
            continue;
        }
        statement_of[i] = statements.size();
        statements.push_back(store_statement(*batch[i].event, origin_));
        if (std::optional<PgStatement> index = pg_search_index_statement(*batch[i].event, g_search.kinds))
            statements.push_back(std::move(*index));
    }
    const size_t commit_at = statements.size();
    statements.emplace_back("COMMIT");
    // After the COMMIT, in a transaction of its own: a NOTIFY inside the write transaction would
    // hold the server's notification lock until the commit is on the disk.
    statements.emplace_back(std::string("NOTIFY ") + kChannel);

    std::vector<PgResultPtr> results;
    std::string error;
    bool ran = false;
    bool committed = false;
    std::optional<uint64_t> xid;
    PGconn *conn = commit_at > first_event ? writer_link_.get() : nullptr;
    if (commit_at == first_event) {
        ran = true; // nothing to write
    } else if (conn) {
        // The transaction is known, and its rows held back, before anything is written: a reader
        // that sees the commit must see them held.
        std::vector<PgStatement> begin;
        begin.push_back(std::move(statements[0]));
        begin.emplace_back("SELECT pg_current_xact_id()::text");
        PgWait wait;
        ran = pg_run(conn, begin, results, wait, error);
        if (ran && pg_ok(results[0].get()) && pg_ok(results[1].get())) {
            xid = std::strtoull(PQgetvalue(results[1].get(), 0, 0), nullptr, 10);
            std::lock_guard<std::mutex> lock(state_);
            held_xids_.hold(*xid);
        }
        std::span<const PgStatement> rest(statements.begin() + 1, statements.end());
        if (ran && xid) ran = pg_run(conn, rest, results, wait, error);
        if (!ran) {
            writer_link_.drop(error);
        } else if (!xid) {
            log_error(("Failed to begin transaction: " + pg_message(results[pg_ok(results[0].get()) ? 1 : 0].get())).c_str());
            pg_run_one(conn, PgStatement("ROLLBACK"), error);
        } else {
            // results now hold the statements after BEGIN.
            committed = pg_ok(results[commit_at - 1].get());
            if (!committed) {
                std::string why;
                for (const PgResultPtr &r : results)
                    if (!pg_ok(r.get())) {
                        why = pg_message(r.get());
                        break;
                    }
                char message[512];
                const size_t written = batch.size() - static_cast<size_t>(std::count(statement_of.begin(), statement_of.end(), SIZE_MAX));
                std::snprintf(message, sizeof message, "Failed to commit %zu events: %s", written, why.c_str());
                log_error(message);
            }
        }
    }
    uint32_t durable = 0;
    for (size_t i = 0; i < batch.size(); i++) {
        if (statement_of[i] == SIZE_MAX) {
            log_warning((std::string("Event refused: ") + verdicts[i].reason).c_str());
            continue;
        }
        StoreVerdict &v = verdicts[i];
        if (!committed) {
            // Unknown or failed: never OK true for what may not be on the disk.
            const char *reason = ran && conn ? kStoreFailed : kUnavailable;
            v = {false, false, reason, reason};
            continue;
        }
        const PGresult *r = results[statement_of[i] - 1].get();
        std::string outcome = PQntuples(r) == 1 ? PQgetvalue(r, 0, 0) : "error";
        if (outcome.empty()) {
            log_success("Event stored in database");
            v = {true, true, "", ""};
            durable++;
        } else if (outcome == "exists") {
            log_warning("Event already exists in database");
            v = {true, false, "", ""};
            durable++;
        } else {
            log_warning(("Event refused: " + outcome).c_str());
            v = {false, false, outcome, outcome};
        }
    }
    std::lock_guard<std::mutex> lock(state_);
    if (xid) held_xids_.release(*xid);
    for (size_t i = 0; i < batch.size(); i++) {
        push_verdict(batch[i].ticket, std::move(verdicts[i]), std::move(batch[i].event),
                     i + 1 == batch.size() && committed ? durable : 0);
    }
    writes_pending_.fetch_sub(batch.size(), std::memory_order_relaxed);
    completed_.notify_all();
}

void PgStore::purge_when_due() {
    purge_banned();
    auto now = std::chrono::steady_clock::now();
    if (!more_to_purge_ && now < next_purge_) return;
    next_purge_ = now + options_.purge_every;
    more_to_purge_ = false;
    PGconn *conn = writer_link_.get();
    if (!conn) return;
    std::string error;
    PgResultPtr r = pg_run_one(conn, std::move(PgStatement("SELECT pellmire_purge_expired($1::int8, $2::int)")
                                                   .add(unix_now())
                                                   .add(int64_t{kPurgeBatch})),
                               error);
    if (!r) {
        writer_link_.drop(error);
        return;
    }
    if (!pg_ok(r.get())) {
        log_error(("Failed to purge expired events: " + pg_message(r.get())).c_str());
        return;
    }
    int purged = std::atoi(PQgetvalue(r.get(), 0, 0));
    more_to_purge_ = purged == kPurgeBatch;
    if (purged > 0) {
        char message[64];
        std::snprintf(message, sizeof message, "Purged %d expired events", purged);
        log_info(message);
    }
}

// Stored events of banned pubkeys and banned events go in small transactions between batches,
// as soon as the lists change (here, or in another process: the listener sees the counter move),
// so that a ban of a prolific author does not hold up the writes of everyone else.
void PgStore::purge_banned() {
    bool changed;
    {
        std::lock_guard<std::mutex> lock(state_);
        changed = std::exchange(moderation_changed_, false);
    }
    auto now = std::chrono::steady_clock::now();
    if (!changed && !more_banned_ && now < next_ban_scan_) return;
    PGconn *conn = writer_link_.get();
    if (!conn) {
        more_banned_ = more_banned_ || changed; // once the database is back
        return;
    }
    next_ban_scan_ = now + options_.purge_every;
    std::string error;
    int deleted = pg_delete_banned(conn, kPurgeBatch, error);
    if (deleted < 0) {
        if (pg_connection_bad(conn)) {
            writer_link_.drop(error);
            more_banned_ = true;
        } else {
            log_error(("Failed to delete the events of banned pubkeys: " + error).c_str());
            more_banned_ = false;
        }
        return;
    }
    more_banned_ = deleted == kPurgeBatch;
    if (deleted > 0) {
        char message[96];
        std::snprintf(message, sizeof message, "Deleted %d events of banned pubkeys or banned events", deleted);
        log_info(message);
    }
}

void PgStore::note_counter(int64_t counter) {
    if (counter < 0) return;
    if (moderation_counter_.exchange(counter) == counter) return;
    {
        std::lock_guard<std::mutex> lock(state_);
        moderation_changed_ = true;
    }
    write_work_.notify_one();
}

void PgStore::run_reader() {
    Link link(options_.read_url.empty() ? options_.url : options_.read_url, options_, "reader");
    std::unique_lock<std::mutex> lock(state_);
    for (;;) {
        read_work_.wait(lock, [this] { return stopping_readers_ || read_queue_.ready(); });
        if (!read_queue_.ready()) return;
        auto [source, job] = read_queue_.pop();
        lock.unlock();
        answer(link, job);
        wake_now();
        lock.lock();
        read_queue_.finished(source);
    }
}

void PgStore::answer(Link &link, ReadJob &job) {
    StoreCompletion c;
    c.kind = job.kind;
    c.ticket = job.ticket;
    const int64_t now = unix_now();
    PgWait wait;
    wait.abandon = &abandon_;
    wait.deadline = read_deadline(job.kind, options_.query_budget, options_.keys_budget);
    std::vector<PgStatement> statements;
    statements.emplace_back("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    std::vector<uint64_t> held_now; // for a count: the transactions held back as it reads
    std::vector<bool> ranked_at;    // for events: whether statements[i] is a search, by relevance
    if (job.kind == StoreCompletion::Kind::Events) {
        for (Filter &f : job.filters)
            if (!f.matches_nothing && f.limit > 0) {
                ranked_at.resize(statements.size());
                ranked_at.push_back(!f.search.empty());
                statements.push_back(pg_filter_statement(f, now));
            }
    } else if (job.kind == StoreCompletion::Kind::Keys) {
        if (!job.filters[0].matches_nothing) statements.push_back(pg_keys_statement(job.filters[0], now, job.max_keys));
    } else {
        PgStatement count = pg_count_statement(job.filters, now);
        if (!count.sql.empty()) {
            statements.push_back(std::move(count));
            // The rows held back that this snapshot counts, so that those still held are taken off.
            {
                std::lock_guard<std::mutex> lock(state_);
                held_now = held_xids_.keys();
            }
            std::vector<int64_t> xids(held_now.begin(), held_now.end());
            statements.push_back(std::move(PgStatement(std::string("SELECT ") + kPgEventColumns +
                                                       ", xid::text FROM event WHERE xid = ANY ($1::xid8[])")
                                               .add(pg_array(xids))));
        }
    }
    statements.emplace_back("COMMIT");
    struct Found {
        EventPtr event;
        uint64_t xid;
    };
    std::vector<Found> found;
    std::vector<Found> ranked; // search filters' events, best first, filter after filter
    std::vector<Found> held_visible;
    std::vector<std::pair<EventKey, uint64_t>> keys; // with their transactions
    // The results kept to be read below: a failure, or a count's or keys' statement. A filter's
    // events are taken as its result comes, so that a cut answer is ready at the deadline.
    std::vector<PgResultPtr> results(statements.size());
    auto take = [&](size_t i, PgResultPtr r) {
        if (job.kind == StoreCompletion::Kind::Events && i > 0 && i + 1 < statements.size() &&
            PQresultStatus(r.get()) == PGRES_TUPLES_OK) {
            std::vector<Found> &into = ranked_at[i] ? ranked : found;
            for (int row = 0; row < PQntuples(r.get()); row++) {
                auto event = std::make_shared<EventRecord>();
                if (pg_event_from_row(r.get(), row, 0, *event))
                    into.push_back({std::move(event), std::strtoull(PQgetvalue(r.get(), row, 7), nullptr, 10)});
            }
            return;
        }
        results[i] = std::move(r);
    };
    PGconn *conn = nullptr;
    PgStream stream;
    PgStreamEnd end = PgStreamEnd::Done;
    if (statements.size() > 2) {
        conn = link.get();
        std::string error;
        if (!conn) {
            c.failed = true;
        } else if (end = pg_stream(conn, statements, kReadWindow, wait, stream, take, error); end == PgStreamEnd::Broken) {
            c.failed = true;
            if (!wait.abandoned) log_error(("Failed to read events: " + error).c_str());
            link.drop(error);
        } else {
            // A cut answer is the answer of a smaller request: the filters whose statements came.
            // Cut with all but the COMMIT in, it is whole.
            const size_t came = stream.received;
            c.truncated = end == PgStreamEnd::Cut && came + 1 < statements.size();
            auto failure = [&](size_t i) -> const PGresult * {
                return i < came && results[i] && !pg_ok(results[i].get()) ? results[i].get() : nullptr;
            };
            if (const PGresult *r = failure(0)) {
                c.failed = true;
                log_error(("Failed to read events: " + pg_message(r)).c_str());
            } else if (job.kind == StoreCompletion::Kind::Events) {
                for (size_t i = 1; i + 1 < statements.size(); i++)
                    if (const PGresult *r = failure(i)) {
                        log_error(("query: " + pg_message(r)).c_str());
                        c.failed = true;
                        break;
                    }
                std::sort(found.begin(), found.end(), [](const Found &a, const Found &b) { return newer_first(a.event, b.event); });
                found.erase(std::unique(found.begin(), found.end(),
                                        [](const Found &a, const Found &b) { return a.event->id == b.event->id; }),
                            found.end());
                if (!ranked.empty()) {
                    // As the SQLite store answers: search filters' events first, each event once,
                    // then the other filters' events, newest first, without those already given.
                    std::unordered_set<std::string> seen;
                    std::vector<Found> answer;
                    for (Found &f : ranked)
                        if (seen.insert(f.event->id).second) answer.push_back(std::move(f));
                    for (Found &f : found)
                        if (!seen.contains(f.event->id)) answer.push_back(std::move(f));
                    found = std::move(answer);
                }
            } else if (c.truncated) {
                // A count or a key set is whole or nothing: refused below.
            } else if (job.kind == StoreCompletion::Kind::Keys) {
                const PGresult *r = results[1].get();
                if (!pg_ok(r)) {
                    log_error(("keys: " + pg_message(r)).c_str());
                    c.failed = true;
                } else {
                    for (int row = 0; row < PQntuples(r); row++) {
                        const char *id = PQgetvalue(r, row, 1);
                        if (PQgetlength(r, row, 1) != 64) continue; // the writer stores none such
                        EventKey key;
                        key.created_at = std::strtoll(PQgetvalue(r, row, 0), nullptr, 10);
                        bool hex = true;
                        for (size_t i = 0; i < 32; i++) {
                            const int hi = hex_digit(id[2 * i]), lo = hex_digit(id[2 * i + 1]);
                            hex = hex && hi >= 0 && lo >= 0;
                            key.id[i] = static_cast<unsigned char>(hi << 4 | lo);
                        }
                        if (hex) keys.emplace_back(key, std::strtoull(PQgetvalue(r, row, 2), nullptr, 10));
                    }
                }
            } else {
                const PGresult *r = results[1].get();
                const PGresult *visible = results[2].get();
                if (!pg_ok(r) || !pg_ok(visible)) {
                    log_error(("count: " + pg_message(pg_ok(r) ? visible : r)).c_str());
                    c.failed = true;
                } else {
                    c.count = std::strtoll(PQgetvalue(r, 0, 0), nullptr, 10);
                    for (int row = 0; row < PQntuples(visible); row++) {
                        auto event = std::make_shared<EventRecord>();
                        if (pg_event_from_row(visible, row, 0, *event))
                            held_visible.push_back({std::move(event), std::strtoull(PQgetvalue(visible, row, 7), nullptr, 10)});
                    }
                }
            }
        }
    }
    settle_cut_read(c, wait.abandoned, job.filters);
    std::unique_lock<std::mutex> lock(state_);
    if (job.kind == StoreCompletion::Kind::Events) {
        take_unheld(held_xids_, found, c.events, [](const Found &f) { return f.xid; },
                    [](Found &f) -> EventPtr & { return f.event; });
    } else if (job.kind == StoreCompletion::Kind::Keys) {
        auto kept = std::make_shared<std::vector<EventKey>>();
        kept->reserve(keys.size());
        for (const auto &[key, xid] : keys)
            if (!held_xids_.holds(xid)) kept->push_back(key);
        if (!c.failed) c.keys = std::move(kept);
    } else if (!c.failed) {
        for (const Found &f : held_visible) {
            if (!held_xids_.holds(f.xid)) continue; // answered meanwhile: its verdicts came first
            for (const Filter &filter : job.filters)
                if (filter_matches(filter, *f.event)) {
                    c.count--;
                    break;
                }
        }
    }
    push(std::move(c));
    lock.unlock();
    completed_.notify_all();
    // The answer is out; what the cut left running on the server is stopped now, so that the
    // REQ never waits on a busy server's reply to the cancel.
    if (end == PgStreamEnd::Cut && !pg_settle(conn, stream, kSettleLimit, &abandon_)) link.reset();
}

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
    statements.emplace_back("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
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

bool PgStore::scan(const ScanOptions &options, const std::function<bool(const EventRecord &)> &sink, std::string &error) {
    PgConnPtr conn = pg_connect(options_.read_url.empty() ? options_.url : options_.read_url, error);
    if (!conn) return false;
    PgStatement select(std::string("DECLARE pellmire_scan NO SCROLL CURSOR FOR SELECT ") + kPgEventColumns +
                       " FROM event WHERE (expires_at IS NULL OR expires_at > $1::int8)");
    select.add(unix_now());
    if (options.has_since) {
        select.add(options.since);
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
    select.sql += " ORDER BY created_at, id";
    std::vector<PgStatement> open;
    open.emplace_back("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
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
        if (PQntuples(r.get()) == 0) break;
        for (int row = 0; row < PQntuples(r.get()); row++) {
            EventRecord event;
            if (!pg_event_from_row(r.get(), row, 0, event)) continue;
            if (!sink(event)) return true;
        }
    }
    pg_run_one(conn.get(), PgStatement("COMMIT"), error);
    return true;
}

bool PgStore::stats(StoreStats &out, std::string &error) {
    PgConnPtr conn = pg_connect(options_.read_url.empty() ? options_.url : options_.read_url, error);
    if (!conn) return false;
    std::vector<PgStatement> statements;
    statements.emplace_back("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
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
        moderation_conn_ = std::move(conn);
    }
    bool ok = body(moderation_conn_.get(), error);
    // Whatever failed (the server, the connection), the next call starts on a fresh one.
    if (!ok) moderation_conn_.reset();
    return ok;
}

bool PgStore::change_moderation(ModerationList list, const std::string &value, bool add, const std::string &reason,
                                std::string &error) {
    std::optional<std::string> stored = moderation_value(list, value);
    if (!stored) {
        error = "not a valid " + std::string(moderation_list_name(list)) + " value: " + value;
        return false;
    }
    int64_t counter = -1;
    if (!on_moderation_conn(
            [&](PGconn *conn, std::string &why) {
                return pg_write_moderation(conn, list, *stored, add, reason, unix_now(), counter, why);
            },
            error))
        return false;
    moderation_counter_ = counter;
    {
        std::lock_guard<std::mutex> lock(state_);
        moderation_changed_ = true;
    }
    write_work_.notify_one();
    return true;
}

bool PgStore::set_relay_setting(const std::string &name, const std::string &value, std::string &error) {
    if (!relay_setting_name_valid(name)) {
        error = "not a relay setting: " + name;
        return false;
    }
    int64_t counter = -1;
    if (!on_moderation_conn(
            [&](PGconn *conn, std::string &why) { return pg_write_relay_setting(conn, name, value, counter, why); }, error))
        return false;
    moderation_counter_ = counter;
    return true;
}

int64_t PgStore::moderation_version() {
    // The relay polls this on its service thread: it reads what the listener last read, and never
    // waits for the server. A tool, without a listener, asks the server.
    if (options_.listen) return moderation_counter_.load();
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

bool PgStore::record_authorization(const std::string &id, int64_t created_at, int64_t forget_before, bool &fresh,
                                   std::string &error) {
    fresh = false;
    return on_moderation_conn(
        [&](PGconn *conn, std::string &why) { return pg_record_authorization(conn, id, created_at, forget_before, fresh, why); },
        error);
}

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

} // namespace

double pg_notification_queue_usage() { return g_queue_usage.load(std::memory_order_relaxed); }

std::unique_ptr<EventStore> open_pg_store(const PgStoreOptions &options, std::string &error) {
    PgConnPtr conn = pg_connect(options.url, error, "pellmire writer");
    if (!conn) return nullptr;
    std::vector<PgStatement> setup;
    setup.emplace_back(kWriterSetup);
    setup.emplace_back("SELECT value FROM pellmire_meta WHERE key = 'schema_version'");
    std::vector<PgResultPtr> results;
    PgWait wait;
    if (!pg_run(conn.get(), setup, results, wait, error)) return nullptr;
    const PGresult *version = results[1].get();
    if (!pg_ok(version)) {
        const char *state = PQresultErrorField(version, PG_DIAG_SQLSTATE);
        if (state && std::strcmp(state, "42P01") == 0)
            error = "the database lacks the tables of db/schema-postgresql.sql (create them with: pellmire-admin create)";
        else
            error = "cannot read the database: " + pg_message(version);
        return nullptr;
    }
    int found = PQntuples(version) == 1 ? std::atoi(PQgetvalue(version, 0, 0)) : 0;
    if (found < kPgSchemaVersion) {
        error = "the database was made by an older schema; upgrade it with: pellmire-admin upgrade";
        return nullptr;
    }
    if (found > kPgSchemaVersion) {
        error = "the database has schema " + std::to_string(found) + ", newer than this build's " +
                std::to_string(kPgSchemaVersion);
        return nullptr;
    }
    log_success("Database connection established");
    return std::make_unique<PgStore>(options, std::move(conn));
}
