// Checkpoints of the write-ahead log on a connection and thread of their own, so that copying
// pages into the database file and syncing it never hold up the commits behind them.
#pragma once
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

struct sqlite3;

// A checkpoint copies each changed page into the database file once, however often it changed
// since the last one, and syncs that file: after 10,000 pages (about 40 MiB of log) rather than
// SQLite's default of 1,000 the same index pages are copied and synced far less often.
constexpr int kCheckpointPages = 10000;

// A background checkpoint cannot start the log afresh while commits go on behind it: only a
// checkpoint that reaches the log's end, just before a write, can. Past this length (about
// 200 MiB) the writer makes one itself, which is quick because the background has copied the rest.
constexpr int kLogLimitPages = 50000;

// In the last kCheckpointPages before kLogLimitPages, a background checkpoint is asked for once
// the log has grown by this much past what the last one copied, so that little is left to the
// writer's own.
constexpr int kCatchUpPages = 1000;

/** Owned by the store. start and stop are called by the thread that starts and stops the store's
 *  writer; after_commit by the writing thread, which may go on while start or stop run. */
class Checkpointer {
public:
    Checkpointer() = default;
    /** Stops, as stop does. */
    ~Checkpointer();
    Checkpointer(const Checkpointer &) = delete;
    Checkpointer &operator=(const Checkpointer &) = delete;

    /** Opens a connection of its own to the database at path (with the default file layer) and
     *  starts the thread. True when both run, also when started already; false when either cannot
     *  be had, and then nothing is left open or running. */
    bool start(const std::string &path);
    /** Waits for a checkpoint in progress, ends the thread and closes the connection. Does nothing
     *  when not started. */
    void stop();
    /** Given the log's length in pages after a commit on the writing connection db: from
     *  kCheckpointPages on, and once it has grown by kCheckpointPages (in the last kCheckpointPages
     *  before kLogLimitPages, by kCatchUpPages) since the end of what the last checkpoint copied,
     *  asks the thread for a passive checkpoint unless one is running, which syncs the database
     *  file after it copied (a sync that fails stops the thread through on_failure); from
     *  kLogLimitPages on, when none is running, makes one on db itself before returning, so that
     *  the next write starts the log afresh. Does nothing while not started. A checkpoint that
     *  fails is logged; it leaves the log as long as it was. */
    void after_commit(sqlite3 *db, int log_pages);

    // Called on the checkpoint thread when an error escapes it (logged first); set before start.
    std::function<void()> on_failure;

private:
    void run();

    std::mutex mutex_; // guards everything below but thread_
    std::condition_variable wanted_;
    bool requested_ = false;
    bool running_ = false; // a checkpoint is in progress on the thread
    bool stopping_ = false;
    int copied_to_ = 0; // the log's length in pages that the last checkpoint copied up to
    sqlite3 *db_ = nullptr; // the thread's own connection; set while started
    std::thread thread_;
};
