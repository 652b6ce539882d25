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
#include "store/sqlite/sqlite_store_options.h"

/** Opens the database at options.path (not yet started). Null when it cannot be opened ("Cannot
 *  open database PATH: REASON" logged, error empty), or, with one line in error, when it is not a database of
 *  this schema (a database of the previous one: error names the upgrade command). Logs "Database connection established" on success. Any thread; the store
 *  is then used as event_store.h says. */
std::unique_ptr<EventStore> open_sqlite_store(const SqliteStoreOptions &options, std::string &error);
