#include "store/sqlite/sqlite_store.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/background_thread.h"
#include "store/sqlite/log_write_vfs.h"
#include "store/sqlite/schema.h"
#include "store/sqlite/sqlite_store_impl.h"

namespace sqlite_store {

namespace {

// Every event adds entries at scattered places in the indexes. With the default 2 MiB cache most
// of those pages are read back from the file each time; 64 MiB holds the hot ones. And reads go
// through a memory map: queries read far more pages than writes touch.
void tune_reads(sqlite3 *db) {
    exec(db, "PRAGMA cache_size=-65536");
    exec(db, "PRAGMA mmap_size=1073741824");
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

} // namespace

DbPtr open_reader(const std::string &path) {
    sqlite3 *raw = nullptr;
    // Read-write only so that it may use the log's shared index; it never writes. One thread
    // uses it at a time (sqlite3_interrupt takes no lock), so SQLite's own lock around every call
    // would only cost.
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    DbPtr db(raw);
    if (rc != SQLITE_OK) return nullptr;
    tune_reads(db.get());
    exec(db.get(), "PRAGMA query_only=1");
    return db;
}

bool SqliteStore::start(std::function<void()> wake, std::string &error) {
    if (started_) return true;
    wake_ = std::move(wake);
    const char *file = sqlite3_db_filename(db_.get(), "main");
    const bool on_disk = file && *file;
    if (!on_disk) {
        error = "the store needs a database file";
        return false;
    }
    // Commits stop waiting for the disk only when the syncer can sync the log itself.
    std::string log_path = std::string(file) + "-wal";
    if (options_.sync) {
        log_fd_ = open(log_path.c_str(), O_RDONLY | O_CLOEXEC);
        // SQLite syncs the directory of a log it has just made at the log's first sync; with
        // commits that no longer sync, that is done here, or a power cut could lose a new log.
        if (log_fd_ >= 0 && sync_directory_of(log_path) != 0) {
            close(log_fd_);
            log_fd_ = -1;
        }
        exec(db_.get(), log_fd_ >= 0 ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL");
    } else {
        exec(db_.get(), "PRAGMA synchronous=OFF");
    }
    checkpointer_.on_failure = [this] { fail(); };
    if (checkpointer_.start(file))
        sqlite3_wal_hook(
            db_.get(),
            [](void *checkpointer, sqlite3 *db, const char *, int pages) {
                static_cast<Checkpointer *>(checkpointer)->after_commit(db, pages);
                return SQLITE_OK;
            },
            &checkpointer_);
    for (unsigned i = 0; i < std::max(1u, options_.readers); i++) {
        DbPtr reader = open_reader(file);
        if (!reader) break;
        reader_dbs_.push_back(std::move(reader));
    }
    if (reader_dbs_.empty()) {
        error = "cannot open a reading connection to the database";
        stop();
        return false;
    }
    bool ok = start_background_thread(writer_, [this] { guarded("writer", [this] { run_writer(); }); }, "store-writer") &&
              start_background_thread(syncer_, [this] { guarded("sync", [this] { run_syncer(); }); }, "store-sync");
    for (size_t i = 0; i < reader_dbs_.size(); i++) reader_wake_.push_back(std::make_unique<std::condition_variable>());
    for (size_t i = 0; i < reader_dbs_.size(); i++) {
        if (!ok) break;
        sqlite3 *db = reader_dbs_[i].get();
        std::thread thread;
        ok = start_background_thread(thread, [this, db, i] { guarded("reader", [this, db, i] { run_reader(db, i); }); },
                                     "store-reader");
        if (ok) readers_.push_back(std::move(thread));
    }
    return finish_start(ok, error);
}

void SqliteStore::stop() {
    if (!started_) {
        if (db_) {
            cache_->clear();
            reader_dbs_.clear();
        }
        return;
    }
    started_ = false;
    // Writes first, then their syncs, then the reads that may wait on them.
    {
        std::lock_guard<std::mutex> lock(state_);
        stopping_writer_ = true;
    }
    write_work_.notify_all();
    if (writer_.joinable()) writer_.join();
    {
        std::lock_guard<std::mutex> lock(state_);
        stopping_syncer_ = true;
    }
    sync_work_.notify_all();
    if (syncer_.joinable()) syncer_.join();
    // A read holds nothing that must outlive the process, so it is not waited for: the flag stops
    // the ones still queued at their first progress check, the interrupt the running ones now
    // (safe from this thread: each connection stays open until its reader is joined).
    abandon_reads_ = true;
    for (DbPtr &reader : reader_dbs_) sqlite3_interrupt(reader.get());
    {
        std::lock_guard<std::mutex> lock(state_);
        stopping_readers_ = true;
        for (auto &wake : reader_wake_) wake->notify_all();
    }
    for (std::thread &t : readers_) t.join();
    readers_.clear();
    reader_dbs_.clear();
    sqlite3_wal_hook(db_.get(), nullptr, nullptr);
    checkpointer_.stop();
    if (log_fd_ >= 0) {
        close(log_fd_);
        log_fd_ = -1;
    }
    exec(db_.get(), "PRAGMA synchronous=FULL");
    completed_.notify_all();
}

} // namespace sqlite_store

namespace {
// SQLite says only "unable to open database file": what the file system says about the file and
// its directory tells the operator which of them to make or fix.
std::string open_failure_reason(const std::string &path, sqlite3 *db) {
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return "the directory " + dir + " " + (errno == ENOENT ? "does not exist" : std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return dir + " is not a directory";
    if (stat(path.c_str(), &st) != 0) return errno == ENOENT ? "no such file" : std::strerror(errno);
    if (access(path.c_str(), R_OK | W_OK) != 0) return std::string(std::strerror(errno)) + " (the relay reads and writes the file)";
    return db ? sqlite3_errmsg(db) : "out of memory";
}

// SQLite reports a directory it cannot make its -wal and -shm files in as "attempt to write a
// readonly database", though the file itself may be writable: "" when the directory is writable.
std::string unwritable_directory_hint(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (access(dir.c_str(), W_OK) == 0) return "";
    return " (the directory " + dir + " is not writable by this user, and SQLite makes its -wal and -shm files "
           "beside the database: give the relay's user write access to " + dir + ")";
}
} // namespace

std::unique_ptr<EventStore> open_sqlite_store(const SqliteStoreOptions &options, std::string &error) {
    using namespace sqlite_store;
    // Without this SQLite counts every allocation under one process-wide lock, which every reader
    // and the writer take thousands of times a request. It can only be set before SQLite starts
    // (a process that used SQLite first keeps the counting).
    static const int unused_counting = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)unused_counting;
    sqlite3 *raw = nullptr;
    // Through the layer that gathers each commit's log writes into one. Without SQLite's lock per
    // call (some two hundred an event): once started only the writer thread uses the connection,
    // and start and stop, on the starting thread, come before and after it.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (options.create ? SQLITE_OPEN_CREATE : 0);
    int rc = sqlite3_open_v2(options.path.c_str(), &raw, flags, log_write_vfs_name());
    DbPtr db(raw);
    if (rc != SQLITE_OK) {
        log_error(("Cannot open database " + options.path + ": " + open_failure_reason(options.path, db.get())).c_str());
        error.clear(); // the line above says it
        return nullptr;
    }
    sqlite3_extended_result_codes(db.get(), 1);
    // Another process's write (pellmire-admin import, say) is waited out on the writer's thread
    // rather than failing the batch at once.
    sqlite3_busy_timeout(db.get(), 5000);
    std::string why;
    SchemaState state = schema_state(db.get(), why);
    if (state == SchemaState::NeedsUpgrade) {
        error = "database " + options.path + " was made by an older schema; upgrade it with: pellmire-admin upgrade";
        return nullptr;
    }
    if (state == SchemaState::NoTables && options.require_tables) {
        error = "cannot use database " + options.path + ": it lacks the tables of db/schema.sql (create them with: sqlite3 " +
                options.path + " < db/schema.sql)";
        return nullptr;
    }
    if (state == SchemaState::Unknown) {
        error = "cannot use database " + options.path + ": " + why + unwritable_directory_hint(options.path);
        return nullptr;
    }
    exec(db.get(), "PRAGMA journal_mode=WAL");
    exec(db.get(), "PRAGMA synchronous=FULL");
    // A batch stored again event by event puts each inside its own savepoint, and statements that
    // write many rows keep a statement journal; their undo copies of the pages they touch would
    // otherwise spill to a temporary file once they pass 64 KiB.
    exec(db.get(), "PRAGMA temp_store=MEMORY");
    sqlite3_wal_autocheckpoint(db.get(), kCheckpointPages);
    tune_reads(db.get());
    if (!options.writer_sql.empty() && !exec(db.get(), options.writer_sql.c_str())) {
        error = "database " + options.path + ": " + sqlite3_errmsg(db.get());
        return nullptr;
    }
    log_success("Database connection established");
    return std::make_unique<SqliteStore>(options, std::move(db));
}
