#include "store/sqlite/checkpointer.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <sqlite3.h>

#include "app/background_thread.h"
#include "app/log.h"

namespace {

// A background checkpoint cannot start the log afresh while commits go on behind it: only a
// checkpoint that reaches the log's end, just before a write, can. Past this length (about
// 200 MiB) the writer makes one itself, which is quick because the background has copied the rest.
constexpr int kLogLimitPages = 50000;

struct Checkpointer {
    std::mutex mutex;
    std::condition_variable wanted;
    bool requested = false;
    bool running = false; // a checkpoint is in progress here
    bool stopping = false;
    sqlite3 *db = nullptr;
    std::thread thread;
};
Checkpointer g_checkpointer;

void run_checkpoints() {
    std::unique_lock<std::mutex> lock(g_checkpointer.mutex);
    for (;;) {
        g_checkpointer.wanted.wait(lock, [] { return g_checkpointer.stopping || g_checkpointer.requested; });
        if (g_checkpointer.stopping) return;
        g_checkpointer.requested = false;
        g_checkpointer.running = true;
        lock.unlock();
        // Passive: it never waits for the writer and never makes the writer wait.
        int rc = sqlite3_wal_checkpoint_v2(g_checkpointer.db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        if (rc != SQLITE_OK && rc != SQLITE_BUSY) log_error("Failed to checkpoint the database log");
        lock.lock();
        g_checkpointer.running = false;
    }
}

} // namespace

int checkpointer_start(const char *path) {
    if (g_checkpointer.db) return 0;
    if (sqlite3_open_v2(path, &g_checkpointer.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(g_checkpointer.db);
        g_checkpointer.db = nullptr;
        return -1;
    }
    // The log is synced before pages are copied out of it, and the database file after.
    sqlite3_exec(g_checkpointer.db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    g_checkpointer.stopping = false;
    g_checkpointer.requested = false;
    if (!start_background_thread(g_checkpointer.thread, run_checkpoints)) {
        sqlite3_close(g_checkpointer.db);
        g_checkpointer.db = nullptr;
        return -1;
    }
    return 0;
}

void checkpointer_stop() {
    if (!g_checkpointer.db) return;
    {
        std::lock_guard<std::mutex> lock(g_checkpointer.mutex);
        g_checkpointer.stopping = true;
    }
    g_checkpointer.wanted.notify_one();
    g_checkpointer.thread.join();
    sqlite3_close(g_checkpointer.db);
    g_checkpointer.db = nullptr;
}

void checkpointer_after_commit(sqlite3 *db, int log_pages) {
    if (log_pages < kCheckpointPages) return;
    {
        std::lock_guard<std::mutex> lock(g_checkpointer.mutex);
        if (g_checkpointer.running || !g_checkpointer.db) return;
        if (log_pages < kLogLimitPages) {
            g_checkpointer.requested = true;
            g_checkpointer.wanted.notify_one();
            return;
        }
        // Held while this runs, so that the background does not start one alongside.
        int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        if (rc != SQLITE_OK && rc != SQLITE_BUSY) log_error("Failed to checkpoint the database log");
    }
}
