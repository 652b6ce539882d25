// The membership tables of db/schema-postgresql.sql (member, member_role, role, invite) and the
// reports that name stored events, as the PostgreSQL store reads and writes them. Each function
// runs its own short transaction on conn (which must have no transaction open), on the thread
// that owns conn, and gives up after 5 seconds without an answer (conn must then be reopened).
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include <libpq-fe.h>

#include "store/membership.h"
#include "store/moderation.h"

/** Makes change, filling outcome (membership.h). A claim takes its use in one statement, so that
 *  of two processes claiming the last use one gets it. False with a line in error. */
bool pg_write_membership(PGconn *conn, const MembershipChange &change, MembershipOutcome &outcome, std::string &error);

/** Every member with its roles, every role and every invite into out (replaced), from one
 *  snapshot; members whose pubkey is not 64 lowercase hex are left out. False with a line in
 *  error. */
bool pg_read_membership(PGconn *conn, MembershipState &out, std::string &error);

/** As read_reported_events of the SQLite store (store/sqlite/membership_rows.h). */
bool pg_read_reported_events(PGconn *conn, size_t limit, std::vector<ModerationEntry> &out, std::string &error);
