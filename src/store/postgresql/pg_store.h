// The PostgreSQL event store: one database shared by any number of relay processes, behind the
// EventStore interface. Everything goes through libpq, on the store's own threads:
//
// - one writer: each batch of submitted events (up to batch_events) is one transaction sent as
//   one pipeline (pellmire_store_event per event, in order, each searchable one followed by the
//   insert of its words: pg_search.h), then one NOTIFY after its COMMIT.
//   Verdicts are published only once the COMMIT returned (the session runs with
//   synchronous_commit on, or remote_apply when the server says so); a failed batch refuses all its events. While the database cannot be
//   reached every write is refused ("error: database unavailable") and the writer reconnects
//   with growing pauses. Between batches it deletes the stored events of what the moderation
//   lists ban (pg_moderation.h), 500 a transaction, once they changed and every purge_every.
// - reader threads, each with a connection (to read_url when set: a hot standby), for queries
//   and counts, one snapshot per request, cut short at the time budget.
// - one listener (on url, never holding a transaction open between its short reads): on each
//   notification, and after each reconnection, it reads the rows whose transactions the last
//   snapshot it read did not see, and hands the ones other processes wrote to the relay for live
//   delivery. It also watches how full the server's notification queue is, and reads the
//   moderation counter every half second for moderation_version(), which never waits.
// - one more connection, opened on first use, for the moderation calls of any thread.
//
// New rows of our own are held back from answers until their verdicts are published, as in the
// SQLite store, so that answers come after the verdicts of what they hold.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "store/event_store.h"
#include "store/postgresql/pg_store_options.h"

/** Connects to options.url and checks that it holds the tables of db/schema-postgresql.sql at
 *  this build's version. Null with one line in error otherwise (never the URL: it may hold a
 *  password). Logs "Database connection established" on success. Any thread. */
std::unique_ptr<EventStore> open_pg_store(const PgStoreOptions &options, std::string &error);

/** The fill of the server's notification queue (0..1) the listener read last; -1 before the
 *  first reading. Any thread. */
double pg_notification_queue_usage();

/** The schema version of db/schema-postgresql.sql this build reads and writes. */
inline constexpr int kPgSchemaVersion = 5;
