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
// returned, and that write has put the whole commit in the file.
//
// When bytes are written. A commit's bytes are all in the file (written, not synced) before the
// write of its last frame returns. Whatever the layer holds is also written before any sync,
// read, size check, truncation or file control of the log, before any write that does not
// continue the held bytes, before the connection's calls on the shared index, and at close.
//
// Threads. A connection's files are used by the thread using the connection, as SQLite does;
// files of different connections may be opened and closed on different threads at once.
#pragma once

/** The name under which the layer is registered, for sqlite3_open_v2; registers it on first use.
 *  Null when it cannot be registered (then open with the default). Safe from any thread. */
const char *log_write_vfs_name();
