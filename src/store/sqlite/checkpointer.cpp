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

void Checkpointer::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wanted_.wait(lock, [this] { return stopping_ || requested_; });
        if (stopping_) return;
        requested_ = false;
        running_ = true;
        sqlite3 *db = db_;
        lock.unlock();
        // Passive: it never waits for the writer and never makes the writer wait.
        int log = 0, copied = 0;
        int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
        if (rc != SQLITE_OK && rc != SQLITE_BUSY) log_error("Failed to checkpoint the database log");
        lock.lock();
        running_ = false;
        if (rc == SQLITE_OK) copied_to_ = copied;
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
        if (log_pages - copied_to_ < kCheckpointPages) return;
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
