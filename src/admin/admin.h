// pellmire-admin: export, import, statistics and upgrade of the relay's event store. Export,
// import and statistics go through the store's interface, with the relay's own event checks;
// upgrade opens the file itself. Each prints its own output, and the relay's log lines are off.
#pragma once
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <cJSON.h>

#include "store/event_store.h"

struct sqlite3;

/** Writes the stored events that options select to standard output, one compact JSON object a
 *  line, oldest first (created_at, then id), from one read snapshot. Expired events are left out,
 *  as queries leave them out; so is an event whose rows no longer rebuild it exactly (its id would
 *  not verify), with a line on standard error.
 *  Returns: 0, or 1 when reading fails or standard output cannot be written. */
int run_export(EventStore &store, const ScanOptions &options);

/** Reads events from input, one JSON object a line (blank lines are skipped), checks each as the
 *  relay checks an EVENT and submits the valid ones to the (started) store, up to 1,000 at a time.
 *  Lines that are invalid or refused are reported on standard error as "<name>:<line>: <reason>";
 *  a progress line is kept on standard error, refreshed every second, when it is a terminal. Ends
 *  with one summary line on standard output: "read N, stored N, duplicate N, invalid N, refused N".
 *  The library must be started (signatures are verified).
 *  Returns: 0 when the whole input was read (skipped lines included), 1 when reading the input or
 *           storing failed; the events answered as stored before the failure stay stored. */
int run_import(EventStore &store, std::FILE *input, const std::string &name);

/** The event that object describes, checked as the relay checks an EVENT (id, signature, the
 *  arrival rules with [policy] and [limits]), ready for the store; null, with the reason ("invalid:
 *  ...", "blocked: ...", "not stored: ephemeral kind", ...) in reason, when it may not be stored.
 *  The library must be started. */
EventPtr checked_event(const cJSON *object, std::string &reason);

enum class SyncDirection { Down, Up, Both };
struct SyncOptions {
    std::string url;
    std::string filter = "{}"; // one NIP-01 filter, as JSON
    SyncDirection direction = SyncDirection::Down;
};

/** Reconciles the (started) store with the relay at options.url over NIP-77 for the filter, then
 *  downloads what the store lacks (REQs by id, checked and stored as import stores) and/or uploads
 *  what the relay lacks (EVENTs, each OK counted), as the direction says. A progress line is kept
 *  on standard error when it is a terminal; the summary goes to standard output:
 *  "rounds R, have H, need N, fetched F, sent S, refused X". A relay that does not serve NIP-77 is
 *  named on standard error, and downloading then pages through the relay's events by time.
 *  Returns: 0 when everything was reconciled and moved (refusals are counted, not failures);
 *           1 when the relay cannot be reached, fails, or the store fails. */
int run_sync(EventStore &store, const SyncOptions &options);

/** Prints the database's path and size, the number of events and of authors, and the number of
 *  events of each kind. Returns 0, or 1 when reading fails. */
int run_stats(EventStore &store);

/** Opens the SQLite database at path with flags (SQLITE_OPEN_*), waiting up to 5 seconds on
 *  another connection's lock rather than failing on it. Returns the connection (the caller
 *  closes it), or null with a line from admin_error when it cannot be opened. */
sqlite3 *open_admin_database(const std::string &path, int flags);

/** Brings the database at path, made by the previous schema, to the current one (kSchemaVersion)
 *  on a connection of its own, which never creates the file. Prints "upgraded <path> to schema N"
 *  or "<path> is already at schema N".
 *  Returns: 0, or 1 (with a line from admin_error) when the file cannot be opened, holds no
 *           tables or a schema this build does not know, or the upgrade fails (the file is then
 *           unchanged). */
int run_upgrade(const std::string &path);
/** Rebuilds the search index of the database at path for the configured kinds ([search]), in one
 *  transaction, with progress on standard error. Returns the exit status. */
int run_reindex(const std::string &path);

/** Makes the tables of the schema in a database that has none: the SQLite file at path (made
 *  when missing), or the PostgreSQL database at url when postgresql. Prints "created <where> at
 *  schema N". Returns 0, or 1 (with a line from admin_error) when the database holds tables
 *  already, cannot be reached, or a statement fails (nothing is then left made). */
int run_create(bool postgresql, const std::string &target);

/** The PostgreSQL counterpart of run_upgrade, on the database at url. */
int run_upgrade_postgresql(const std::string &url);
/** The PostgreSQL counterpart of run_reindex: empties event_search and indexes every stored event
 *  of the configured kinds anew, in one transaction (beside a running relay), with progress on
 *  standard error; prints "reindexed the PostgreSQL database for search". Returns the exit status. */
int run_reindex_postgresql(const std::string &url);

/** Copies every stored event of from (oldest first, one snapshot) into the started store to,
 *  through its rules, up to 1,000 at a time, with a progress line on standard error (refreshed
 *  every second when it is a terminal) and one summary line on standard output: "copied N of N:
 *  stored N, duplicate N, refused N". Returns 0, or 1 when reading or storing failed (what was
 *  answered as stored stays). */
int run_copy(EventStore &from, EventStore &to);

/** The moderation commands on the (started) store: ban, unban, allow, unallow, ban-event,
 *  unban-event, allow-kind, disallow-kind, block-ip, unblock-ip (args: the value), set-info
 *  (args: name and value), lists (no args), and delete (filter: the JSON of one filter or an array
 *  of them). Prints one line saying what was done, or for lists one line per entry
 *  ("<list> <value> <reason>") and setting ("setting <name> <value>"). ban and ban-event delete
 *  the stored events at once and say how many; a running relay picks the change up within a
 *  second. Returns 0, or 1 with a line from admin_error (a bad value, a database error). */
int run_moderation(EventStore &store, const std::string &command, const std::vector<std::string> &args,
                   const std::string &reason, const std::string &filter);

/** Whether command is one of run_moderation's. */
bool is_moderation_command(const std::string &command);

/** Whether command is one of the membership commands (members.cpp): relay-key, invite, invites,
 *  revoke-invite, members, add-member, remove-member, roles, create-role, edit-role, delete-role,
 *  assign-role, unassign-role. */
bool is_members_command(const std::string &command);
/** How many arguments the membership command takes. */
size_t members_command_arguments(const std::string &command);
/** Prints the relay's pubkey (the key file made when missing, as the relay makes it): the hex
 *  form on one line, the npub on the next. The core library must be started. Returns the exit
 *  status. */
int run_relay_key();
/** A membership command other than relay-key on the (started) store, with options ("--uses",
 *  "--expires", "--label", "--description", "--color", "--order": their values). Changes are
 *  published as a running relay publishes them, signed with the relay's key, and waited for.
 *  Prints one line saying what was done (invite: the new code), or for members, roles and
 *  invites one line each. Returns 0, or 1 with a line from admin_error. */
int run_members(EventStore &store, const std::string &command, const std::vector<std::string> &args,
                const std::map<std::string, std::string> &options);

/** Prints "pellmire-admin: <message>" on standard error. Any thread. */
void admin_error(const std::string &message);

/** Opens the existing store at path (a SQLite file, or a postgresql:// URL) for a tool: one
 *  reader, no time budget on reads, and started. Returns null with a line from admin_error when
 *  the file is missing, holds no tables, or the database cannot be reached or used. */
std::unique_ptr<EventStore> open_store(const std::string &path);
