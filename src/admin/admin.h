// pellmire-admin: export, import and statistics of the relay's event store, on the relay's own
// store and event-check code. Each command runs on the open store (g_db) and prints its own
// output (upgrade opens the file itself); the relay's log lines are off.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct ExportOptions {
    bool has_since = false;
    int64_t since = 0; // inclusive
    bool has_until = false;
    int64_t until = 0; // inclusive
    std::vector<int64_t> kinds;       // empty: every kind
    std::vector<std::string> authors; // 64-character lowercase hex; empty: every author
};

/** Writes the stored events that match options to standard output, one compact JSON object a
 *  line, oldest first (created_at, then id), from one read snapshot. Expired events are left out,
 *  as queries leave them out; so is an event whose rows no longer rebuild it exactly (its id would
 *  not verify), with a line on standard error.
 *  Returns: 0, or 1 when a statement fails or standard output cannot be written. */
int run_export(const ExportOptions &options);

/** Reads events from input, one JSON object a line (blank lines are skipped), checks each with the
 *  relay's evaluate_event and stores the valid ones in transactions of up to 1,000 events. Lines
 *  that are invalid or refused are reported on standard error as "<name>:<line>: <reason>"; a
 *  progress line is kept on standard error, refreshed every second, when it is a terminal. Ends
 *  with one summary line on standard output: "read N, stored N, duplicate N, invalid N, refused N".
 *  The library must be started (signatures are verified).
 *  Returns: 0 when the whole input was read (skipped lines included), 1 when reading the input or
 *           the database failed; the events committed before the failure stay stored. */
int run_import(std::FILE *input, const std::string &name);

/** Prints the database's path and size, the number of events and of authors, and the number of
 *  events of each kind. Returns 0, or 1 when a statement fails. */
int run_stats();

/** Brings the database at path, made by the previous schema, to the current one (kSchemaVersion)
 *  on a connection of its own, which never creates the file. Prints "upgraded <path> to schema N"
 *  or "<path> is already at schema N".
 *  Returns: 0, or 1 (with a line from admin_error) when the file cannot be opened, holds no
 *           tables or a schema this build does not know, or the upgrade fails (the file is then
 *           unchanged). */
int run_upgrade(const std::string &path);

/** Prints "pellmire-admin: <message>" on standard error. */
void admin_error(const std::string &message);
