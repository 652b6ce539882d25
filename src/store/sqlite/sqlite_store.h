// The SQLite event store: one database file in WAL mode, behind the EventStore interface.
//
// Threads it owns: one writer (its connection, the rules, admission: each batch of submitted
// events in one transaction, up to 1,000 events or 20 ms of work, expired events purged on a
// schedule between batches), one syncer (one fdatasync of the log covers every batch committed
// meanwhile; only then are the batch's verdicts published), reader threads with connections of
// their own for queries and counts, and the checkpointer (checkpointer.h).
//
// Rows that are new, committed and not yet synced are held back from answers; if a sync fails
// they stay held back, their events are refused, and so is every write after them.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "store/event_store.h"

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

/** Opens the database at options.path (not yet started). Null when it cannot be opened ("Cannot
 *  open database PATH: REASON" logged, error empty), or, with one line in error, when it is not a database of
 *  this schema (a database of the previous one: error names the upgrade command). Logs "Database connection established" on success. Any thread; the store
 *  is then used as event_store.h says. */
std::unique_ptr<EventStore> open_sqlite_store(const SqliteStoreOptions &options, std::string &error);
