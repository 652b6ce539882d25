#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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
