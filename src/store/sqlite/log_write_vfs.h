// An SQLite file layer over the default one that gathers the writes a commit makes to the
// write-ahead log into one write. SQLite writes every log frame as two writes (a 24-byte header,
// then the page), and those small writes cost several times what the bytes do.
//
// The gathered bytes reach the file before the write of a commit's last frame returns, before
// any sync, read, size check or truncation of the log, and before the connection touches the
// shared log index: so no other connection is shown a frame that is not in the file yet, and an
// error in the write fails the commit instead of being lost.
#pragma once

/** The name under which the layer is registered, for sqlite3_open_v2; registers it on first use.
 *  Null when it cannot be registered (then open with the default). */
const char *log_write_vfs_name();
