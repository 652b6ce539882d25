// The SQLite event store: one row per event in `event`, one per tag in `tag`.
// Tables come from db/schema.sql; the store never creates them.
#pragma once
#include <cstddef>

#include <cJSON.h>
#include <sqlite3.h>

extern sqlite3 *g_db;
// A second connection that only reads, for queries made while another thread writes through g_db;
// null when there is none. Used by one thread at a time.
extern sqlite3 *g_read_db;
// Path of the database file, relative to the working directory unless absolute.
extern const char *g_database_path;

/** Opens the database (creating an empty file when missing), with WAL and synchronous=FULL.
 *  Returns 0 when open, -1 otherwise ("Cannot open database" logged). */
int init_database();
/** Closes the database if open; finalizes cached statements. */
void close_database();

/** Writes the event row and its tag rows in one transaction (or inside the open batch).
 *  Returns 0 when the event is stored afterwards (new, or present already), -1 otherwise; logs why.
 *  Only a unique/primary-key violation counts as "already exists". The event is borrowed. */
int store_event(cJSON *event);
/** As store_event; *stored_new tells whether a new row was written (false for "already exists"). */
int store_event_checked(cJSON *event, bool *stored_new);

/** Opens g_read_db on the same file. Returns 0, or -1 (g_read_db stays null). */
int open_read_connection();
/** Closes g_read_db if open; finalizes its cached statements. */
void close_read_connection();
/** The connection queries use: g_read_db when open, else g_db. */
sqlite3 *query_db();

/** Rebuilds a stored event as a new object (members id, pubkey, created_at, kind, content, sig, tags),
 *  owned by the caller; null when absent or on failure. */
cJSON *retrieve_event(const char *event_id);
/** As retrieve_event, through db (g_db or g_read_db). */
cJSON *retrieve_event_from(sqlite3 *db, const char *event_id);

// Group commit: while a batch is open, store_event writes into one transaction that
// store_batch_commit ends, so one fsync covers every event of the batch.
/** Opens a batch transaction if none is open. Returns 0, or -1 when BEGIN fails. */
int store_batch_begin();
/** True while a batch transaction is open. */
bool store_batch_open();
/** Marks the start of one event's changes inside the open batch. Returns 0 or -1. */
int store_savepoint_begin();
/** Ends the event's changes: keeps them, or undoes them (the rest of the batch stays). */
void store_savepoint_end(bool keep);
/** A read transaction on db for the life of the record, when no batch is open on it (else a no-op). */
struct ReadTransaction {
    bool open = false;
    sqlite3 *db;
    explicit ReadTransaction(sqlite3 *on = g_db);
    ~ReadTransaction() { end(); }
    void end();
    ReadTransaction(const ReadTransaction &) = delete;
    ReadTransaction &operator=(const ReadTransaction &) = delete;
};

/** Commits the open batch. Returns 0 on success (also when no batch is open), -1 when the commit
 *  failed or the transaction was lost; the batch is rolled back and closed either way. */
int store_batch_commit();
