#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>
#include <unistd.h>

#include "store/sqlite/log_write_vfs.h"

namespace {

// A directory of its own for each test, gone afterwards.
struct TempDir {
    std::filesystem::path path;
    explicit TempDir(const char *name)
        : path(std::filesystem::temp_directory_path() / ("pellmire-vfs-" + std::to_string(::getpid()) + "-" + name)) {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file(const char *name) const { return (path / name).string(); }
};

// The fault the layer's calls below meet: calls of one kind, from an offset on, fail with code.
struct Fault {
    LogFileCall call = LogFileCall::write;
    int code = SQLITE_OK;
    long long from_offset = 0;
};
Fault g_fault;

int injected_fault(LogFileCall call, long long offset, int) {
    return call == g_fault.call && offset >= g_fault.from_offset ? g_fault.code : SQLITE_OK;
}

// Sets the fault for the life of the record; the layer's calls go through again after it.
struct FaultScope {
    explicit FaultScope(Fault fault) {
        g_fault = fault;
        log_write_vfs_set_fault(injected_fault);
    }
    ~FaultScope() { clear(); }
    void clear() { log_write_vfs_set_fault(nullptr); }
};

std::vector<unsigned char> file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int64_t single_int(sqlite3 *db, const char *sql) {
    sqlite3_stmt *stmt = nullptr;
    int64_t value = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
        value = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return value;
}

std::string single_text(sqlite3 *db, const char *sql) {
    sqlite3_stmt *stmt = nullptr;
    std::string value;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
        value = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    return value;
}

bool run(sqlite3 *db, const char *sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

} // namespace

// The writes a commit gathers must be in the file before another connection is shown the commit:
// a reader, and a checkpoint that copies pages out of the log, on a connection of the default
// layer, after every commit. Commits of some 300 KiB cross the write chunks; in the second half a
// tiny page cache makes the writer spill and rewrite frames, and read its own, mid-transaction.
TEST(LogWriteVfs, EveryCommitIsInTheFileBeforeOtherConnectionsSeeIt) {
    ASSERT_NE(log_write_vfs_name(), nullptr);
    TempDir dir("commits");
    std::string path = dir.file("log.db");

    sqlite3 *writer = nullptr, *reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &writer, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, log_write_vfs_name()), SQLITE_OK);
    ASSERT_TRUE(run(writer, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-16384;"
                            "PRAGMA wal_autocheckpoint=0; CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB);"
                            "CREATE INDEX t_v ON t (v);"));
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);

    int64_t rows = 0;
    for (int round = 0; round < 40; round++) {
        SCOPED_TRACE(round);
        if (round == 20) {
            ASSERT_TRUE(run(writer, "PRAGMA cache_size=8"));
        }
        ASSERT_TRUE(run(writer, "BEGIN; WITH RECURSIVE n (i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100)"
                                "INSERT INTO t (v) SELECT randomblob(3000) FROM n;"
                                "UPDATE t SET v = randomblob(3000) WHERE k % 7 = 0; COMMIT;"));
        rows += 100;
        EXPECT_EQ(single_int(reader, "SELECT count(*) FROM t"), rows);
        EXPECT_EQ(single_int(reader, "SELECT count(*) FROM t INDEXED BY t_v WHERE v IS NOT NULL"), rows);
        if (round % 5 == 4) {
            ASSERT_TRUE(run(reader, "PRAGMA wal_checkpoint(PASSIVE)"));
        }
    }
    EXPECT_EQ(single_text(reader, "PRAGMA integrity_check"), "ok");
    sqlite3_close(reader);
    sqlite3_close(writer);

    // Closed, it leaves a whole database for the default layer.
    sqlite3 *again = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &again, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(single_int(again, "SELECT count(*) FROM t"), rows);
    EXPECT_EQ(single_text(again, "PRAGMA integrity_check"), "ok");
    sqlite3_close(again);
}

