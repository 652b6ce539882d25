#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <utility>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include <sqlite3.h>
#include <unistd.h>

#include "store/sqlite/checkpointer.h"
#include "store/sqlite/log_write_vfs.h"

namespace {

bool run(sqlite3 *db, const char *sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// A database written as the relay writes it: through the log layer, with checkpoints left to the
// checkpointer, and a log of some 250 pages that only a checkpoint copies into the database file.
struct Database {
    std::filesystem::path dir;
    std::string path;
    sqlite3 *writer = nullptr;

    explicit Database(const char *name)
        : dir(std::filesystem::temp_directory_path() / ("pellmire-ckpt-" + std::to_string(::getpid()) + "-" + name)),
          path((dir / "store.db").string()) {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        sqlite3_open_v2(path.c_str(), &writer, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, log_write_vfs_name());
        run(writer, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t (v BLOB);");
        grow();
    }
    ~Database() {
        sqlite3_close(writer);
        std::filesystem::remove_all(dir);
    }
    bool grow(int rows = 250) {
        const std::string sql = "INSERT INTO t SELECT randomblob(4000) FROM (WITH RECURSIVE n (i) AS"
                                " (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) + ") SELECT i FROM n)";
        return run(writer, sql.c_str());
    }
    uintmax_t database_bytes() const { return std::filesystem::file_size(path); }
    uintmax_t log_bytes() const { return std::filesystem::file_size(path + "-wal"); }
    // The log's pages are in the database file once that holds more than a few of them.
    bool checkpointed() const { return database_bytes() > (512u << 10); }
};

} // namespace

TEST(Checkpointer, StartsOnlyOnADatabaseItCanOpenAndStopsOnce) {
    Checkpointer none;
    EXPECT_FALSE(none.start((std::filesystem::temp_directory_path() / "pellmire-no-such-dir" / "x.db").string()));
    none.stop();

    Database db("start");
    Checkpointer checkpointer;
    ASSERT_TRUE(checkpointer.start(db.path));
    EXPECT_TRUE(checkpointer.start(db.path));
    checkpointer.stop();
    checkpointer.stop();
    // Stopped, it asks for nothing and checkpoints nothing, however long the log.
    checkpointer.after_commit(db.writer, kLogLimitPages);
    EXPECT_FALSE(db.checkpointed());
    // And it starts again.
    ASSERT_TRUE(checkpointer.start(db.path));
}

// From kCheckpointPages on, the checkpoint runs on the checkpointer's thread and connection while
// the writer goes on; past kLogLimitPages the writer makes it before after_commit returns, and the
// next commit then starts the log from its beginning instead of making it longer.
TEST(Checkpointer, CheckpointsALongLogInTheBackgroundAndAVeryLongOneAtOnce) {
    {
        Database db("background");
        Checkpointer checkpointer;
        ASSERT_TRUE(checkpointer.start(db.path));
        checkpointer.after_commit(db.writer, kCheckpointPages - 1);
        checkpointer.after_commit(db.writer, kCheckpointPages);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!db.checkpointed() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(db.checkpointed());
        EXPECT_TRUE(db.grow());
    }
    {
        Database db("writer");
        Checkpointer checkpointer;
        ASSERT_TRUE(checkpointer.start(db.path));
        checkpointer.after_commit(db.writer, kLogLimitPages);
        EXPECT_TRUE(db.checkpointed());
        const uintmax_t log_bytes = db.log_bytes();
        ASSERT_TRUE(db.grow(10));
        EXPECT_EQ(db.log_bytes(), log_bytes);
    }
}

