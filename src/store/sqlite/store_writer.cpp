#include "store/sqlite/store_writer.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "app/background_thread.h"
#include "store/sqlite/checkpointer.h"
#include "store/sqlite/event_rules.h"
#include "app/log.h"
#include "store/sqlite/store.h"

namespace {

constexpr size_t kBatchEvents = 1000;
constexpr auto kBatchTime = std::chrono::milliseconds(20);
constexpr auto kPurgeEvery = std::chrono::seconds(30);
constexpr int kPurgeBatch = 500;

struct Writer {
    std::mutex mutex; // guards everything below but `database`
    std::condition_variable work;  // jobs queued, or stop asked
    std::condition_variable idle;  // a batch finished
    std::deque<JsonPtr> queue;
    std::vector<StoreBatch> finished;
    bool busy = false;
    bool stopping = false;
    bool stopping_sync = false;
    bool running = false;
    std::function<void()> wake;
    std::thread thread;
    // Held by whoever uses g_db: the thread during a batch or a purge, a reader while quiesced.
    std::mutex database;
    std::chrono::steady_clock::time_point last_purge;
    bool more_to_purge = true;
    // Committed batches wait here for the log to reach the disk: the syncing thread makes one
    // fdatasync of the log cover every batch committed meanwhile, while this thread goes on
    // with the next. -1 when commits sync themselves (synchronous=FULL).
    int log_fd = -1;
    std::vector<StoreBatch> unsynced;
    bool syncing = false;
    std::condition_variable sync_work;
    std::thread sync_thread;
    Checkpointer checkpointer;
};
Writer g_writer;

bool all_done() {
    return g_writer.queue.empty() && !g_writer.busy && g_writer.unsynced.empty() && !g_writer.syncing;
}

void finish(std::vector<StoreBatch> &batches) {
    for (StoreBatch &b : batches) g_writer.finished.push_back(std::move(b));
    batches.clear();
    g_writer.idle.notify_all();
    if (g_writer.wake) g_writer.wake();
}

void refuse_uncommitted(StoreBatch &batch) {
    for (StoreOutcome &outcome : batch.outcomes) {
        EventVerdict &v = outcome.verdict;
        if (!v.entered_batch || v.result != 0) continue;
        v.result = -1;
        v.reason = v.cause = "error: failed to store event";
        v.stored_new = false;
    }
    batch.committed = 0;
}

void run_syncer() {
    std::unique_lock<std::mutex> lock(g_writer.mutex);
    for (;;) {
        g_writer.sync_work.wait(lock, [] { return g_writer.stopping_sync || !g_writer.unsynced.empty(); });
        if (g_writer.unsynced.empty()) return;
        std::vector<StoreBatch> batches;
        batches.swap(g_writer.unsynced);
        g_writer.syncing = true;
        lock.unlock();
        bool wrote = false;
        for (const StoreBatch &b : batches) wrote = wrote || b.committed > 0;
        bool synced = !wrote || fdatasync(g_writer.log_fd) == 0;
        if (!synced) {
            // Committed, but not known to be on the disk: an OK would promise what may be lost.
            log_error("Failed to sync the database log");
            for (StoreBatch &b : batches) refuse_uncommitted(b);
        }
        lock.lock();
        g_writer.syncing = false;
        finish(batches);
    }
}

// Stores events from the front of `events` in one transaction and commits it: all of them, or as
// many as 20 ms of work allows, so that no reply waits long on a big batch; the rest stay in
// `events`.
StoreBatch store_batch(std::deque<JsonPtr> &events) {
    StoreBatch batch;
    const auto deadline = std::chrono::steady_clock::now() + kBatchTime;
    store_batch_begin();
    size_t entered = 0;
    while (!events.empty() && (batch.outcomes.empty() || std::chrono::steady_clock::now() < deadline)) {
        JsonPtr event = std::move(events.front());
        events.pop_front();
        EventVerdict verdict = admit_checked_event(event.get(), true);
        if (verdict.entered_batch) entered++;
        batch.outcomes.push_back({std::move(event), std::move(verdict)});
    }
    if (store_batch_commit() == 0) {
        batch.committed = entered;
        return batch;
    }
    char message[256];
    std::snprintf(message, sizeof message, "Failed to commit %zu events: %s", entered,
                  g_db ? sqlite3_errmsg(g_db) : "no database");
    log_error(message);
    refuse_uncommitted(batch);
    return batch;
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

int log_pages_hook(void *checkpointer, sqlite3 *db, const char *, int pages) {
    static_cast<Checkpointer *>(checkpointer)->after_commit(db, pages);
    return SQLITE_OK;
}

// Expired events go in small batches, at least every 30 seconds, so that no purge holds up
// the events waiting behind it for long.
void purge_when_due() {
    auto now = std::chrono::steady_clock::now();
    if (!g_writer.more_to_purge && now - g_writer.last_purge < kPurgeEvery) return;
    g_writer.last_purge = now;
    std::lock_guard<std::mutex> database(g_writer.database);
    if (store_batch_begin() != 0) return;
    int purged = purge_expired_events(static_cast<int64_t>(std::time(nullptr)), kPurgeBatch);
    if (store_batch_commit() != 0 || purged < 0) {
        log_error("Failed to purge expired events");
        g_writer.more_to_purge = false;
        return;
    }
    // A full batch means more are waiting: go on at once instead of in 30 seconds.
    g_writer.more_to_purge = purged == kPurgeBatch;
    if (purged > 0) {
        char message[64];
        std::snprintf(message, sizeof message, "Purged %d expired events", purged);
        log_info(message);
    }
}

void run_writer() {
    std::unique_lock<std::mutex> lock(g_writer.mutex);
    for (;;) {
        g_writer.work.wait_for(lock, std::chrono::seconds(1), [] { return g_writer.stopping || !g_writer.queue.empty(); });
        if (g_writer.queue.empty()) {
            if (g_writer.stopping) return;
            lock.unlock();
            purge_when_due();
            log_flush();
            lock.lock();
            continue;
        }
        std::deque<JsonPtr> events;
        while (!g_writer.queue.empty() && events.size() < kBatchEvents) {
            events.push_back(std::move(g_writer.queue.front()));
            g_writer.queue.pop_front();
        }
        g_writer.busy = true;
        lock.unlock();
        StoreBatch batch;
        {
            std::lock_guard<std::mutex> database(g_writer.database);
            batch = store_batch(events);
        }
        log_flush();
        lock.lock();
        // What the time bound left goes first into the next batch, in its order.
        while (!events.empty()) {
            g_writer.queue.push_front(std::move(events.back()));
            events.pop_back();
        }
        g_writer.busy = false;
        // Every batch goes the same way, so that verdicts come back in the order of submission.
        if (g_writer.log_fd >= 0) {
            g_writer.unsynced.push_back(std::move(batch));
            g_writer.sync_work.notify_one();
        } else {
            std::vector<StoreBatch> done;
            done.push_back(std::move(batch));
            finish(done);
        }
    }
}

// Undoes what start set up beside the writing thread, once that thread has stopped: the syncing
// thread syncs what is left, and commits sync and checkpoint themselves again.
void store_writer_stop_helpers() {
    if (g_writer.log_fd >= 0) {
        {
            std::lock_guard<std::mutex> lock(g_writer.mutex);
            g_writer.stopping_sync = true;
        }
        g_writer.sync_work.notify_one();
        g_writer.sync_thread.join();
        close(g_writer.log_fd);
        g_writer.log_fd = -1;
    }
    close_read_connection();
    sqlite3_wal_hook(g_db, nullptr, nullptr);
    g_writer.checkpointer.stop();
    sqlite3_exec(g_db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    sqlite3_wal_autocheckpoint(g_db, kCheckpointPages);
}

} // namespace

int store_writer_start(std::function<void()> wake) {
    if (g_writer.running || !g_db) return g_writer.running ? 0 : -1;
    g_writer.wake = std::move(wake);
    g_writer.stopping = g_writer.stopping_sync = false;
    g_writer.more_to_purge = true;
    // Commits stop waiting for the disk only when this relay can sync the log itself, and
    // checkpoints move away only when they have a connection of their own; else the commit
    // keeps doing both. A database in memory has neither a log file nor a second connection.
    const char *file = sqlite3_db_filename(g_db, "main");
    const bool on_disk = file && *file;
    std::string log_path = on_disk ? std::string(file) + "-wal" : std::string();
    g_writer.log_fd = on_disk ? open(log_path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    // SQLite syncs the directory of a log it has just made at the log's first sync; with commits
    // that no longer sync, that is done here, or a power cut could lose a new log whole.
    if (g_writer.log_fd >= 0 && sync_directory_of(log_path) != 0) {
        close(g_writer.log_fd);
        g_writer.log_fd = -1;
    }
    if (g_writer.log_fd >= 0 && !start_background_thread(g_writer.sync_thread, run_syncer)) {
        close(g_writer.log_fd);
        g_writer.log_fd = -1;
    }
    if (g_writer.log_fd >= 0) sqlite3_exec(g_db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    if (on_disk && g_writer.checkpointer.start(file)) sqlite3_wal_hook(g_db, log_pages_hook, &g_writer.checkpointer);
    // Queries then read beside the writes instead of waiting for them.
    if (on_disk) open_read_connection();
    if (!start_background_thread(g_writer.thread, run_writer)) {
        store_writer_stop_helpers();
        return -1;
    }
    g_writer.running = true;
    return 0;
}

void store_writer_stop() {
    if (!g_writer.running) return;
    {
        std::lock_guard<std::mutex> lock(g_writer.mutex);
        g_writer.stopping = true;
    }
    g_writer.work.notify_one();
    g_writer.thread.join();
    store_writer_stop_helpers();
    g_writer.running = false;
    g_writer.wake = nullptr;
}

bool store_writer_running() { return g_writer.running; }

void store_writer_submit(std::vector<JsonPtr> events) {
    if (events.empty()) return;
    {
        std::lock_guard<std::mutex> lock(g_writer.mutex);
        for (JsonPtr &event : events) g_writer.queue.push_back(std::move(event));
    }
    g_writer.work.notify_one();
}

std::vector<StoreBatch> store_writer_take() {
    std::lock_guard<std::mutex> lock(g_writer.mutex);
    std::vector<StoreBatch> batches;
    batches.swap(g_writer.finished);
    return batches;
}

std::unique_lock<std::mutex> store_writer_quiesce() {
    {
        std::unique_lock<std::mutex> lock(g_writer.mutex);
        g_writer.idle.wait(lock, all_done);
    }
    return std::unique_lock<std::mutex>(g_writer.database);
}