// The layer's held bytes and shared-index calls belong to one connection, so a second connection
// through it to the same database, by whatever name, is refused; the default layer is not.
TEST(LogWriteVfs, RefusesASecondConnectionToTheSameDatabase) {
    ASSERT_NE(log_write_vfs_name(), nullptr);
    TempDir dir("second");
    const std::string path = dir.file("one.db");
    sqlite3 *first = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &first, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, log_write_vfs_name()), SQLITE_OK);
    ASSERT_TRUE(run(first, "PRAGMA journal_mode=WAL; CREATE TABLE t (k INTEGER PRIMARY KEY)"));
    std::filesystem::create_hard_link(path, dir.file("hard.db"));
    std::filesystem::create_symlink(path, dir.file("soft.db"));

    for (const std::string &name : {path, dir.file("./one.db"), dir.file("hard.db"), dir.file("soft.db")}) {
        SCOPED_TRACE(name);
        sqlite3 *second = nullptr;
        EXPECT_EQ(sqlite3_open_v2(name.c_str(), &second, SQLITE_OPEN_READWRITE, log_write_vfs_name()), SQLITE_CANTOPEN);
        sqlite3_close(second);
    }
    sqlite3 *plain = nullptr, *other = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &plain, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(single_int(plain, "SELECT count(*) FROM t"), 0);
    EXPECT_EQ(sqlite3_open_v2(dir.file("two.db").c_str(), &other, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, log_write_vfs_name()), SQLITE_OK);
    sqlite3_close(other);
    sqlite3_close(plain);

    sqlite3_close(first);
    sqlite3 *again = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &again, SQLITE_OPEN_READWRITE, log_write_vfs_name()), SQLITE_OK);
    EXPECT_EQ(single_int(again, "SELECT count(*) FROM t"), 0);
    sqlite3_close(again);
}

