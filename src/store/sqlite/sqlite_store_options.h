// How the SQLite store is opened: its own header, so that the store's parts take the options
// without reaching back to the public opener that is built from them.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

struct SqliteStoreOptions {
    std::string path = "db/pellmire.db"; // its directory must exist
    bool create = true;          // create an empty file when missing
    bool require_tables = false; // refuse a file without the tables of db/schema.sql
    // False for throwaway databases (tests, fuzzing): verdicts do not wait for the disk.
    bool sync = true;
    unsigned readers = 2;
    size_t batch_events = 1000;
    std::chrono::milliseconds batch_time{20};
    std::chrono::seconds purge_every{30};
    // How long one query or count may read before it is cut short (StoreCompletion::truncated);
    // 0: no bound. A 40 KB request of many filters can otherwise hold a reader for many seconds.
    std::chrono::milliseconds query_budget{200};
    // The same for a read of negentropy keys (index-only, bounded by its caller's cap).
    std::chrono::milliseconds keys_budget{5000};
    // Polled while a read runs: once it returns true, reads are abandoned (failed), so that a
    // shutdown does not wait for a long one. Any thread calls stop() for the same effect.
    std::function<bool()> abandon_reads;
    std::string writer_sql; // run once on the writing connection after it opens ("PRAGMA ...")
    // How the log is synced (0 on success); fdatasync unless a test puts a failing disk in its place.
    std::function<int(int fd)> sync_log;
};
