#include "store/sqlite/sqlite_store.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <sqlite3.h>

#include "app/background_thread.h"
#include "app/log.h"
#include "store/fair_queue.h"
#include "store/sqlite/checkpointer.h"
#include "store/sqlite/log_write_vfs.h"
#include "store/hll.h"
#include "store/sqlite/moderation_rows.h"
#include "store/search.h"
#include "store/sqlite/query.h"
#include "store/sqlite/rows.h"
#include "store/sqlite/rules.h"
#include "store/sqlite/schema.h"
#include "store/sqlite/statement_cache.h"
#include "utils.h"

namespace {

constexpr const char *kStoreFailed = "error: failed to store event";
constexpr const char *kNotWritable = "error: the relay cannot store events now";
constexpr int kPurgeBatch = 500;
constexpr int kVanishChunk = 200; // events a vanish step reads at a time, until its time is up
constexpr int kReaderSpinMicroseconds = 50;

struct SqliteCloser {
    void operator()(sqlite3 *db) const noexcept { sqlite3_close(db); }
};
using DbPtr = std::unique_ptr<sqlite3, SqliteCloser>;

int64_t unix_now() { return static_cast<int64_t>(std::time(nullptr)); }

bool exec(sqlite3 *db, const char *sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool run_cached(StatementCache &cache, std::string_view sql) {
    sqlite3_stmt *statement = cache.get(sql);
    if (!statement) return false;
    StatementReset reset{statement};
    const int rc = sqlite3_step(statement);
    return rc == SQLITE_DONE || rc == SQLITE_ROW;
}

// A reader's snapshot, fixed by its first read, from statements prepared once per connection:
// sqlite3_exec would parse the three for every request.
bool begin_snapshot(StatementCache &cache) {
    return run_cached(cache, "BEGIN") && run_cached(cache, "SELECT 1 FROM sqlite_schema LIMIT 1");
}

void end_snapshot(StatementCache &cache) {
    if (!run_cached(cache, "COMMIT") && !sqlite3_get_autocommit(cache.db())) exec(cache.db(), "ROLLBACK");
}

// Every event adds entries at scattered places in the indexes. With the default 2 MiB cache most
// of those pages are read back from the file each time; 64 MiB holds the hot ones. And reads go
// through a memory map: queries read far more pages than writes touch.
void tune_reads(sqlite3 *db) {
    exec(db, "PRAGMA cache_size=-65536");
    exec(db, "PRAGMA mmap_size=1073741824");
}

int sync_directory_of(const std::string &path) {
    size_t slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc = fsync(fd);
    close(fd);
    return rc;
}

DbPtr open_reader(const std::string &path) {
    sqlite3 *raw = nullptr;
    // Read-write only so that it may use the log's shared index; it never writes. One thread
    // uses it at a time (sqlite3_interrupt takes no lock), so SQLite's own lock around every call
    // would only cost.
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    DbPtr db(raw);
    if (rc != SQLITE_OK) return nullptr;
    tune_reads(db.get());
    exec(db.get(), "PRAGMA query_only=1");
    return db;
}

struct Submitted {
    uint64_t ticket;
    EventPtr event;
};

struct Outcome {
    uint64_t ticket;
    EventPtr event;
    StoreVerdict verdict;
    bool new_row = false; // inserted by this batch, so held back until synced
    int64_t rowid = 0;    // with new_row: the event row's
};

struct Batch {
    std::vector<Outcome> outcomes;
    bool committed = false;
};

// What a reader's progress handler looks at: SQLite calls it every kProgressSteps virtual-machine
// steps of the reader's statements, and a nonzero return interrupts the statement.
constexpr int kProgressSteps = 1000;
struct ReadWatch {
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    const std::atomic<bool> *abandon = nullptr;
    const std::function<bool()> *abandon_reads = nullptr;
    bool over_budget = false, abandoned = false;
};

int watch_read(void *context) {
    auto &watch = *static_cast<ReadWatch *>(context);
    if (watch.abandon->load(std::memory_order_relaxed) || (*watch.abandon_reads && (*watch.abandon_reads)())) {
        watch.abandoned = true;
        return 1;
    }
    if (std::chrono::steady_clock::now() >= watch.deadline) {
        watch.over_budget = true;
        return 1;
    }
    return 0;
}

// The last large key set read, for the next NEG-OPEN of the same filter: a reconciliation of two
// relays that agree costs one round, and reading a million keys again would be most of it. Valid
// on the reader connection that read it while nothing was committed since (its data_version) and
// no event of it has expired; the held-back rows are taken out at each use, as they change.
constexpr size_t kCachedKeys = 10000;
struct KeyCache {
    size_t reader = SIZE_MAX;
    int64_t data_version = -1;
    int64_t valid_until = 0; // the first expiry after it was read
    std::string filter;      // filter_key of what it answers, with the cap and who reads
    std::shared_ptr<const std::vector<EventKey>> keys;
};

bool key_less(const EventKey &a, const EventKey &b) {
    return a.created_at != b.created_at ? a.created_at < b.created_at : a.id < b.id;
}

std::string filter_key(const Filter &filter, size_t max_keys) {
    // Every value length-prefixed: two filters share a key only when they are equal.
    std::string key = std::to_string(max_keys) + (filter.matches_nothing ? "!" : ".");
    auto add = [&](char member, std::string_view value) {
        key += member;
        key += std::to_string(value.size());
        key += ':';
        key += value;
    };
    for (const std::string &id : filter.ids) add('i', id);
    for (const std::string &author : filter.authors) add('a', author);
    for (int64_t kind : filter.kinds) add('k', std::to_string(kind));
    for (const TagCondition &tag : filter.tags) {
        add('#', tag.name);
        for (const std::string &value : tag.values) add('v', value);
    }
    if (filter.has_since) add('s', std::to_string(filter.since));
    if (filter.has_until) add('u', std::to_string(filter.until));
    // Who reads is part of the question: the same filter read for another set of readers may
    // hold private events they must not learn of, or lack ones they may see.
    if (filter.access) {
        key += '|';
        for (int64_t kind : filter.access->private_kinds) add('p', std::to_string(kind));
        for (const std::string &reader : filter.access->readers) add('r', reader);
    }
    return key;
}

int64_t single_value(StatementCache &cache, const char *sql, int64_t bound, int64_t absent) {
    sqlite3_stmt *statement = cache.get(sql);
    if (!statement) return -1;
    StatementReset reset{statement};
    if (bound != INT64_MIN) sqlite3_bind_int64(statement, 1, bound);
    if (sqlite3_step(statement) != SQLITE_ROW) return -1;
    return sqlite3_column_type(statement, 0) == SQLITE_NULL ? absent : sqlite3_column_int64(statement, 0);
}

// Whether the reader's snapshot holds the event of this id. A failed lookup says it does.
bool row_in_snapshot(StatementCache &cache, const std::string &id) {
    sqlite3_stmt *statement = cache.get("SELECT 1 FROM event WHERE id = ?");
    if (!statement) return true;
    StatementReset reset{statement};
    sqlite3_bind_text(statement, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    const int step = sqlite3_step(statement);
    return step != SQLITE_DONE;
}

struct ReadJob {
    StoreCompletion::Kind kind;
    uint64_t ticket;
    std::vector<Filter> filters;
    size_t max_keys = 0; // Kind::Keys
    std::function<void(StoreCompletion &)> prepare; // Kind::Events, from query_prepared
};

class SqliteStore final : public EventStore {
public:
    SqliteStore(SqliteStoreOptions options, DbPtr writer)
        : options_(std::move(options)), db_(std::move(writer)), read_queue_(jobs_out_per_source(std::max(1u, options_.readers))) {
        cache_ = std::make_unique<StatementCache>(db_.get());
    }
    ~SqliteStore() override {
        stop();
        moderation_cache_.reset();
        moderation_db_.reset();
        cache_->clear();
        db_.reset();
        log_info("Database connection closed");
    }

    bool start(std::function<void()> wake, std::string &error) override;
    void stop() override;
    uint64_t submit(std::vector<EventPtr> events) override;
    uint64_t query(std::vector<Filter> filters) override { return query_for(0, std::move(filters)); }
    uint64_t count(std::vector<Filter> filters) override { return count_for(0, std::move(filters)); }
    uint64_t query_for(uint64_t source, std::vector<Filter> filters) override {
        return read_job(source, StoreCompletion::Kind::Events, std::move(filters));
    }
    uint64_t query_prepared(uint64_t source, std::vector<Filter> filters,
                            std::function<void(StoreCompletion &)> prepare) override {
        return read_job(source, StoreCompletion::Kind::Events, std::move(filters), 0, std::move(prepare));
    }
    uint64_t count_for(uint64_t source, std::vector<Filter> filters) override {
        return read_job(source, StoreCompletion::Kind::Count, std::move(filters));
    }
    uint64_t negentropy_keys(Filter filter, size_t max_keys) override {
        return negentropy_keys_for(0, std::move(filter), max_keys);
    }
    uint64_t negentropy_keys_for(uint64_t source, Filter filter, size_t max_keys) override {
        std::vector<Filter> filters;
        filters.push_back(std::move(filter));
        return read_job(source, StoreCompletion::Kind::Keys, std::move(filters), max_keys);
    }
    std::vector<StoreCompletion> take() override;
    void wait() override;
    size_t writes_pending() const override { return writes_pending_.load(std::memory_order_relaxed); }
    bool writable() const override { return writable_.load(std::memory_order_relaxed); }
    bool searches() const override { return !g_search.kinds.empty(); }
    bool failed() const override { return failed_.load(std::memory_order_relaxed); }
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
    uint64_t read_job(uint64_t source, StoreCompletion::Kind kind, std::vector<Filter> filters, size_t max_keys = 0,
                      std::function<void(StoreCompletion &)> prepare = {});
    void run_writer();
    void run_syncer();
    void run_reader(sqlite3 *db, size_t index);
    // BEGIN IMMEDIATE for a batch, with banned_ and vanish_requests_ brought up to date in it.
    // False when it failed.
    bool begin_batch();
    Batch write_batch(std::deque<Submitted> &events);
    // How admit writes an event's changes: straight into the batch's transaction, or inside a
    // savepoint of their own that a failure rolls back alone.
    enum class EventChanges { Together, InSavepoint };
    // The verdict for event, written into the writer's open transaction; new_row when it was
    // inserted. Sets spoiled (leaves it otherwise) when the transaction cannot be trusted any
    // more: it was rolled back (by SQLite, on an error such as a full disk), or, with Together,
    // the event's changes failed part-way. Writer thread.
    StoreVerdict admit(const EventRecord &event, EventChanges changes, bool &new_row, int64_t &rowid, bool &spoiled);
    void purge_when_due();
    void vanish_step();
    void purge_banned();
    // Runs body on the connection for moderation calls (opened on first use), under its lock;
    // with write, inside one immediate transaction that commits when body returns true.
    bool on_moderation_db(bool write, const std::function<bool(StatementCache &)> &body, std::string &error);
    void publish(std::vector<Batch> &batches, bool synced);
    // Returns with state_lock (of state_, unlocked on entry) held, the completion pushed.
    void answer(StatementCache &cache, ReadWatch &watch, ReadJob &job, size_t reader,
                std::unique_lock<std::mutex> &state_lock);
    void push(StoreCompletion completion); // state_ held
    void guarded(const char *thread, const std::function<void()> &body);
    void fail(); // a thread of the store stopped: no more writes, and the relay is told

    const SqliteStoreOptions options_;
    DbPtr db_;                              // the writer's; the writer thread's once started
    std::unique_ptr<StatementCache> cache_; // the writer's statements
    std::function<void()> wake_;
    // Set by the threads that called wake_ and cleared by take(), under state_: the service
    // thread takes everything at once, so one wake serves every completion pushed before it
    // takes (a wake is a pipe write, and on few cores a switch of threads each time).
    std::atomic<bool> wake_pending_{false};
    void wake_service() {
        if (wake_ && !wake_pending_.exchange(true)) wake_();
    }
    std::atomic<bool> started_{false}; // set and cleared by the starting thread
    std::atomic<bool> writable_{true};
    std::atomic<bool> failed_{false};
    std::atomic<size_t> writes_pending_{0};

    // Guards everything below: queues, completions, the held-back rows.
    std::mutex state_;
    std::condition_variable write_work_, sync_work_, completed_;
    uint64_t next_ticket_ = 1;
    size_t outstanding_ = 0; // tickets without a completion
    std::deque<Submitted> write_queue_;
    std::vector<Batch> unsynced_batches_;
    // Taken in turns by the client that asked, which keeps one reader from the others: one sending
    // many expensive REQs neither holds up the others' by all of its own nor takes every reader.
    FairQueue<ReadJob> read_queue_;
    // Readers waiting for work, the one that went idle last at the back: it gets the next job, so
    // that one reader's page cache stays warm while queries come one at a time, and the others
    // take what arrives while it is busy.
    std::vector<size_t> idle_readers_;
    std::vector<std::unique_ptr<std::condition_variable>> reader_wake_;
    // A reader that finds nothing to do looks for work a little while before it sleeps, so that
    // under load a REQ seldom has to wake one (on few cores the wake is the dearest part of a
    // small request): one reader at a time, so that they do not take the cores the service
    // thread needs. queued_reads_ mirrors whether read_queue_ is ready (written under state_).
    std::atomic<bool> reader_spinning_{false};
    std::atomic<size_t> queued_reads_{0};
    std::vector<StoreCompletion> completions_;
    // New rows not yet known to be on the disk, by id: left out of answers until synced; for
    // ever after a failed sync. `committed` tells the ones a reader's snapshot can hold.
    struct Held {
        EventPtr event;
        bool committed = false;
    };
    std::unordered_map<std::string, Held> held_;
    bool stopping_writer_ = false, stopping_syncer_ = false, stopping_readers_ = false;
    bool moderation_changed_ = false; // a ban was made here: the writer deletes what it bans now
    std::atomic<bool> abandon_reads_{false}; // set by stop(): running and queued reads give up
    std::mutex key_cache_lock_; // guards key_cache_, which the readers share
    KeyCache key_cache_;

    int log_fd_ = -1; // the syncer's once started; -1: commits sync themselves, or no syncing
    std::chrono::steady_clock::time_point next_purge_{};
    bool more_to_purge_ = true;
    // The writer's: requests to vanish may have left events to delete (true at start, to finish
    // what a stop interrupted), and what the current run has deleted.
    bool vanishing_ = true;
    int64_t vanish_deleted_ = 0, vanish_steps_ = 0;
    // The writer's: the moderation counter it last acted on, whether banned events may be left,
    // and when it looks again anyway (an event admitted before the relay learned of a ban).
    int64_t moderation_seen_ = -1;
    BannedSets banned_; // the writer's, brought up to date in each of its write transactions
    bool more_banned_ = true;
    std::chrono::steady_clock::time_point next_ban_scan_{};
    // The writer's: whether the vanished table may hold a row in its open write transaction.
    bool vanish_requests_ = true;
    std::mutex moderation_mutex_;      // guards the two below
    DbPtr moderation_db_;              // for the moderation calls, which any thread may make
    std::unique_ptr<StatementCache> moderation_cache_;
    Checkpointer checkpointer_;
    std::thread writer_, syncer_;
    std::vector<std::thread> readers_;
    std::vector<DbPtr> reader_dbs_;
};

void SqliteStore::guarded(const char *thread, const std::function<void()> &body) {
    // Nothing may escape a thread body: an uncaught exception would end the process without the
    // verdicts that committed events are owed. The store stops taking writes, and the relay,
    // told through writable(), refuses them instead.
    try {
        body();
        return;
    } catch (const std::exception &e) {
        log_error((std::string("Store ") + thread + " thread stopped: " + e.what()).c_str());
    } catch (...) {
        log_error((std::string("Store ") + thread + " thread stopped").c_str());
    }
    fail();
}

void SqliteStore::fail() {
    writable_ = false;
    {
        std::lock_guard<std::mutex> lock(state_);
        failed_ = true;
    }
    completed_.notify_all();
    if (wake_) wake_();
}

bool SqliteStore::start(std::function<void()> wake, std::string &error) {
    if (started_) return true;
    wake_ = std::move(wake);
    const char *file = sqlite3_db_filename(db_.get(), "main");
    const bool on_disk = file && *file;
    if (!on_disk) {
        error = "the store needs a database file";
        return false;
    }
    // Commits stop waiting for the disk only when the syncer can sync the log itself.
    std::string log_path = std::string(file) + "-wal";
    if (options_.sync) {
        log_fd_ = open(log_path.c_str(), O_RDONLY | O_CLOEXEC);
        // SQLite syncs the directory of a log it has just made at the log's first sync; with
        // commits that no longer sync, that is done here, or a power cut could lose a new log.
        if (log_fd_ >= 0 && sync_directory_of(log_path) != 0) {
            close(log_fd_);
            log_fd_ = -1;
        }
        exec(db_.get(), log_fd_ >= 0 ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL");
    } else {
        exec(db_.get(), "PRAGMA synchronous=OFF");
    }
    checkpointer_.on_failure = [this] { fail(); };
    if (checkpointer_.start(file))
        sqlite3_wal_hook(
            db_.get(),
            [](void *checkpointer, sqlite3 *db, const char *, int pages) {
                static_cast<Checkpointer *>(checkpointer)->after_commit(db, pages);
                return SQLITE_OK;
            },
            &checkpointer_);
    for (unsigned i = 0; i < std::max(1u, options_.readers); i++) {
        DbPtr reader = open_reader(file);
        if (!reader) break;
        reader_dbs_.push_back(std::move(reader));
    }
    if (reader_dbs_.empty()) {
        error = "cannot open a reading connection to the database";
        stop();
        return false;
    }
    bool ok = start_background_thread(writer_, [this] { guarded("writer", [this] { run_writer(); }); }, "store-writer") &&
              start_background_thread(syncer_, [this] { guarded("sync", [this] { run_syncer(); }); }, "store-sync");
    for (size_t i = 0; i < reader_dbs_.size(); i++) reader_wake_.push_back(std::make_unique<std::condition_variable>());
    for (size_t i = 0; i < reader_dbs_.size(); i++) {
        if (!ok) break;
        sqlite3 *db = reader_dbs_[i].get();
        std::thread thread;
        ok = start_background_thread(thread, [this, db, i] { guarded("reader", [this, db, i] { run_reader(db, i); }); },
                                     "store-reader");
        if (ok) readers_.push_back(std::move(thread));
    }
    started_ = true;
    if (!ok) {
        error = "cannot start the store's threads";
        stop();
        return false;
    }
    return true;
}

void SqliteStore::stop() {
    if (!started_) {
        if (db_) {
            cache_->clear();
            reader_dbs_.clear();
        }
        return;
    }
    started_ = false;
    // Writes first, then their syncs, then the reads that may wait on them.
    {
        std::lock_guard<std::mutex> lock(state_);
        stopping_writer_ = true;
    }
    write_work_.notify_all();
    if (writer_.joinable()) writer_.join();
    {
        std::lock_guard<std::mutex> lock(state_);
        stopping_syncer_ = true;
    }
    sync_work_.notify_all();
    if (syncer_.joinable()) syncer_.join();
    // A read holds nothing that must outlive the process, so it is not waited for: the flag stops
    // the ones still queued at their first progress check, the interrupt the running ones now
    // (safe from this thread: each connection stays open until its reader is joined).
    abandon_reads_ = true;
    for (DbPtr &reader : reader_dbs_) sqlite3_interrupt(reader.get());
    {
        std::lock_guard<std::mutex> lock(state_);
        stopping_readers_ = true;
        for (auto &wake : reader_wake_) wake->notify_all();
    }
    for (std::thread &t : readers_) t.join();
    readers_.clear();
    reader_dbs_.clear();
    sqlite3_wal_hook(db_.get(), nullptr, nullptr);
    checkpointer_.stop();
    if (log_fd_ >= 0) {
        close(log_fd_);
        log_fd_ = -1;
    }
    exec(db_.get(), "PRAGMA synchronous=FULL");
    completed_.notify_all();
}

// The waits below re-check their conditions under state_, so a thread is woken after the lock is
// let go: woken under it, it would only block again on the lock and need a second wake-up.
uint64_t SqliteStore::submit(std::vector<EventPtr> events) {
    uint64_t first;
    {
        std::lock_guard<std::mutex> lock(state_);
        first = next_ticket_;
        for (EventPtr &event : events) {
            write_queue_.push_back({next_ticket_++, std::move(event)});
            outstanding_++;
        }
        writes_pending_.fetch_add(events.size(), std::memory_order_relaxed);
    }
    write_work_.notify_one();
    return first;
}

uint64_t SqliteStore::read_job(uint64_t source, StoreCompletion::Kind kind, std::vector<Filter> filters, size_t max_keys,
                               std::function<void(StoreCompletion &)> prepare) {
    std::condition_variable *idle = nullptr;
    uint64_t ticket;
    {
        std::lock_guard<std::mutex> lock(state_);
        ticket = next_ticket_++;
        outstanding_++;
        read_queue_.push(source, {kind, ticket, std::move(filters), max_keys, std::move(prepare)});
        queued_reads_.store(read_queue_.ready());
        // A job its source may not have out yet waits for one of that source's to end, whose
        // reader takes it.
        if (!idle_readers_.empty() && !reader_spinning_.load() && read_queue_.ready()) {
            idle = reader_wake_[idle_readers_.back()].get();
            idle_readers_.pop_back();
        }
    }
    if (idle) idle->notify_one();
    return ticket;
}

std::vector<StoreCompletion> SqliteStore::take() {
    std::lock_guard<std::mutex> lock(state_);
    std::vector<StoreCompletion> out;
    out.swap(completions_);
    wake_pending_.store(false);
    return out;
}

void SqliteStore::wait() {
    std::unique_lock<std::mutex> lock(state_);
    completed_.wait(lock, [this] { return !completions_.empty() || outstanding_ == 0 || !started_ || failed_; });
}

void SqliteStore::push(StoreCompletion completion) {
    completions_.push_back(std::move(completion));
    outstanding_--;
}

StoreVerdict SqliteStore::admit(const EventRecord &event, EventChanges changes, bool &new_row, int64_t &rowid,
                                bool &spoiled) {
    StoreVerdict verdict;
    verdict.reason = verdict.cause = kStoreFailed;
    new_row = false;
    if (!writable_) {
        verdict.reason = verdict.cause = kNotWritable;
        return verdict;
    }
    // An error such as a full disk may have rolled the whole transaction back. What came after
    // would then commit event by event, outside the batch, and be refused at its end all the same.
    if (sqlite3_get_autocommit(db_.get())) {
        spoiled = true;
        return verdict;
    }
    std::string refusal = banned_.counter >= 0 ? banned_refusal(banned_, event) : moderation_refusal(*cache_, event);
    if (refusal.empty()) refusal = refusal_before_store(*cache_, event, vanish_requests_);
    if (!refusal.empty()) {
        if (refusal != kStoreFailed) log_warning(("Event refused: " + refusal).c_str());
        verdict.reason = verdict.cause = refusal;
        if (sqlite3_get_autocommit(db_.get())) spoiled = true;
        return verdict;
    }
    // The event, the versions it replaces and the events it deletes change together or not at all;
    // the rest of the batch stays.
    const bool savepoint = changes == EventChanges::InSavepoint;
    if (savepoint) {
        sqlite3_stmt *begin = cache_->get("SAVEPOINT event_changes");
        if (!begin || sqlite3_step(begin) != SQLITE_DONE) {
            log_error("Failed to begin transaction");
            return verdict;
        }
    }
    InsertResult inserted = insert_event_rows(*cache_, event, SearchRow::Later, &rowid);
    bool ok = inserted != InsertResult::Failed;
    if (inserted == InsertResult::Inserted && apply_after_store(*cache_, event) != 0) {
        log_error("Failed to apply replacement or deletion");
        ok = false;
    }
    if (savepoint) {
        if (!ok)
            if (sqlite3_stmt *rollback = cache_->get("ROLLBACK TO event_changes")) sqlite3_step(rollback);
        if (sqlite3_stmt *release = cache_->get("RELEASE event_changes")) sqlite3_step(release);
    }
    // Without a savepoint, part of a failed event's changes may be in the transaction.
    if ((!ok && !savepoint) || sqlite3_get_autocommit(db_.get())) spoiled = true;
    if (!ok) return verdict;
    verdict.accepted = true;
    verdict.reason.clear();
    verdict.cause.clear();
    verdict.stored_new = inserted == InsertResult::Inserted;
    new_row = verdict.stored_new;
    if (new_row && event.kind == 62) vanish_requests_ = true;
    return verdict;
}

bool SqliteStore::begin_batch() {
    if (!exec(db_.get(), "BEGIN IMMEDIATE")) return false;
    // Once a transaction: the bans cannot change under it. When they cannot be read, admit looks
    // each event up, and answers its failure as it always did.
    refresh_banned(*cache_, banned_);
    // Most relays never store a request to vanish: then no event needs its author looked up.
    vanish_requests_ = any_vanish_request(*cache_) != 0;
    return true;
}

Batch SqliteStore::write_batch(std::deque<Submitted> &events) {
    Batch batch;
    const auto deadline = std::chrono::steady_clock::now() + options_.batch_time;
    // Immediate: the write lock is taken (waiting out another process's write) before the rules
    // read, since a deferred transaction that has read cannot wait for the lock once another
    // writer has committed meanwhile; it would fail the whole batch at once.
    bool open = begin_batch();
    // First without a savepoint per event: each would copy every page its event touches first into
    // the statement journal, at a cost near that of the inserts. Almost every batch stands as it
    // is; once an event fails part-way, what the batch took is rolled back and stored again event
    // by event, as is the rest of the batch. Until then the lines of its events are kept, so that
    // each comes once, from the pass that stands.
    EventChanges changes = EventChanges::Together;
    bool spoiled = false; // with InSavepoint: SQLite rolled the transaction back
    const bool held = open;
    if (held) log_hold();
    while (!spoiled && !events.empty() && (batch.outcomes.empty() || std::chrono::steady_clock::now() < deadline)) {
        Submitted next = std::move(events.front());
        events.pop_front();
        Outcome outcome{next.ticket, std::move(next.event), {}, false};
        if (open) {
            outcome.verdict = admit(*outcome.event, changes, outcome.new_row, outcome.rowid, spoiled);
        } else {
            outcome.verdict.reason = outcome.verdict.cause = writable_ ? kStoreFailed : kNotWritable;
        }
        batch.outcomes.push_back(std::move(outcome));
        if (!spoiled || changes == EventChanges::InSavepoint) continue;
        changes = EventChanges::InSavepoint;
        spoiled = false;
        log_release_held(false);
        if (!sqlite3_get_autocommit(db_.get())) exec(db_.get(), "ROLLBACK");
        open = begin_batch();
        // Once SQLite itself has rolled this one back, the events after are refused unwritten
        // (the commit fails, and refuses the batch), and the rest waits for the next batch.
        for (Outcome &o : batch.outcomes) {
            o.new_row = false;
            if (open && !spoiled) {
                o.verdict = admit(*o.event, changes, o.new_row, o.rowid, spoiled);
            } else {
                const char *reason = writable_ ? kStoreFailed : kNotWritable;
                o.verdict = {false, false, reason, reason};
            }
        }
    }
    if (held && changes == EventChanges::Together) log_release_held(true);
    if (!open) {
        log_error((std::string("Failed to begin transaction: ") + sqlite3_errmsg(db_.get())).c_str());
        return batch;
    }
    // The search rows of the batch, after its last savepoint (see SearchRow): one flush of the
    // search table at the commit. A failure refuses the whole batch, as a failed commit does.
    // An event of the batch can have been deleted only by a later one of its author that replaces
    // or deletes (the rules touch no other author's events); only those are looked for again.
    std::vector<InsertedRow> inserted;
    std::unordered_set<std::string_view> deleting_later;
    for (auto o = batch.outcomes.rbegin(); o != batch.outcomes.rend(); ++o) {
        if (!o->new_row) continue;
        const EventRecord &event = *o->event;
        inserted.push_back({o->rowid, &event, deleting_later.contains(event.pubkey)});
        if (event.kind == 5 || event.kind_class == KindClass::Replaceable || event.kind_class == KindClass::Addressable)
            deleting_later.insert(event.pubkey);
    }
    std::reverse(inserted.begin(), inserted.end());
    const bool words = insert_search_rows(*cache_, inserted, g_search.kinds);
    if (!words) log_error("Failed to index events for search");
    // Held back before they become visible: a reader that sees the commit must also see them held.
    size_t new_rows = 0;
    {
        std::lock_guard<std::mutex> lock(state_);
        for (const Outcome &o : batch.outcomes)
            if (o.new_row) {
                held_[o.event->id] = {o.event, false};
                new_rows++;
            }
    }
    // An error such as a full disk may already have rolled the transaction back; then COMMIT fails
    // too, and every event of the batch is refused rather than silently half-kept.
    bool committed = words && !sqlite3_get_autocommit(db_.get()) && exec(db_.get(), "COMMIT");
    if (!committed) {
        char message[256];
        std::snprintf(message, sizeof message, "Failed to commit %zu events: %s", new_rows, sqlite3_errmsg(db_.get()));
        log_error(message);
        if (!sqlite3_get_autocommit(db_.get())) exec(db_.get(), "ROLLBACK");
    }
    std::lock_guard<std::mutex> lock(state_);
    for (Outcome &o : batch.outcomes) {
        if (!o.new_row) continue;
        if (committed) {
            held_[o.event->id].committed = true;
        } else {
            held_.erase(o.event->id);
            o.new_row = false;
        }
    }
    if (!committed)
        for (Outcome &o : batch.outcomes)
            if (o.verdict.accepted) o.verdict = {false, false, kStoreFailed, kStoreFailed};
    batch.committed = committed;
    return batch;
}

// Expired events go in small batches on a schedule that load does not push back: a flood of
// events must not keep expired ones served.
void SqliteStore::purge_when_due() {
    purge_banned();
    auto now = std::chrono::steady_clock::now();
    if (!more_to_purge_ && now < next_purge_) return;
    next_purge_ = now + options_.purge_every;
    if (!exec(db_.get(), "BEGIN IMMEDIATE")) return;
    int purged = purge_expired_events(*cache_, unix_now(), kPurgeBatch);
    if (purged < 0 || !exec(db_.get(), "COMMIT")) {
        if (!sqlite3_get_autocommit(db_.get())) exec(db_.get(), "ROLLBACK");
        log_error("Failed to purge expired events");
        more_to_purge_ = false;
        return;
    }
    // A full batch means more are waiting: go on after the next batch instead of in 30 seconds.
    more_to_purge_ = purged == kPurgeBatch;
    if (purged > 0) {
        char message[64];
        std::snprintf(message, sizeof message, "Purged %d expired events", purged);
        log_info(message);
    }
}

// Stored events of banned pubkeys and banned events go in small transactions between batches,
// as soon as the counter shows a change, so that a ban of a prolific author does not hold up
// the writes of everyone else.
void SqliteStore::purge_banned() {
    auto now = std::chrono::steady_clock::now();
    int64_t counter = read_moderation_counter(*cache_);
    if (counter < 0 || (counter == moderation_seen_ && !more_banned_ && now < next_ban_scan_)) return;
    moderation_seen_ = counter;
    next_ban_scan_ = now + options_.purge_every;
    if (!exec(db_.get(), "BEGIN IMMEDIATE")) return;
    int deleted = delete_banned_events(*cache_, kPurgeBatch);
    if (deleted < 0 || !exec(db_.get(), "COMMIT")) {
        if (!sqlite3_get_autocommit(db_.get())) exec(db_.get(), "ROLLBACK");
        log_error("Failed to delete the events of banned pubkeys");
        more_banned_ = false;
        return;
    }
    more_banned_ = deleted == kPurgeBatch;
    if (deleted > 0) {
        char message[96];
        std::snprintf(message, sizeof message, "Deleted %d events of banned pubkeys or banned events", deleted);
        log_info(message);
    }
}

void SqliteStore::run_writer() {
    std::unique_lock<std::mutex> lock(state_);
    for (;;) {
        write_work_.wait_for(lock, std::chrono::seconds(1),
                             [this] { return stopping_writer_ || !write_queue_.empty() || vanishing_ || moderation_changed_; });
        moderation_changed_ = false;
        if (write_queue_.empty()) {
            if (stopping_writer_) return;
            lock.unlock();
            // Woken for a vanish, the purge keeps its own schedule (its first after a second).
            if (vanishing_)
                vanish_step();
            else
                purge_when_due();
            log_flush();
            lock.lock();
            continue;
        }
        std::deque<Submitted> events;
        while (!write_queue_.empty() && events.size() < options_.batch_events) {
            events.push_back(std::move(write_queue_.front()));
            write_queue_.pop_front();
        }
        lock.unlock();
        Batch batch = write_batch(events);
        purge_when_due();
        log_flush();
        lock.lock();
        // What the time bound left goes first into the next batch, in its order.
        while (!events.empty()) {
            write_queue_.push_front(std::move(events.back()));
            events.pop_back();
        }
        for (const Outcome &o : batch.outcomes)
            if (o.new_row && o.event->kind == 62) vanishing_ = true;
        // Every batch goes the same way, so that verdicts come back in the order of submission.
        unsynced_batches_.push_back(std::move(batch));
        sync_work_.notify_one();
        // A vanish goes on between batches, each step for at most a batch's time, after the
        // batch is on its way: writes keep being answered while a large author is deleted.
        if (vanishing_) {
            lock.unlock();
            vanish_step();
            lock.lock();
        }
    }
}

void SqliteStore::vanish_step() {
    if (!vanishing_ || !writable_) return;
    // Without a write lock when nothing is pending (at every start, tools too).
    {
        sqlite3_stmt *pending = cache_->get("SELECT 1 FROM vanished WHERE pending = 1 LIMIT 1");
        if (!pending) {
            vanishing_ = false;
            return;
        }
        StatementReset reset{pending};
        if (sqlite3_step(pending) != SQLITE_ROW) {
            vanishing_ = false;
            return;
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + options_.batch_time;
    if (!exec(db_.get(), "BEGIN IMMEDIATE")) return;
    int64_t deleted = 0;
    bool done = false, failed = false;
    do {
        const int n = delete_vanished_events(*cache_, kVanishChunk, done);
        if (n < 0) {
            failed = true;
            break;
        }
        deleted += n;
    } while (!done && std::chrono::steady_clock::now() < deadline);
    if (failed || !exec(db_.get(), "COMMIT")) {
        if (!sqlite3_get_autocommit(db_.get())) exec(db_.get(), "ROLLBACK");
        // Left for the next start rather than tried again at every batch.
        log_error("Failed to delete the events of a pubkey that asked to vanish");
        vanishing_ = false;
        return;
    }
    vanish_deleted_ += deleted;
    vanish_steps_++;
    if (!done) return;
    vanishing_ = false;
    if (vanish_deleted_ > 0) {
        char message[96];
        std::snprintf(message, sizeof message, "Deleted %lld events of pubkeys that asked to vanish, in %lld steps",
                      static_cast<long long>(vanish_deleted_), static_cast<long long>(vanish_steps_));
        log_info(message);
    }
    vanish_deleted_ = vanish_steps_ = 0;
}

void SqliteStore::publish(std::vector<Batch> &batches, bool synced) {
    // state_ is held. The verdicts and the release of their rows go together, so that a reader
    // either still holds a row back or comes after its verdict.
    for (Batch &batch : batches) {
        uint32_t durable = 0;
        if (synced && batch.committed)
            for (const Outcome &o : batch.outcomes) durable += o.verdict.accepted ? 1 : 0;
        for (size_t i = 0; i < batch.outcomes.size(); i++) {
            Outcome &o = batch.outcomes[i];
            if (o.new_row) {
                if (synced) {
                    held_.erase(o.event->id);
                } else {
                    // Committed and visible to a fresh connection, but not known to be on the
                    // disk: refused, and kept out of every answer.
                    o.verdict = {false, false, kStoreFailed, kStoreFailed};
                }
            } else if (!synced && o.verdict.accepted) {
                o.verdict = {false, false, kStoreFailed, kStoreFailed};
            }
            StoreCompletion c;
            c.kind = StoreCompletion::Kind::Verdict;
            c.ticket = o.ticket;
            c.verdict = std::move(o.verdict);
            c.event = std::move(o.event);
            if (i + 1 == batch.outcomes.size()) c.batch_events = durable;
            push(std::move(c));
        }
        writes_pending_.fetch_sub(batch.outcomes.size(), std::memory_order_relaxed);
    }
    batches.clear();
    completed_.notify_all();
}

void SqliteStore::run_syncer() {
    std::unique_lock<std::mutex> lock(state_);
    for (;;) {
        sync_work_.wait(lock, [this] { return stopping_syncer_ || !unsynced_batches_.empty(); });
        if (unsynced_batches_.empty()) return;
        std::vector<Batch> batches;
        batches.swap(unsynced_batches_);
        lock.unlock();
        bool wrote = false;
        for (const Batch &b : batches) wrote = wrote || b.committed;
        bool synced = !wrote || log_fd_ < 0 || (options_.sync_log ? options_.sync_log(log_fd_) : fdatasync(log_fd_)) == 0;
        if (!synced && writable_.exchange(false)) {
            // A later sync of the same file may report success over pages the kernel dropped, so
            // no later commit can be trusted either: writes are refused from now on.
            log_error("Failed to sync the database log; refusing writes from now on");
        }
        lock.lock();
        publish(batches, synced);
        lock.unlock();
        wake_service();
        lock.lock();
    }
}

void SqliteStore::answer(StatementCache &cache, ReadWatch &watch, ReadJob &job, size_t reader,
                         std::unique_lock<std::mutex> &lock) {
    StoreCompletion c;
    c.kind = job.kind;
    c.ticket = job.ticket;
    const int64_t now = unix_now();
    watch.over_budget = watch.abandoned = false;
    const std::chrono::milliseconds budget =
        job.kind == StoreCompletion::Kind::Keys ? options_.keys_budget : options_.query_budget;
    watch.deadline = budget.count() > 0 ? std::chrono::steady_clock::now() + budget
                                        : std::chrono::steady_clock::time_point::max();
    std::vector<EventPtr> held_in_snapshot;
    const std::optional<int> registers_at =
        job.kind == StoreCompletion::Kind::Count ? hll_offset(job.filters) : std::nullopt;
    HllRegisters registers{};
    std::vector<std::pair<std::string, std::string>> held_rows; // (id, pubkey)
    bool open;
    if (job.kind == StoreCompletion::Kind::Events || job.kind == StoreCompletion::Kind::Keys) {
        // Rows are held back before their commit makes them visible, and released only with
        // their verdicts: so whatever this snapshot holds is either still held when the answer
        // is pushed, or its verdict is ahead of the answer. The snapshot needs no lock.
        open = begin_snapshot(cache);
    } else {
        // A count cannot leave rows out one by one: it subtracts the held rows its snapshot holds,
        // so that snapshot is fixed (by its first read) while no commit changes what is held.
        lock.lock();
        open = begin_snapshot(cache);
        for (const auto &[id, held] : held_)
            if (held.committed) held_in_snapshot.push_back(held.event);
        lock.unlock();
    }
    std::vector<EventPtr> found;
    if (!open) {
        c.failed = true;
    } else if (job.kind == StoreCompletion::Kind::Events) {
        bool interrupted = false;
        const int expired = any_expired(cache, now, &interrupted);
        std::optional<std::vector<FoundEvent>> rows;
        if (expired >= 0) rows = query_events(cache, job.filters, now, &interrupted, expired == 0);
        if (!rows) {
            c.failed = true;
        } else {
            found.reserve(rows->size());
            for (FoundEvent &row : *rows) {
                auto event = std::make_shared<EventRecord>();
                if (!row.text.empty()) event->text = std::move(row.text);
                if (!event->text.empty() || (load_event_text(cache, row.rowid, event->text) && !event->text.empty())) {
                    // The answer needs only the text and what orders and holds back the events.
                    event->id = std::move(row.id);
                    event->created_at = row.created_at;
                    found.push_back(std::move(event));
                } else if (load_event(cache, row.id, *event)) {
                    found.push_back(std::move(event));
                } else if (watch.over_budget || watch.abandoned) {
                    // The ids are sorted: the events loaded so far are a prefix of them.
                    interrupted = true;
                    break;
                }
            }
        }
        c.truncated = interrupted;
    } else if (registers_at) {
        // The registers cannot subtract what the snapshot holds of the held rows, as the count
        // does: those rows are set aside, and added at the end if they are no longer held.
        std::unordered_set<std::string_view> held_ids;
        for (const EventPtr &event : held_in_snapshot) held_ids.insert(event->id);
        bool interrupted = false;
        int64_t counted = 0;
        const bool visited = visit_matching_authors(cache, job.filters[0], now, [&](std::string_view id, std::string_view pubkey) {
            if (held_ids.contains(id)) {
                held_rows.emplace_back(std::string(id), std::string(pubkey));
                return;
            }
            ++counted;
            hll_add(registers, *registers_at, pubkey);
        }, &interrupted);
        c.count = counted;
        c.failed = !visited;
        c.truncated = interrupted;
    } else if (job.kind == StoreCompletion::Kind::Keys) {
        const int64_t version = single_value(cache, "PRAGMA data_version", INT64_MIN, -1);
        const std::string key = filter_key(job.filters[0], job.max_keys);
        {
            std::lock_guard<std::mutex> lock(key_cache_lock_);
            if (version >= 0 && key_cache_.reader == reader && key_cache_.data_version == version &&
                key_cache_.filter == key && now < key_cache_.valid_until)
                c.keys = key_cache_.keys;
        }
        if (!c.keys) {
            bool interrupted = false;
            std::optional<std::vector<EventKey>> keys = query_event_keys(cache, job.filters[0], now, job.max_keys, &interrupted);
            c.failed = !keys;
            c.truncated = interrupted;
            if (keys) c.keys = std::make_shared<const std::vector<EventKey>>(std::move(*keys));
            const int64_t next_expiry =
                single_value(cache, "SELECT MIN(expires_at) FROM expiration WHERE expires_at > ?", now, INT64_MAX);
            // A set cut short by the read's budget is not the answer, only as much of it as was read.
            if (c.keys && !interrupted && version >= 0 && next_expiry >= 0 && c.keys->size() >= kCachedKeys) {
                std::lock_guard<std::mutex> lock(key_cache_lock_);
                key_cache_ = {reader, version, next_expiry, key, c.keys};
            }
        }
    } else {
        bool interrupted = false;
        c.count = count_events(cache, job.filters, now, &interrupted);
        c.failed = c.count < 0;
        c.truncated = interrupted;
        // Only a held row that this snapshot counted may be taken off again: an event that a
        // later one of its batch replaced or deleted is held with the batch, but its row is gone,
        // and taking it off as well counted too few (below zero on an empty answer).
        // Those the filters do not match are let go first, so that a count beside a large batch
        // looks up only what it might take off.
        if (!c.failed) std::erase_if(held_in_snapshot, [&](const EventPtr &event) {
            const bool matches = std::any_of(job.filters.begin(), job.filters.end(),
                                             [&](const Filter &filter) { return filter_matches(filter, *event); });
            return !matches || !row_in_snapshot(cache, event->id);
        });
    }
    if (watch.abandoned) {
        c.failed = true;
        c.truncated = false;
    } else if (c.truncated) {
        c.failed = c.failed || job.kind != StoreCompletion::Kind::Events;
        c.shape = filters_shape(job.filters);
    }
    watch.deadline = std::chrono::steady_clock::time_point::max();
    end_snapshot(cache);
    lock.lock();
    if (job.kind == StoreCompletion::Kind::Keys && c.keys && !held_.empty()) {
        // As for events: whatever this snapshot holds of the held rows is still held now. Each is
        // looked up by its time and id; only a set that holds one is copied without them.
        std::vector<EventKey> held;
        for (const auto &[id, entry] : held_) {
            EventKey key;
            key.created_at = entry.event->created_at;
            if (nostr_hex_to_bytes(id.c_str(), key.id.data(), key.id.size()) != 0) continue;
            if (std::binary_search(c.keys->begin(), c.keys->end(), key, key_less)) held.push_back(key);
        }
        if (!held.empty()) {
            std::sort(held.begin(), held.end(), key_less);
            auto kept = std::make_shared<std::vector<EventKey>>();
            kept->reserve(c.keys->size() - held.size());
            for (const EventKey &key : *c.keys)
                if (!std::binary_search(held.begin(), held.end(), key, key_less)) kept->push_back(key);
            c.keys = std::move(kept);
        }
    }
    if (job.kind == StoreCompletion::Kind::Events) {
        c.events.reserve(found.size());
        for (EventPtr &event : found)
            if (!held_.contains(event->id)) c.events.push_back(std::move(event));
    } else if (!c.failed && registers_at) {
        for (const auto &[id, pubkey] : held_rows) {
            if (held_.contains(id)) continue;
            c.count++;
            hll_add(registers, *registers_at, pubkey);
        }
        c.hll = hll_hex(registers);
    } else if (!c.failed) {
        // Each matches and was counted; synced meanwhile, its verdict came first and it stays.
        for (const EventPtr &event : held_in_snapshot)
            if (held_.contains(event->id)) c.count--;
    }
    if (job.prepare && job.kind == StoreCompletion::Kind::Events && !c.failed) {
        // Outside the lock, so that the readers prepare their answers side by side. What was
        // held back stays left out: its verdict, ahead or behind, brings it live.
        lock.unlock();
        job.prepare(c);
        lock.lock();
    }
    push(std::move(c));
    completed_.notify_all();
}

void SqliteStore::run_reader(sqlite3 *db, size_t index) {
    StatementCache cache(db);
    ReadWatch watch;
    watch.abandon = &abandon_reads_;
    watch.abandon_reads = &options_.abandon_reads;
    sqlite3_progress_handler(db, kProgressSteps, watch_read, &watch);
    // Only with cores to spare for it beside the service thread and another reader.
    const bool may_spin = reader_dbs_.size() >= 3;
    std::unique_lock<std::mutex> lock(state_);
    for (;;) {
        if (!read_queue_.ready() && !stopping_readers_ && may_spin && !reader_spinning_.exchange(true)) {
            lock.unlock();
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kReaderSpinMicroseconds);
            while (queued_reads_.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < until)
                __builtin_ia32_pause();
            // Cleared before the queue is looked at under the lock: a job pushed meanwhile either
            // is seen here or sees no spinner and wakes a sleeping reader.
            reader_spinning_.store(false);
            lock.lock();
        }
        if (!read_queue_.ready() && !stopping_readers_) {
            idle_readers_.push_back(index);
            reader_wake_[index]->wait(lock, [&] {
                return stopping_readers_ || std::find(idle_readers_.begin(), idle_readers_.end(), index) == idle_readers_.end();
            });
        }
        if (!read_queue_.ready()) {
            // What waits past its source's bound is taken by the readers of that source's jobs.
            if (stopping_readers_) break;
            continue;
        }
        auto [source, job] = read_queue_.pop();
        queued_reads_.store(read_queue_.ready());
        lock.unlock();
        answer(cache, watch, job, index, lock);
        read_queue_.finished(source);
        queued_reads_.store(read_queue_.ready());
        // Under load a wake is already owed, and the lock need not be let go and taken again.
        if (wake_ && !wake_pending_.exchange(true)) {
            lock.unlock();
            wake_();
            lock.lock();
        }
    }
    lock.unlock();
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    cache.clear();
}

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
    auto placeholders = [](size_t n) {
        std::string out;
        for (size_t i = 0; i < n; i++) out += i ? ", ?" : "?";
        return out;
    };
    if (options.has_since) sql += " AND created_at >= ?";
    if (options.has_until) sql += " AND created_at <= ?";
    if (!options.kinds.empty()) sql += " AND kind IN (" + placeholders(options.kinds.size()) + ")";
    if (!options.authors.empty()) sql += " AND pubkey IN (" + placeholders(options.authors.size()) + ")";
    sql += " ORDER BY created_at, id";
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
        StatementReset reset{stmt};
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
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            error = std::string("cannot query events: ") + sqlite3_errmsg(db.get());
            ok = false;
        }
    }
    exec(db.get(), "COMMIT");
    cache.clear();
    return ok;
}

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

bool SqliteStore::on_moderation_db(bool write, const std::function<bool(StatementCache &)> &body, std::string &error) {
    std::lock_guard<std::mutex> lock(moderation_mutex_);
    if (!moderation_db_) {
        sqlite3 *raw = nullptr;
        int rc = sqlite3_open_v2(options_.path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
        DbPtr db(raw);
        if (rc != SQLITE_OK) {
            error = "cannot open the database: " + std::string(raw ? sqlite3_errmsg(raw) : "out of memory");
            return false;
        }
        // It waits for the writer's current commit rather than failing on its lock.
        sqlite3_busy_timeout(db.get(), 5000);
        exec(db.get(), "PRAGMA synchronous=FULL");
        moderation_db_ = std::move(db);
        moderation_cache_ = std::make_unique<StatementCache>(moderation_db_.get(), 32);
    }
    sqlite3 *db = moderation_db_.get();
    if (!exec(db, write ? "BEGIN IMMEDIATE" : "BEGIN")) {
        error = std::string("cannot use the database: ") + sqlite3_errmsg(db);
        return false;
    }
    bool ok = body(*moderation_cache_);
    if (ok) ok = exec(db, "COMMIT");
    if (!ok) {
        if (error.empty()) error = std::string("database error: ") + sqlite3_errmsg(db);
        if (!sqlite3_get_autocommit(db)) exec(db, "ROLLBACK");
    }
    return ok;
}

bool SqliteStore::change_moderation(ModerationList list, const std::string &value, bool add, const std::string &reason,
                                    std::string &error) {
    std::optional<std::string> stored = moderation_value(list, value);
    if (!stored) {
        error = "not a valid " + std::string(moderation_list_name(list)) + " value: " + value;
        return false;
    }
    if (!on_moderation_db(
            true, [&](StatementCache &cache) { return write_moderation_row(cache, list, *stored, add, reason, unix_now()); },
            error))
        return false;
    {
        std::lock_guard<std::mutex> lock(state_);
        moderation_changed_ = true;
    }
    write_work_.notify_one();
    return true;
}

bool SqliteStore::set_relay_setting(const std::string &name, const std::string &value, std::string &error) {
    if (!relay_setting_name_valid(name)) {
        error = "not a relay setting: " + name;
        return false;
    }
    return on_moderation_db(true, [&](StatementCache &cache) { return write_relay_setting(cache, name, value); }, error);
}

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
    fresh = inserted;
    return true;
}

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

} // namespace

std::unique_ptr<EventStore> open_sqlite_store(const SqliteStoreOptions &options, std::string &error) {
    // Without this SQLite counts every allocation under one process-wide lock, which every reader
    // and the writer take thousands of times a request. It can only be set before SQLite starts
    // (a process that used SQLite first keeps the counting).
    static const int unused_counting = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)unused_counting;
    sqlite3 *raw = nullptr;
    // Through the layer that gathers each commit's log writes into one. Without SQLite's lock per
    // call (some two hundred an event): once started only the writer thread uses the connection,
    // and start and stop, on the starting thread, come before and after it.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (options.create ? SQLITE_OPEN_CREATE : 0);
    int rc = sqlite3_open_v2(options.path.c_str(), &raw, flags, log_write_vfs_name());
    DbPtr db(raw);
    if (rc != SQLITE_OK) {
        log_error("Cannot open database");
        error.clear(); // the line above says it
        return nullptr;
    }
    sqlite3_extended_result_codes(db.get(), 1);
    // Another process's write (pellmire-admin import, say) is waited out on the writer's thread
    // rather than failing the batch at once.
    sqlite3_busy_timeout(db.get(), 5000);
    std::string why;
    SchemaState state = schema_state(db.get(), why);
    if (state == SchemaState::NeedsUpgrade) {
        error = "database " + options.path + " was made by an older schema; upgrade it with: pellmire-admin upgrade";
        return nullptr;
    }
    if (state == SchemaState::NoTables && options.require_tables) {
        error = "cannot use database " + options.path + ": it lacks the tables of db/schema.sql (create them with: sqlite3 " +
                options.path + " < db/schema.sql)";
        return nullptr;
    }
    if (state == SchemaState::Unknown) {
        error = "cannot use database " + options.path + ": " + why;
        return nullptr;
    }
    exec(db.get(), "PRAGMA journal_mode=WAL");
    exec(db.get(), "PRAGMA synchronous=FULL");
    // A batch stored again event by event puts each inside its own savepoint, and statements that
    // write many rows keep a statement journal; their undo copies of the pages they touch would
    // otherwise spill to a temporary file once they pass 64 KiB.
    exec(db.get(), "PRAGMA temp_store=MEMORY");
    sqlite3_wal_autocheckpoint(db.get(), kCheckpointPages);
    tune_reads(db.get());
    if (!options.writer_sql.empty() && !exec(db.get(), options.writer_sql.c_str())) {
        error = "database " + options.path + ": " + sqlite3_errmsg(db.get());
        return nullptr;
    }
    log_success("Database connection established");
    return std::make_unique<SqliteStore>(options, std::move(db));
}
