#include "store/sqlite/checkpointer.h"

#include <exception>
#include <string>

#include <utility>

#include <sqlite3.h>

#include "base/background_thread.h"
#include "base/log.h"

Checkpointer::~Checkpointer() { stop(); }

bool Checkpointer::start(const std::string &path) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (db_) return true;
    }
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    // The log is synced before pages are copied out of it, and the database file after.
    sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        db_ = db;
        stopping_ = false;
        requested_ = false;
    }
    const auto body = [this] {
        try {
            run();
            return;
        } catch (const std::exception &e) {
            log_error((std::string("Checkpoint thread stopped: ") + e.what()).c_str());
        } catch (...) {
            log_error("Checkpoint thread stopped");
        }
        if (on_failure) on_failure();
    };
    if (!start_background_thread(thread_, body, "checkpointer")) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            db_ = nullptr;
        }
        sqlite3_close(db);
        return false;
    }
    return true;
}

void Checkpointer::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!db_) return;
        stopping_ = true;
    }
    wanted_.notify_one();
    thread_.join();
    sqlite3 *db = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::swap(db, db_);
    }
    sqlite3_close(db);
}

namespace {

// Through the connection's own file handle, so that it is the file layer SQLite writes through.
bool sync_database(sqlite3 *db) {
    sqlite3_file *file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods)
        return false;
    return file->pMethods->xSync(file, SQLITE_SYNC_NORMAL) == SQLITE_OK;
}

} // namespace

void Checkpointer::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wanted_.wait(lock, [this] { return stopping_ || requested_; });
        if (stopping_) return;
        requested_ = false;
        running_ = true;
        sqlite3 *db = db_;
        const int copied_before = copied_to_;
        lock.unlock();
        // Passive: it never waits for the writer and never makes the writer wait.
        int log = 0, copied = 0;
        int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
        if (rc != SQLITE_OK && rc != SQLITE_BUSY) log_error("Failed to checkpoint the database log");
        // SQLite syncs the database file only after a checkpoint that reaches the log's end, which
        // one running beside commits never does: what each of these copied stayed unsynced until
        // the writer's own checkpoint at kLogLimitPages, whose sync then wrote the scattered pages
        // of some 200 MiB of log while every commit waited (14 to 80 ms on a virtual disk).
        // Synced here, beside the commits, that leaves the writer only what it copies itself.
        const bool synced = rc != SQLITE_OK || copied == 0 || copied == copied_before || sync_database(db);
        lock.lock();
        running_ = false;
        if (rc == SQLITE_OK) copied_to_ = copied;
        if (!synced) {
            // A later sync may report success over pages the kernel dropped, and the writer's
            // checkpoint would then start the log afresh over them: nothing may be written on.
            lock.unlock();
            log_error("Failed to sync the database file after a checkpoint");
            if (on_failure) on_failure();
            return;
        }
    }
}

void Checkpointer::after_commit(sqlite3 *db, int log_pages) {
    if (log_pages < kCheckpointPages) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_ || !db_) return;
    if (log_pages < copied_to_) copied_to_ = 0; // the log started afresh
    if (log_pages < kLogLimitPages) {
        // Only once the log has grown by kCheckpointPages since what the last one copied: asked
        // after every commit, checkpoints ran back to back, each over the few pages committed
        // since the one before, so a page changed by every batch was copied for every batch.
        // Within a stretch of the limit the stretch shortens, so that the writer's own checkpoint
        // at the limit copies and syncs what a background one left, not up to a full stretch of
        // log while every commit waits for it.
        const int stretch = log_pages < kLogLimitPages - kCheckpointPages ? kCheckpointPages : kCatchUpPages;
        if (log_pages - copied_to_ < stretch) return;
        requested_ = true;
        wanted_.notify_one();
        return;
    }
    // Held while this runs, so that the thread does not start one alongside.
    int log = 0, copied = 0;
    int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) log_error("Failed to checkpoint the database log");
    if (rc == SQLITE_OK) copied_to_ = copied;
}