// Bytes the layer took (their write returned SQLITE_OK) stay with it when writing them fails
// part way, and each call that must not run ahead of them fails until they are in the file: on
// the log, and on the shared index of its database.
TEST(LogWriteVfs, HeldBytesOutliveAFailedWriteAndHoldBackWhatFollows) {
    sqlite3_vfs *vfs = sqlite3_vfs_find(log_write_vfs_name());
    ASSERT_NE(vfs, nullptr);
    constexpr int kBlock = 4096, kBlocks = 75; // 300 KiB: more than two of the layer's writes
    constexpr long long kHeld = static_cast<long long>(kBlock) * kBlocks;
    const auto pattern = [](long long at) { return static_cast<unsigned char>((at * 7 + at / 4096) & 0xff); };

    struct Case {
        const char *name;
        int (*call)(sqlite3_file *db, sqlite3_file *log);
    };
    const Case cases[] = {
        {"read", [](sqlite3_file *, sqlite3_file *log) {
             std::vector<char> out(kBlock);
             return log->pMethods->xRead(log, out.data(), kBlock, 0);
         }},
        {"sync", [](sqlite3_file *, sqlite3_file *log) { return log->pMethods->xSync(log, SQLITE_SYNC_NORMAL); }},
        {"size", [](sqlite3_file *, sqlite3_file *log) {
             sqlite3_int64 size = 0;
             return log->pMethods->xFileSize(log, &size);
         }},
        {"truncate", [](sqlite3_file *, sqlite3_file *log) { return log->pMethods->xTruncate(log, kHeld); }},
        {"write elsewhere", [](sqlite3_file *, sqlite3_file *log) {
             std::vector<unsigned char> page(kBlock, 0xab);
             return log->pMethods->xWrite(log, page.data(), kBlock, 1 << 20);
         }},
        {"map the shared index", [](sqlite3_file *db, sqlite3_file *) {
             void volatile *region = nullptr;
             return db->pMethods->xShmMap(db, 1, 32768, 1, &region);
         }},
        {"lock the shared index", [](sqlite3_file *db, sqlite3_file *) {
             int rc = db->pMethods->xShmLock(db, 3, 1, SQLITE_SHM_LOCK | SQLITE_SHM_SHARED);
             if (rc == SQLITE_OK) db->pMethods->xShmLock(db, 3, 1, SQLITE_SHM_UNLOCK | SQLITE_SHM_SHARED);
             return rc;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("held");
        const std::string db_path = dir.file("raw.db"), log_path = dir.file("raw.db-wal");
        const auto file_storage = [&] {
            return std::vector<std::max_align_t>(static_cast<size_t>(vfs->szOsFile) / sizeof(std::max_align_t) + 1);
        };
        auto db_storage = file_storage(), log_storage = file_storage();
        auto *db = reinterpret_cast<sqlite3_file *>(db_storage.data());
        auto *log = reinterpret_cast<sqlite3_file *>(log_storage.data());
        // The default layer reads parameters from a database's name: it must be one SQLite made.
        std::unique_ptr<const char, decltype(&sqlite3_free_filename)> name(
            sqlite3_create_filename(db_path.c_str(), (db_path + "-journal").c_str(), log_path.c_str(), 0, nullptr),
            sqlite3_free_filename);
        ASSERT_NE(name, nullptr);
        int out_flags = 0;
        ASSERT_EQ(vfs->xOpen(vfs, name.get(), db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MAIN_DB, &out_flags), SQLITE_OK);
        ASSERT_EQ(vfs->xOpen(vfs, sqlite3_filename_wal(name.get()), log, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_WAL, &out_flags), SQLITE_OK);
        void volatile *index = nullptr;
        ASSERT_EQ(db->pMethods->xShmMap(db, 0, 32768, 1, &index), SQLITE_OK);
        std::vector<unsigned char> block(kBlock);
        for (long long at = 0; at < kHeld; at += kBlock) {
            for (int i = 0; i < kBlock; i++) block[i] = pattern(at + i);
            ASSERT_EQ(log->pMethods->xWrite(log, block.data(), kBlock, at), SQLITE_OK);
        }
        {
            // The first of the layer's writes goes through, the ones after it fail.
            FaultScope fault({LogFileCall::write, SQLITE_IOERR_WRITE, 1});
            EXPECT_EQ(c.call(db, log), SQLITE_IOERR_WRITE);
            EXPECT_EQ(c.call(db, log), SQLITE_IOERR_WRITE);
            const auto partial = file_bytes(log_path);
            EXPECT_GT(partial.size(), 0u);
            EXPECT_LT(partial.size(), static_cast<size_t>(kHeld));
        }
        EXPECT_EQ(c.call(db, log), SQLITE_OK);
        const auto bytes = file_bytes(log_path);
        ASSERT_GE(static_cast<long long>(bytes.size()), kHeld);
        long long wrong = 0;
        for (long long at = 0; at < kHeld; at++) wrong += bytes[static_cast<size_t>(at)] != pattern(at);
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(db->pMethods->xShmUnmap(db, 1), SQLITE_OK);
        EXPECT_EQ(log->pMethods->xClose(log), SQLITE_OK);
        EXPECT_EQ(db->pMethods->xClose(db), SQLITE_OK);
    }
}

// A commit whose bytes cannot be written or synced fails, and leaves nothing behind: the other
// connections never see it, the writer goes on once the fault clears, and a crash then (a copy
// of the files, recovered from the log alone) does not bring the failed commit back.
TEST(LogWriteVfs, ACommitFailsWithItsWriteOrSyncAndLeavesTheDatabaseWhole) {
    ASSERT_NE(log_write_vfs_name(), nullptr);
    struct Case {
        const char *name;
        Fault fault;
        bool holds_bytes; // the layer keeps bytes it could not write, which hold the writer back
    };
    const Case cases[] = {
        {"write fails", {LogFileCall::write, SQLITE_IOERR_WRITE, 0}, true},
        {"disk full", {LogFileCall::write, SQLITE_FULL, 0}, true},
        {"write fails past the first of the layer's writes", {LogFileCall::write, SQLITE_IOERR_WRITE, 200000}, true},
        {"sync fails", {LogFileCall::sync, SQLITE_IOERR_FSYNC, 0}, false},
    };
    const char *kInsert = "INSERT INTO t (v) SELECT randomblob(3000) FROM"
                          " (WITH RECURSIVE n (i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) SELECT i FROM n)";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("fault");
        const std::string path = dir.file("log.db");
        sqlite3 *writer = nullptr, *reader = nullptr;
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &writer, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, log_write_vfs_name()), SQLITE_OK);
        sqlite3_extended_result_codes(writer, 1);
        // synchronous=FULL: every commit syncs the log.
        ASSERT_TRUE(run(writer, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA wal_autocheckpoint=0;"
                                "CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB); CREATE INDEX t_v ON t (v)"));
        ASSERT_TRUE(run(writer, kInsert));
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        ASSERT_EQ(single_int(reader, "SELECT count(*) FROM t"), 100);

        {
            FaultScope fault(c.fault);
            ASSERT_TRUE(run(writer, "BEGIN"));
            ASSERT_TRUE(run(writer, kInsert));
            EXPECT_EQ(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr) & 0xff, c.fault.code & 0xff);
            EXPECT_EQ(sqlite3_extended_errcode(writer), c.fault.code);
            EXPECT_TRUE(sqlite3_get_autocommit(writer)); // rolled back
            EXPECT_EQ(single_int(reader, "SELECT count(*) FROM t"), 100);
            EXPECT_EQ(single_int(writer, "SELECT count(*) FROM t"), c.holds_bytes ? -1 : 100);
        }
        EXPECT_EQ(single_int(writer, "SELECT count(*) FROM t"), 100);

        TempDir crashed("crashed");
        for (const char *suffix : {"", "-wal"})
            std::filesystem::copy_file(path + suffix, crashed.file("log.db") + suffix);
        sqlite3 *recovered = nullptr;
        ASSERT_EQ(sqlite3_open_v2(crashed.file("log.db").c_str(), &recovered, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        // A sync that fails leaves the commit's frames whole in the file, with the default layer as
        // with this one; whether recovery takes them is up to what the disk kept.
        if (c.holds_bytes) {
            EXPECT_EQ(single_int(recovered, "SELECT count(*) FROM t"), 100);
        }
        EXPECT_EQ(single_text(recovered, "PRAGMA integrity_check"), "ok");
        sqlite3_close(recovered);

        ASSERT_TRUE(run(writer, kInsert));
        EXPECT_EQ(single_int(reader, "SELECT count(*) FROM t"), 200);
        EXPECT_EQ(single_text(reader, "PRAGMA integrity_check"), "ok");
        sqlite3_close(reader);
        sqlite3_close(writer);
        sqlite3 *again = nullptr;
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &again, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        EXPECT_EQ(single_int(again, "SELECT count(*) FROM t"), 200);
        EXPECT_EQ(single_text(again, "PRAGMA integrity_check"), "ok");
        sqlite3_close(again);
    }
}

