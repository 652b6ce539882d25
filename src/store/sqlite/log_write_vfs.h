// An SQLite file layer over the default one that gathers the writes a commit makes to the
// write-ahead log and writes them in pieces of up to 124 KiB. SQLite writes every log frame as two
// writes (a 24-byte header, then the page), and those small writes cost several times what the
// bytes do.
//
// What a user of the layer can count on, and must keep to:
//
// One connection per database. Opening a database file that a connection of this process already
// has open through the layer (by any name of the file) fails with SQLITE_CANTOPEN until that one
// is closed. The bytes the layer holds back, and the shared-index calls that must wait for them,
// belong to one connection's files: a second connection through the layer would neither wait for
// the first one's bytes nor be safe to make them go out from its own thread. Connections that use
// the default layer may read and checkpoint the same database alongside: they learn of frames
// only from the shared index, which a commit updates only after the write of its last frame has
// returned, and that write has put the whole commit in the file. The connection through the layer
// must be the database's only writer, in any process: bytes held back by a failed write (below)
// go out once the fault clears, where another writer could have put frames of its own by then.
//
// When bytes are written. A commit's bytes are all in the file (written, not synced) before the
// write of its last frame returns. Whatever the layer holds is also written before any sync,
// read, size check, truncation or file control of the log, before any write that does not
// continue the held bytes, before the connection's calls on the shared index, and at close.
//
// Failures. Bytes whose write returned SQLITE_OK are never dropped for a failed write below:
// they are kept, and each of the calls above first tries them again and, while they cannot be
// written, fails with the error of that write. So a commit fails when its bytes cannot be
// written (the write of its last frame returns the error) or synced (xSync returns it), and the
// connection can neither read nor write the database until they can be written. The exceptions:
// - Unlocking, unmapping and the memory barrier of the shared index try the bytes but go through
//   whatever happens and report their own result: SQLite neither checks nor retries them, and a
//   lock or mapping left in place would hold up every other connection.
// - Closing the log reports the error, and the bytes go with the file. They belong to no
//   committed transaction, since every commit writes them out first or fails.
// - The page of a commit's last frame whose write failed is not kept, nor anything after it:
//   written once the fault clears, it would complete in the file a commit that SQLite has rolled
//   back, and recovery after a crash would bring that commit back. What follows that frame can
//   only be left from transactions that did not commit.
//
// Threads. A connection's files are used by the thread using the connection, as SQLite does;
// files of different connections may be opened and closed on different threads at once.
#pragma once

/** The name under which the layer is registered, for sqlite3_open_v2; registers it on first use.
 *  Null when it cannot be registered (then open with the default). Safe from any thread. */
const char *log_write_vfs_name();

/** The calls the layer makes to a log file below it that a test can make fail. */
enum class LogFileCall { write, sync };
/** A fault in the file below, for tests: asked before each write (with its offset and length) and
 *  each sync the layer makes to a log file; a result other than SQLITE_OK is returned in place of
 *  that call's, which is then not made. */
using LogFileFault = int (*)(LogFileCall call, long long offset, int amount);
/** Sets the fault (null, the default, for none). Safe from any thread. */
void log_write_vfs_set_fault(LogFileFault fault);
