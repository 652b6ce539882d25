// The SQLite store's class and what its parts share: sqlite_store.cpp opens, starts and stops
// it, store_writer.cpp runs its writer, store_syncer.cpp its syncer, store_readers.cpp its
// readers (with key_cache.h), and store_tools.cpp answers the blocking calls of the tools and the
// operator. Nothing here is for use outside the store: open_sqlite_store (sqlite_store.h) is.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "base/log.h"
#include "store/held_rows.h"
#include "store/retention.h"
#include "store/sqlite/checkpointer.h"
#include "store/sqlite/key_cache.h"
#include "store/sqlite/moderation_rows.h"
#include "store/sqlite/sqlite_store_options.h"
#include "store/sqlite/statement_cache.h"
#include "store/store_core.h"

namespace sqlite_store {

inline constexpr const char *kStoreFailed = "error: failed to store event";
inline constexpr const char *kNotWritable = "error: the relay cannot store events now";
inline constexpr int kPurgeBatch = 500;

struct SqliteCloser {
    void operator()(sqlite3 *db) const noexcept { sqlite3_close(db); }
};
using DbPtr = std::unique_ptr<sqlite3, SqliteCloser>;

inline int64_t unix_now() { return static_cast<int64_t>(std::time(nullptr)); }

inline bool exec(sqlite3 *db, const char *sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

/** A connection for reading the database at path, tuned as the readers' are; null when it cannot
 *  be opened. Any thread; one thread uses it at a time. */
DbPtr open_reader(const std::string &path);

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

class SqliteStore final : public StoreCore {
public:
    SqliteStore(SqliteStoreOptions options, DbPtr writer)
        : StoreCore(options.readers), options_(std::move(options)), db_(std::move(writer)) {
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
    uint64_t query_prepared(uint64_t source, std::vector<Filter> filters,
                            std::function<void(StoreCompletion &)> prepare) override {
        return queue_read(source, StoreCompletion::Kind::Events, std::move(filters), 0, std::move(prepare));
    }
    bool scan(const ScanOptions &options, const std::function<bool(const EventRecord &)> &sink, std::string &error) override;
    bool stats(StoreStats &out, std::string &error) override;
    bool authors_over(int64_t over, std::vector<std::pair<std::string, int64_t>> &out, std::string &error) override;
    bool change_moderation(ModerationList list, const std::string &value, bool add, const std::string &reason,
                           std::string &error) override;
    bool set_relay_setting(const std::string &name, const std::string &value, std::string &error) override;
    int64_t moderation_version() override;
    bool read_moderation(ModerationState &out, std::string &error) override;
    bool change_membership(const MembershipChange &change, MembershipOutcome &outcome, std::string &error) override;
    bool read_membership(MembershipState &out, std::string &error) override;
    bool reported_events(size_t limit, std::vector<ModerationEntry> &out, std::string &error) override;
    bool record_authorization(const std::string &id, int64_t created_at, int64_t forget_before, bool &fresh,
                              std::string &error) override;
    bool delete_matching(const std::vector<Filter> &filters, int64_t &deleted, std::string &error) override;

private:
    std::condition_variable *reader_for_new_read() override;
    void run_writer();
    void run_syncer();
    void run_reader(sqlite3 *db, size_t index);
    // BEGIN IMMEDIATE for a batch, with banned_, vanish_requests_ and deletion_requests_ brought up
    // to date in it.
    // False when it failed.
    bool begin_batch();
    // One batch from the front of events (what its time bound left stays there), its verdicts not
    // yet durable: its steps below. Writer thread.
    Batch write_batch(std::deque<Submitted> &events);
    // Admits events into one transaction until the batch's size or time is up. False when the
    // transaction could not be opened (the outcomes then refuse their events).
    bool admit_batch(std::deque<Submitted> &events, Batch &batch);
    // After an event's changes failed part-way: rolls back what the batch took and admits its
    // events again, each inside a savepoint of its own. False when the transaction could not be
    // opened again; spoiled as admit sets it.
    bool admit_again_one_by_one(Batch &batch, bool &spoiled);
    // The search rows of the batch's new events, in its transaction. False when they failed.
    bool insert_batch_search_rows(const Batch &batch);
    // Holds back the batch's new rows before the commit makes them visible; returns how many.
    size_t hold_new_rows(const Batch &batch);
    // Commits the batch when words (its search rows) went in; otherwise, or when the commit
    // fails, logs it and rolls the transaction back. Whether it committed.
    bool commit_batch(bool words, size_t new_rows);
    // The held rows of a committed batch may now be in a snapshot; those of one that failed are
    // let go, and all its events refused.
    void settle_held_rows(Batch &batch, bool committed);
    // How admit writes an event's changes: straight into the batch's transaction, or inside a
    // savepoint of their own that a failure rolls back alone.
    enum class EventChanges { Together, InSavepoint };
    // The verdict for event, written into the writer's open transaction; new_row when it was
    // inserted. Sets spoiled (leaves it otherwise) when the transaction cannot be trusted any
    // more: it was rolled back (by SQLite, on an error such as a full disk), or, with Together,
    // the event's changes failed part-way. Writer thread.
    StoreVerdict admit(const EventRecord &event, EventChanges changes, bool &new_row, int64_t &rowid, bool &spoiled);
    void purge_when_due();
    // One bounded step of the retention rules when a sweep is due or under way (retention.cpp).
    void retention_when_due();
    void vanish_step();
    void purge_banned();
    // Runs body on the connection for moderation calls (opened on first use), under its lock;
    // with write, inside one immediate transaction that commits when body returns true.
    bool on_moderation_db(bool write, const std::function<bool(StatementCache &)> &body, std::string &error);
    void publish(std::vector<Batch> &batches, bool synced);
    // Returns with state_lock (of state_, unlocked on entry) held, the completion pushed.
    void answer(StatementCache &cache, ReadWatch &watch, ReadJob &job, size_t reader,
                std::unique_lock<std::mutex> &state_lock);
    // One for each request kind: reads from one snapshot of cache's connection into c and returns
    // with state_lock held (unlocked on entry) and the held rows left out of c. Reader threads.
    void answer_events(StatementCache &cache, ReadWatch &watch, const ReadJob &job, int64_t now, StoreCompletion &c,
                       std::unique_lock<std::mutex> &state_lock);
    void answer_count(StatementCache &cache, ReadWatch &watch, const ReadJob &job, int64_t now, StoreCompletion &c,
                      std::unique_lock<std::mutex> &state_lock);
    // A count that also gives its authors' registers (from the register offset of hll_offset).
    void answer_count_with_registers(StatementCache &cache, ReadWatch &watch, const ReadJob &job, int registers_at,
                                     int64_t now, StoreCompletion &c, std::unique_lock<std::mutex> &state_lock);
    void answer_keys(StatementCache &cache, ReadWatch &watch, const ReadJob &job, size_t reader, int64_t now,
                     StoreCompletion &c, std::unique_lock<std::mutex> &state_lock);
    // Begins a snapshot that a count can correct: with the committed held rows it may hold, taken
    // under state_lock (unlocked on entry and on return). False when it could not begin.
    bool begin_counting_snapshot(StatementCache &cache, std::vector<EventPtr> &held_in_snapshot,
                                 std::unique_lock<std::mutex> &state_lock);

    const SqliteStoreOptions options_;
    DbPtr db_;                              // the writer's; the writer thread's once started
    std::unique_ptr<StatementCache> cache_; // the writer's statements

    // Under state_, beside the core's queues: batches, readers, the held-back rows.
    std::condition_variable sync_work_;
    std::vector<Batch> unsynced_batches_;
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
    // New rows not yet known to be on the disk, by id: left out of answers until synced; for
    // ever after a failed sync.
    HeldRows<std::string> held_;
    bool stopping_writer_ = false, stopping_syncer_ = false, stopping_readers_ = false;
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
    RetentionCursor retention_; // the writer's
    // The writer's: whether the vanished table may hold a row in its open write transaction.
    bool vanish_requests_ = true;
    // The writer's: whether the deletion table may hold a row in its open write transaction.
    bool deletion_requests_ = true;
    std::chrono::steady_clock::time_point next_ban_scan_{};
    std::mutex moderation_mutex_;      // guards the two below
    DbPtr moderation_db_;              // for the moderation calls, which any thread may make
    std::unique_ptr<StatementCache> moderation_cache_;
    Checkpointer checkpointer_;
    std::thread writer_, syncer_;
    std::vector<std::thread> readers_;
    std::vector<DbPtr> reader_dbs_;
};

} // namespace sqlite_store