// A full disk fails only the statement that met it: SQLite rolls that back and the transaction
// goes on, built on the frames its earlier statements wrote. The layer may not have dropped those
// with the bytes it failed to write, or the commit is made of pages that are not in the file.
// A small page cache makes the statements spill their frames to the log and read them back.
TEST(LogWriteVfs, ADiskFullStatementKeepsTheTransactionsEarlierFrames) {
    ASSERT_NE(log_write_vfs_name(), nullptr);
    // Values of their own for each row, the same in every run, so that every run spills alike.
    const char *kInsert = "INSERT INTO t (v) SELECT printf('%010d%.2990c', (i * 7919 + (SELECT count(*) FROM t)) % 100003, 'x')"
                          " FROM (WITH RECURSIVE n (i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) SELECT i FROM n)";
    const char *kUpdate = "UPDATE t SET v = printf('%010d%.2990c', (k * 104729) % 100019, 'y') WHERE k % 3 = 0";
    struct Case {
        int cache_pages;
        const char *failing; // the statement that meets the full disk
    };
    // Sizes at which the transaction has frames of its own waiting in the layer when the disk fills.
    const Case cases[] = {{30, kInsert}, {30, kUpdate}, {100, kInsert}, {200, kUpdate}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.cache_pages) + " pages, " + c.failing);
        TempDir dir("full");
        const std::string path = dir.file("log.db");
        sqlite3 *writer = nullptr;
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &writer, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, log_write_vfs_name()), SQLITE_OK);
        ASSERT_TRUE(run(writer, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                                "CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB); CREATE INDEX t_v ON t (v)"));
        ASSERT_TRUE(run(writer, kInsert));
        ASSERT_TRUE(run(writer, ("PRAGMA cache_size=" + std::to_string(c.cache_pages)).c_str()));
        ASSERT_TRUE(run(writer, "BEGIN"));
        ASSERT_TRUE(run(writer, kInsert));
        {
            FaultScope fault({LogFileCall::write, SQLITE_FULL, 0});
            EXPECT_EQ(sqlite3_exec(writer, c.failing, nullptr, nullptr, nullptr), SQLITE_FULL);
        }
        ASSERT_FALSE(sqlite3_get_autocommit(writer)) << "the full disk ended the transaction: this case tests nothing";
        EXPECT_TRUE(run(writer, "COMMIT"));
        EXPECT_EQ(single_int(writer, "SELECT count(*) FROM t"), 200);
        EXPECT_EQ(single_text(writer, "PRAGMA integrity_check"), "ok");
        sqlite3_close(writer);

        sqlite3 *again = nullptr;
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &again, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        EXPECT_EQ(single_int(again, "SELECT count(*) FROM t"), 200);
        EXPECT_EQ(single_text(again, "PRAGMA integrity_check"), "ok");
        sqlite3_close(again);
    }
}
