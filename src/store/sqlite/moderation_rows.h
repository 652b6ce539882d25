// The moderation tables of db/schema.sql (moderation, relay_setting, moderation_change): rows of
// the operator's lists and settings, and the deletion of what they ban; and the management API's
// obeyed authorizations (used_authorization). Every function runs on the
// cache's connection, inside the caller's transaction when one is open, on the thread that owns
// that connection.
#pragma once
#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>

#include "nostr/event.h"
#include "nostr/filter.h"
#include "store/moderation.h"
#include "store/sqlite/statement_cache.h"

/** Adds value to list with reason and created_at (a value already there keeps its created_at and
 *  takes the new reason), or removes it. False when a statement failed. */
bool write_moderation_row(StatementCache &cache, ModerationList list, const std::string &value, bool add,
                          const std::string &reason, int64_t created_at);

/** Sets the relay setting name to value. False when a statement failed. */
bool write_relay_setting(StatementCache &cache, const std::string &name, const std::string &value);

/** Inserts id with created_at unless used_authorization holds it, after deleting the rows created
 *  before forget_before; fresh receives whether it was inserted. Atomic across connections only
 *  inside a write transaction (BEGIN IMMEDIATE). False when a statement failed. */
bool record_authorization_row(StatementCache &cache, const std::string &id, int64_t created_at, int64_t forget_before,
                              bool &fresh);

/** The change counter; -1 when it cannot be read. */
int64_t read_moderation_counter(StatementCache &cache);

/** Every list (each sorted by value) and setting into out (replaced). Entries that are not valid
 *  for their list (rows written by hand) are left out. False when a statement failed. */
bool read_moderation_rows(StatementCache &cache, ModerationState &out);

/** "blocked: pubkey is blocked" when event's author is on the banned list, "blocked: event is
 *  banned" when its id is, "error: failed to store event" when the lookup fails, else "". The
 *  writer asks it of every event: a ban made by another process holds from its commit on, also
 *  for events that the relay admitted before it learned of the ban. */
std::string moderation_refusal(StatementCache &cache, const EventRecord &event);

// The banned pubkeys and event ids as the moderation rows held them at one change counter: the
// writer reads them once per write transaction rather than looking up every event.
struct BannedSets {
    int64_t counter = -1; // the change counter they were read at; -1: not read
    std::set<std::string, std::less<>> pubkeys, ids;
};

/** Brings banned up to the moderation rows: reads the change counter and, when it moved since
 *  banned was read, both lists again. Inside a write transaction the sets then hold for all of it,
 *  since no other connection can commit a change meanwhile. False when a statement failed
 *  (banned then is marked unread, counter -1). */
bool refresh_banned(StatementCache &cache, BannedSets &banned);

/** moderation_refusal answered from banned (read: counter >= 0). Any thread. */
std::string banned_refusal(const BannedSets &banned, const EventRecord &event);

/** Deletes at most batch stored events whose author is banned or whose id is banned, with all
 *  their rows. Returns how many, or -1 on failure. */
int delete_banned_events(StatementCache &cache, int batch);

/** Deletes at most batch stored events matching any of filters (each filter's limit replaced by
 *  batch), newest first, with all their rows. Returns how many, or -1 on failure. */
int delete_matching_events(StatementCache &cache, std::span<const Filter> filters, int64_t now, int batch);
