#include "store/sqlite/log_write_vfs.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <sqlite3.h>
#include <sys/stat.h>

namespace {

constexpr const char *kVfsName = "pellmire-log-writes";
// A commit of a thousand events is some 25 MiB of frames; beyond this the bytes go out in pieces.
constexpr size_t kBufferLimit = 8u << 20;
constexpr int kFrameHeaderBytes = 24;
// The default layer writes at most 128 KiB - 1 bytes in one call (it masks larger lengths).
constexpr size_t kWriteChunk = 124u << 10;

struct LayerFile {
    sqlite3_file base; // must come first: SQLite sees a LayerFile as its sqlite3_file
    sqlite3_file *real = nullptr;
    bool is_log = false;
    bool is_database = false;
    std::string path; // the file's own path
    // Which file a database is, whatever the name it was opened by.
    bool identified = false;
    dev_t device = 0;
    ino_t inode = 0;
    // A database and its log, while both are open: the two files of one connection, so only that
    // connection's thread follows these.
    LayerFile *log = nullptr;
    LayerFile *database = nullptr;
    // Bytes written to the log that are not in the file yet, from pending_offset on.
    std::vector<unsigned char> pending;
    sqlite3_int64 pending_offset = 0;
    bool commit_frame_next = false; // the last write was a commit frame's header
};

// Set once by the first caller of log_write_vfs_name (under its static's guard), then only read,
// by every thread that opens a file through the layer.
sqlite3_vfs *g_real = nullptr;
sqlite3_vfs g_layer;
sqlite3_io_methods g_methods;

// The database files open through the layer, so that a second connection to one is refused and a
// log finds its database. Any thread that opens or closes a file, under the mutex.
std::mutex g_databases_mutex;
std::vector<LayerFile *> g_databases;

// Set by tests from any thread; read by the threads writing through the layer.
std::atomic<LogFileFault> g_fault{nullptr};

LayerFile *layer(sqlite3_file *f) { return reinterpret_cast<LayerFile *>(f); }
const sqlite3_io_methods *real_methods(LayerFile *f) { return f->real->pMethods; }

int write_below(LayerFile *f, const void *data, int amount, sqlite3_int64 offset) {
    if (LogFileFault fault = g_fault.load(std::memory_order_relaxed))
        if (int rc = fault(LogFileCall::write, offset, amount); rc != SQLITE_OK) return rc;
    return real_methods(f)->xWrite(f->real, data, amount, offset);
}

int sync_below(LayerFile *f, int flags) {
    if (LogFileFault fault = g_fault.load(std::memory_order_relaxed))
        if (int rc = fault(LogFileCall::sync, 0, 0); rc != SQLITE_OK) return rc;
    return real_methods(f)->xSync(f->real, flags);
}

int flush(LayerFile *f) {
    size_t written = 0;
    int rc = SQLITE_OK;
    while (written < f->pending.size() && rc == SQLITE_OK) {
        size_t n = std::min(kWriteChunk, f->pending.size() - written);
        rc = write_below(f, f->pending.data() + written, static_cast<int>(n),
                         f->pending_offset + static_cast<sqlite3_int64>(written));
        if (rc == SQLITE_OK) written += n;
    }
    if (rc == SQLITE_OK) {
        f->pending.clear();
        return SQLITE_OK;
    }
    // SQLite was told these bytes are written and may build on them: they wait for the next try.
    f->pending.erase(f->pending.begin(), f->pending.begin() + static_cast<std::ptrdiff_t>(written));
    f->pending_offset += static_cast<sqlite3_int64>(written);
    return rc;
}

// Called before the database file's shared-memory calls, through which a commit shows its frames
// to other connections. A commit's last frame has written them already; this covers any other
// order, and keeps the connection from going on while held bytes cannot be written.
int flush_log_of(LayerFile *db) { return db->log ? flush(db->log) : SQLITE_OK; }

uint32_t big_endian_32(const unsigned char *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Written once the fault clears, the page would complete in the file a commit that SQLite has
// rolled back; past it lie only leftovers of transactions that did not commit.
void forget_failed_commit_page(LayerFile *f, sqlite3_int64 page_offset) {
    const sqlite3_int64 keep = page_offset - f->pending_offset;
    f->pending.resize(keep > 0 ? static_cast<size_t>(keep) : 0);
}

void forget_database(LayerFile *f) {
    std::lock_guard<std::mutex> lock(g_databases_mutex);
    if (f->is_log) {
        if (f->database) f->database->log = nullptr;
    } else if (f->is_database) {
        if (f->log) f->log->database = nullptr;
        std::erase(g_databases, f);
    }
}

int x_close(sqlite3_file *file) {
    LayerFile *f = layer(file);
    int flushed = f->is_log ? flush(f) : SQLITE_OK;
    forget_database(f);
    int rc = real_methods(f)->xClose(f->real);
    f->~LayerFile();
    return flushed != SQLITE_OK ? flushed : rc;
}

int x_read(sqlite3_file *file, void *out, int amount, sqlite3_int64 offset) {
    LayerFile *f = layer(file);
    if (f->is_log)
        if (int rc = flush(f); rc != SQLITE_OK) return rc;
    return real_methods(f)->xRead(f->real, out, amount, offset);
}

int x_write(sqlite3_file *file, const void *data, int amount, sqlite3_int64 offset) {
    LayerFile *f = layer(file);
    if (!f->is_log) return real_methods(f)->xWrite(f->real, data, amount, offset);
    const auto *bytes = static_cast<const unsigned char *>(data);
    const auto size = static_cast<sqlite3_int64>(f->pending.size());
    const bool ends_commit = f->commit_frame_next;
    f->commit_frame_next = false;
    if (!f->pending.empty() && offset >= f->pending_offset && offset + amount <= f->pending_offset + size) {
        // A frame rewritten within the same commit.
        std::memcpy(f->pending.data() + (offset - f->pending_offset), bytes, static_cast<size_t>(amount));
    } else if (!f->pending.empty() && offset == f->pending_offset + size && f->pending.size() + amount <= kBufferLimit) {
        f->pending.insert(f->pending.end(), bytes, bytes + amount);
    } else {
        // Nothing of this write is taken when the held bytes cannot go first.
        if (int rc = flush(f); rc != SQLITE_OK) return rc;
        if (static_cast<size_t>(amount) >= kBufferLimit) return write_below(f, data, amount, offset);
        f->pending_offset = offset;
        f->pending.assign(bytes, bytes + amount);
    }
    // The page after a commit frame's header ends the commit: it goes out now, so that the commit
    // fails if the write does, and the frames are in the file before they are announced.
    if (ends_commit) {
        int rc = flush(f);
        if (rc != SQLITE_OK) forget_failed_commit_page(f, offset);
        return rc;
    }
    // A frame header holds the database size in pages after the commit at bytes 4..7, or 0.
    if (amount == kFrameHeaderBytes && big_endian_32(bytes + 4) != 0) f->commit_frame_next = true;
    return SQLITE_OK;
}

int x_truncate(sqlite3_file *file, sqlite3_int64 size) {
    LayerFile *f = layer(file);
    if (f->is_log)
        if (int rc = flush(f); rc != SQLITE_OK) return rc;
    return real_methods(f)->xTruncate(f->real, size);
}

int x_sync(sqlite3_file *file, int flags) {
    LayerFile *f = layer(file);
    if (!f->is_log) return real_methods(f)->xSync(f->real, flags);
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
    return sync_below(f, flags);
}

int x_file_size(sqlite3_file *file, sqlite3_int64 *size) {
    LayerFile *f = layer(file);
    if (f->is_log)
        if (int rc = flush(f); rc != SQLITE_OK) return rc;
    return real_methods(f)->xFileSize(f->real, size);
}

int x_lock(sqlite3_file *file, int level) { return real_methods(layer(file))->xLock(layer(file)->real, level); }
int x_unlock(sqlite3_file *file, int level) { return real_methods(layer(file))->xUnlock(layer(file)->real, level); }
int x_check_reserved_lock(sqlite3_file *file, int *out) {
    return real_methods(layer(file))->xCheckReservedLock(layer(file)->real, out);
}

int x_file_control(sqlite3_file *file, int op, void *arg) {
    LayerFile *f = layer(file);
    if (f->is_log)
        if (int rc = flush(f); rc != SQLITE_OK) return rc;
    return real_methods(f)->xFileControl(f->real, op, arg);
}

int x_sector_size(sqlite3_file *file) { return real_methods(layer(file))->xSectorSize(layer(file)->real); }
int x_device_characteristics(sqlite3_file *file) {
    return real_methods(layer(file))->xDeviceCharacteristics(layer(file)->real);
}

int x_shm_map(sqlite3_file *file, int region, int size, int extend, void volatile **out) {
    LayerFile *f = layer(file);
    if (real_methods(f)->iVersion < 2) return SQLITE_IOERR;
    if (int rc = flush_log_of(f); rc != SQLITE_OK) return rc;
    return real_methods(f)->xShmMap(f->real, region, size, extend, out);
}
int x_shm_lock(sqlite3_file *file, int offset, int n, int flags) {
    LayerFile *f = layer(file);
    if (real_methods(f)->iVersion < 2) return SQLITE_IOERR;
    int flushed = flush_log_of(f);
    if (flushed != SQLITE_OK && !(flags & SQLITE_SHM_UNLOCK)) return flushed;
    return real_methods(f)->xShmLock(f->real, offset, n, flags);
}
void x_shm_barrier(sqlite3_file *file) {
    LayerFile *f = layer(file);
    if (real_methods(f)->iVersion < 2) return;
    (void)flush_log_of(f);
    real_methods(f)->xShmBarrier(f->real);
}
int x_shm_unmap(sqlite3_file *file, int delete_flag) {
    LayerFile *f = layer(file);
    if (real_methods(f)->iVersion < 2) return SQLITE_OK;
    (void)flush_log_of(f);
    return real_methods(f)->xShmUnmap(f->real, delete_flag);
}
// Without memory mapping below, SQLite reads pages as it would with mmap_size=0.
int x_fetch(sqlite3_file *file, sqlite3_int64 offset, int amount, void **out) {
    LayerFile *f = layer(file);
    if (real_methods(f)->iVersion < 3) {
        *out = nullptr;
        return SQLITE_OK;
    }
    return real_methods(f)->xFetch(f->real, offset, amount, out);
}
int x_unfetch(sqlite3_file *file, sqlite3_int64 offset, void *page) {
    LayerFile *f = layer(file);
    return real_methods(f)->iVersion < 3 ? SQLITE_OK : real_methods(f)->xUnfetch(f->real, offset, page);
}

bool same_file(const LayerFile *a, const LayerFile *b) {
    if (a->identified && b->identified) return a->device == b->device && a->inode == b->inode;
    return a->path == b->path;
}

// Enters a database in g_databases, or a log with its database. False for a database that a
// connection through the layer has open already.
bool enter(LayerFile *f) {
    std::lock_guard<std::mutex> lock(g_databases_mutex);
    if (f->is_database) {
        for (const LayerFile *open : g_databases)
            if (same_file(open, f)) return false;
        g_databases.push_back(f);
    } else if (f->is_log) {
        // SQLite names a database's log by adding "-wal" to the database's path.
        for (LayerFile *db : g_databases)
            if (!db->log && f->path == db->path + "-wal") {
                db->log = f;
                f->database = db;
                break;
            }
    }
    return true;
}

size_t real_file_offset() { return (sizeof(LayerFile) + 15) & ~size_t{15}; }

int x_open(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *file, int flags, int *out_flags) {
    auto *f = new (file) LayerFile;
    f->real = reinterpret_cast<sqlite3_file *>(reinterpret_cast<char *>(file) + real_file_offset());
    f->real->pMethods = nullptr;
    int rc = g_real->xOpen(g_real, name, f->real, flags, out_flags);
    if (!f->real->pMethods) {
        // Nothing to close: SQLite will not call xClose on this file.
        f->~LayerFile();
        file->pMethods = nullptr;
        return rc;
    }
    f->is_log = (flags & SQLITE_OPEN_WAL) != 0;
    if (name) f->path = name;
    f->is_database = (flags & SQLITE_OPEN_MAIN_DB) != 0 && !f->path.empty();
    if (struct stat st; f->is_database && ::stat(f->path.c_str(), &st) == 0) {
        f->identified = true;
        f->device = st.st_dev;
        f->inode = st.st_ino;
    }
    if (!enter(f)) {
        real_methods(f)->xClose(f->real);
        f->~LayerFile();
        file->pMethods = nullptr;
        return SQLITE_CANTOPEN;
    }
    file->pMethods = &g_methods;
    return rc;
}

bool register_layer() {
    g_real = sqlite3_vfs_find(nullptr);
    if (!g_real || g_real->iVersion < 2) return false;
    g_layer = *g_real;
    g_layer.pNext = nullptr;
    g_layer.zName = kVfsName;
    g_layer.szOsFile = static_cast<int>(real_file_offset()) + g_real->szOsFile;
    g_layer.xOpen = x_open;
    g_methods = sqlite3_io_methods{};
    g_methods.iVersion = 3;
    g_methods.xClose = x_close;
    g_methods.xRead = x_read;
    g_methods.xWrite = x_write;
    g_methods.xTruncate = x_truncate;
    g_methods.xSync = x_sync;
    g_methods.xFileSize = x_file_size;
    g_methods.xLock = x_lock;
    g_methods.xUnlock = x_unlock;
    g_methods.xCheckReservedLock = x_check_reserved_lock;
    g_methods.xFileControl = x_file_control;
    g_methods.xSectorSize = x_sector_size;
    g_methods.xDeviceCharacteristics = x_device_characteristics;
    g_methods.xShmMap = x_shm_map;
    g_methods.xShmLock = x_shm_lock;
    g_methods.xShmBarrier = x_shm_barrier;
    g_methods.xShmUnmap = x_shm_unmap;
    g_methods.xFetch = x_fetch;
    g_methods.xUnfetch = x_unfetch;
    return sqlite3_vfs_register(&g_layer, 0) == SQLITE_OK;
}

} // namespace

const char *log_write_vfs_name() {
    static const bool registered = register_layer();
    return registered ? kVfsName : nullptr;
}

void log_write_vfs_set_fault(LogFileFault fault) { g_fault.store(fault, std::memory_order_relaxed); }
