// The moderation tables of db/schema-postgresql.sql (moderation, relay_setting,
// moderation_change) as the PostgreSQL store reads and writes them, the deletion of what they
// ban or what a filter names, and the management API's obeyed authorizations
// (used_authorization). Each function runs its own short transaction on conn (which
// must have no transaction open), on the thread that owns conn; a broken connection shows in
// pg_connection_bad afterwards.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <libpq-fe.h>

#include "nostr/filter.h"
#include "store/postgresql/pg_connection.h"
#include "store/moderation.h"

/** Runs statements inside begin ... COMMIT as one pipeline; results holds one result per
 *  statement (without the BEGIN's and COMMIT's). False with a line in error when any failed, or
 *  when limit passed first (the server is then asked to cancel; the connection must be
 *  reopened). */
bool pg_run_transaction(PGconn *conn, std::vector<PgStatement> statements, std::vector<PgResultPtr> &results,
                        std::string &error, const char *begin = "BEGIN",
                        std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);

/** Adds value (valid for list) with reason and created_at (a value already there keeps its
 *  created_at and takes the new reason), or removes it. counter receives the change counter
 *  as the transaction left it. False with a line in error when a statement failed or the server
 *  gave no answer within 5 seconds (conn must then be reopened). */
bool pg_write_moderation(PGconn *conn, ModerationList list, const std::string &value, bool add, const std::string &reason,
                         int64_t created_at, int64_t &counter, std::string &error);

/** Sets the relay setting name to value; counter and the 5-second bound as above. False with a
 *  line in error. */
bool pg_write_relay_setting(PGconn *conn, const std::string &name, const std::string &value, int64_t &counter,
                            std::string &error);

/** Inserts id with created_at unless used_authorization holds it, and deletes the rows created
 *  before forget_before (those another transaction is deleting are left to it); fresh receives
 *  whether it was inserted. Of two transactions inserting one id, the second waits for the
 *  first and inserts nothing. False with a line in error as above (5 seconds). */
bool pg_record_authorization(PGconn *conn, const std::string &id, int64_t created_at, int64_t forget_before, bool &fresh,
                             std::string &error);

/** The change counter; -1 when it cannot be read. */
int64_t pg_read_moderation_counter(PGconn *conn);

/** Every list (each sorted by value) and setting into out (replaced), from one snapshot. Entries
 *  that are not valid for their list (rows written by hand) are left out. False with a line in
 *  error when a statement failed or 5 seconds passed (as above). */
bool pg_read_moderation(PGconn *conn, ModerationState &out, std::string &error);

/** Deletes at most batch stored events whose author is banned or whose id is banned, with all
 *  their rows, in one transaction. Returns how many, or -1 on failure (with a line in error). */
int pg_delete_banned(PGconn *conn, int batch, std::string &error);

/** Deletes at most batch stored events that filter matches (its limit replaced by batch, not
 *  expired by now), newest first, with all their rows, in one transaction. Returns how many, or
 *  -1 on failure (with a line in error). */
int pg_delete_matching(PGconn *conn, const Filter &filter, int64_t now, int batch, std::string &error);