// Asked after every commit, the checkpoints used to run back to back over the few pages each
// batch added; another is asked for only once the log has grown by kCheckpointPages past the
// end of what the last one copied (here some 260 real pages).
TEST(Checkpointer, RunsAgainOnlyAfterAFullStretchOfNewLog) {
    Database db("stretch");
    Checkpointer checkpointer;
    ASSERT_TRUE(checkpointer.start(db.path));
    const auto wait_for = [&](uintmax_t bytes) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (db.database_bytes() <= bytes && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return db.database_bytes() > bytes;
    };
    checkpointer.after_commit(db.writer, kCheckpointPages);
    ASSERT_TRUE(wait_for(512u << 10));
    // The file passes that size part-way through the copy: its size once the copy is over is the
    // one to compare with, when it has held for a while.
    uintmax_t first = db.database_bytes();
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const uintmax_t now = db.database_bytes();
        if (now == first) break;
        first = now;
    }
    ASSERT_TRUE(db.grow());
    checkpointer.after_commit(db.writer, kCheckpointPages); // within a stretch of what was copied
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(db.database_bytes(), first);
    checkpointer.after_commit(db.writer, kCheckpointPages + 300);
    EXPECT_TRUE(wait_for(first + (512u << 10)));
}

namespace {

// The checkpointer's connection opens its files through the default file layer: this one, made
// the default for a test, counts the syncs of a database file, can fail them, and can commit on
// the writer's connection as a checkpoint writes its first page, as a commit lands in the middle
// of a checkpoint under load.
struct SyncWatch {
    static inline sqlite3_vfs *real = nullptr;
    static inline sqlite3_vfs layer{};
    static inline sqlite3_io_methods methods{};
    static inline const sqlite3_io_methods *real_methods = nullptr;
    static inline std::atomic<int> syncs{0};
    static inline std::atomic<bool> fail{false};
    static inline std::function<void()> on_first_write; // set before the checkpoint, run once

    static int write(sqlite3_file *file, const void *data, int amount, sqlite3_int64 offset) {
        if (on_first_write) std::exchange(on_first_write, nullptr)();
        return real_methods->xWrite(file, data, amount, offset);
    }
    static int sync(sqlite3_file *file, int flags) {
        syncs++;
        return fail ? SQLITE_IOERR_FSYNC : real_methods->xSync(file, flags);
    }
    static int open(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *file, int flags, int *out_flags) {
        const int rc = real->xOpen(real, name, file, flags, out_flags);
        if (rc == SQLITE_OK && (flags & SQLITE_OPEN_MAIN_DB) && file->pMethods) {
            // Same file, same methods but two: the real ones do everything else.
            real_methods = file->pMethods;
            methods = *real_methods;
            methods.xWrite = write;
            methods.xSync = sync;
            file->pMethods = &methods;
        }
        return rc;
    }

    SyncWatch() {
        log_write_vfs_name(); // the writer's layer keeps the real default it found first
        real = sqlite3_vfs_find(nullptr);
        layer = *real;
        layer.zName = "pellmire-sync-watch";
        layer.pNext = nullptr;
        layer.xOpen = open;
        syncs = 0;
        fail = false;
        sqlite3_vfs_register(&layer, 1);
    }
    ~SyncWatch() {
        sqlite3_vfs_unregister(&layer);
        on_first_write = nullptr;
    }
};

} // namespace

// A checkpoint beside the writer does not reach the log's end, and SQLite then leaves the database
// file unsynced: the checkpointer syncs it itself, or every page it copied is left for the
// writer's own checkpoint at the log's limit to sync while every commit waits. When that sync
// fails, the checkpointer stops and says so, as when an error escapes it.
TEST(Checkpointer, SyncsTheDatabaseFileAfterACheckpointThatACommitOvertook) {
    for (const bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "the sync fails" : "the sync succeeds");
        Database db(failing ? "sync-fails" : "sync");
        SyncWatch watch;
        Checkpointer checkpointer;
        std::atomic<bool> stopped{false};
        checkpointer.on_failure = [&] { stopped = true; };
        ASSERT_TRUE(checkpointer.start(db.path));
        const int syncs_at_start = SyncWatch::syncs;
        SyncWatch::fail = failing;
        std::atomic<bool> overtaken{false};
        SyncWatch::on_first_write = [&] { overtaken = db.grow(10); };
        checkpointer.after_commit(db.writer, kCheckpointPages);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (SyncWatch::syncs == syncs_at_start && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        checkpointer.stop(); // waits for the checkpoint in progress, and for on_failure
        EXPECT_TRUE(overtaken);
        EXPECT_EQ(SyncWatch::syncs - syncs_at_start, 1);
        EXPECT_EQ(stopped, failing);
    }
}
