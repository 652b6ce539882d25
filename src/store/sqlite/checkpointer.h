// Checkpoints of the write-ahead log on a connection and thread of their own, so that copying
// pages into the database file and syncing it never hold up the commits behind them.
#pragma once

// A checkpoint copies each changed page into the database file once, however often it changed
// since the last one, and syncs that file: after 10,000 pages (about 40 MiB of log) rather than
// SQLite's default of 1,000 the same index pages are copied and synced far less often.
constexpr int kCheckpointPages = 10000;

/** Opens a second connection to the database at path and starts the thread. Returns 0, or -1
 *  (nothing started) when either cannot be had. */
int checkpointer_start(const char *path);
/** Ends the thread after any checkpoint in progress, and closes its connection. */
void checkpointer_stop();
/** Called on the writing thread after each commit with the log's length in pages: starts a
 *  checkpoint in the background once the log is long; once it is very long and none is running,
 *  checkpoints on the writing connection db itself, so that the next write starts the log afresh. */
void checkpointer_after_commit(struct sqlite3 *db, int log_pages);
