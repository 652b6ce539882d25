// The PostgreSQL store's class and what its parts share: pg_store.cpp opens, starts and stops
// it, pg_writer.cpp runs its writer, pg_readers.cpp its readers, pg_listener.cpp its listener,
// and pg_store_tools.cpp answers the blocking calls of the tools and the operator. Nothing here
// is for use outside the store: open_pg_store (pg_store.h) is.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "store/held_rows.h"
#include "store/retention.h"
#include "store/postgresql/pg_connection.h"
#include "store/postgresql/pg_link.h"
#include "store/postgresql/pg_store_options.h"
#include "store/store_core.h"

namespace pg_store {

inline constexpr const char *kChannel = "pellmire_events";
inline constexpr int kPurgeBatch = 500;
// An OK true must mean the commit is on the primary's disk (and, with synchronous standbys, on
// theirs), whatever the server's default: anything weaker is raised to on. A server set to
// remote_apply keeps it: its commits return once the standbys show them, which is what lets
// readers on a standby see every event as soon as it is acknowledged.
inline constexpr const char *kWriterSetup =
    "SELECT set_config('synchronous_commit', CASE current_setting('synchronous_commit') WHEN 'remote_apply' "
    "THEN 'remote_apply' ELSE 'on' END, false)";

// How every read of the store begins, on its threads and for the tools: one snapshot for all of it.
inline constexpr const char *kBeginSnapshot = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";

// One read's pipeline as it ran: its wait, how far it came and how it ended, on which connection
// (to settle it after a cut), and the results its kind reads after.
struct PgRead {
    PgWait wait;
    PgStream stream;
    PgStreamEnd end = PgStreamEnd::Done;
    PGconn *conn = nullptr;
    std::vector<PgResultPtr> results; // by statement: a failure, or a count's or keys' statement
    // Statement i's result when it came and failed; else null.
    const PGresult *failure(size_t i) const {
        return i < stream.received && results[i] && !pg_ok(results[i].get()) ? results[i].get() : nullptr;
    }
};

// A batch as one pipeline: BEGIN, the author locks, each event's statements, COMMIT and NOTIFY.
struct BatchPipeline {
    std::vector<PgStatement> statements;
    std::vector<size_t> statement_of; // by event: the index of its statement, or SIZE_MAX when left out
    size_t first_event = 0;           // the first event's statement
    size_t commit_at = 0;             // the COMMIT
};

// How a batch's pipeline ran.
struct BatchRun {
    bool ran = false;     // every statement was answered (or there was nothing to write)
    bool reached = false; // the writer's connection was up
    bool committed = false;
    std::optional<uint64_t> xid;      // the batch's transaction, held back until its verdicts
    std::vector<PgResultPtr> results; // once the transaction began: of the statements after BEGIN
};

// An event read with the transaction that wrote it, which tells whether it is held back.
struct Found {
    EventPtr event;
    uint64_t xid;
};

inline int64_t unix_now() { return static_cast<int64_t>(std::time(nullptr)); }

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
    void run_reader();
    void run_listener();
    // One batch, its verdicts pushed: the steps below. Writer thread.
    void write_batch(std::vector<Submitted> &batch);
    // The batch's pipeline; verdicts receives the refusals of the events it leaves out.
    BatchPipeline batch_pipeline(const std::vector<Submitted> &batch, std::vector<StoreVerdict> &verdicts) const;
    // Runs the pipeline of a batch of `events` on the writer's connection (dropped when it broke).
    BatchRun run_batch(BatchPipeline &pipeline, size_t events);
    // Opens the batch's transaction (the pipeline's BEGIN) and holds its id. False when the
    // connection broke, with a line in error; run.xid unset when the server refused it.
    bool begin_held_transaction(PGconn *conn, BatchPipeline &pipeline, BatchRun &run, PgWait &wait, std::string &error);
    // Pushes the verdicts and lets the batch's transaction go, together.
    void publish_batch(std::vector<Submitted> &batch, std::vector<StoreVerdict> &verdicts, const BatchRun &run,
                       uint32_t durable);
    void purge_when_due();
    // One bounded step of the retention rules when a sweep is due or under way (pg_retention.cpp).
    void retention_when_due();
    void purge_banned();
    // Takes the moderation counter as read or written here; a change wakes the writer to delete
    // what may now be banned. Any thread.
    void note_counter(int64_t counter);
    // Runs body on the connection for moderation calls (opened on first use, and again after a
    // failure), under its lock. Any thread.
    bool on_moderation_conn(const std::function<bool(PGconn *, std::string &)> &body, std::string &error);
    void answer(Link &link, ReadJob &job);
    // One for each request kind: reads in one snapshot on link's connection into c and returns with
    // state_lock held (unlocked on entry) and the held transactions' rows left out of c. Reader threads.
    void answer_events(Link &link, ReadJob &job, int64_t now, PgRead &read, StoreCompletion &c,
                       std::unique_lock<std::mutex> &state_lock);
    void answer_keys(Link &link, ReadJob &job, int64_t now, PgRead &read, StoreCompletion &c,
                     std::unique_lock<std::mutex> &state_lock);
    void answer_count(Link &link, ReadJob &job, int64_t now, PgRead &read, StoreCompletion &c,
                      std::unique_lock<std::mutex> &state_lock);
    // Runs statements (a snapshot's BEGIN, the kind's, COMMIT) unless none is the kind's, handing
    // each of the kind's results that holds rows to rows (when given) as it comes; the rest are
    // kept in read.results. Sets c.failed and c.truncated. True when the kind's results are there
    // to be read (a cut answer's too); false when there are none, or the read failed (logged).
    bool run_read(Link &link, const std::vector<PgStatement> &statements,
                  const std::function<void(size_t, const PGresult *)> &rows, PgRead &read, StoreCompletion &c);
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

    std::chrono::steady_clock::time_point next_purge_{};
    bool more_to_purge_ = true;
    // The writer's: whether banned events may be left, and when to look for them anyway (a ban
    // made while this process was away, rows a pass skipped as locked).
    bool more_banned_ = true;
    RetentionCursor retention_; // the writer's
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

} // namespace pg_store
