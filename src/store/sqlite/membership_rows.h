// The membership tables of db/schema.sql (member, member_role, role, invite) and the reports
// that name stored events. Every function runs on the cache's connection, inside the caller's
// write transaction for a change (BEGIN IMMEDIATE: a claim's lookup and its use stay one step
// across connections), on the thread that owns that connection.
#pragma once
#include <cstddef>
#include <vector>

#include "store/membership.h"
#include "store/moderation.h"
#include "store/sqlite/statement_cache.h"

/** Makes change, filling outcome (membership.h). False when a statement failed (the caller rolls
 *  back). */
bool write_membership_rows(StatementCache &cache, const MembershipChange &change, MembershipOutcome &outcome);

/** Every member with its roles, every role and every invite into out (replaced). Members whose
 *  pubkey is not 64 lowercase hex (rows written by hand) are left out. False when a statement
 *  failed. */
bool read_membership_rows(StatementCache &cache, MembershipState &out);

/** The stored events that stored reports (kind 1984) name in an `e` tag, not banned, each once,
 *  from the newest reports on (at most limit of them read); the reason is the newest report's
 *  type (the tag's third element), else its content. False when a statement failed. */
bool read_reported_events(StatementCache &cache, size_t limit, std::vector<ModerationEntry> &out);
