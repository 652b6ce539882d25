// The store's rules for a checked event beyond writing its rows: replaceable and addressable
// versions (NIP-01), deletion requests (NIP-09) and requests to vanish (NIP-62). Each check is an indexed lookup of what it
// names, so its cost does not grow with the author's history. Run on the writer's connection,
// inside its open transaction.
#pragma once
#include <cstdint>
#include <string>

#include "nostr/event.h"
#include "store/sqlite/statement_cache.h"

/** Which kinds of request the store may hold; false only when known to hold none (see
 *  any_vanish_request, any_deletion_request), so that their lookups can be skipped. */
struct StoredRequests {
    bool vanish = true;
    bool deletion = true;
};

/** The refusal for event before it is stored, "" when it may be: "blocked: its author asked to
 *  vanish" (its author, or for a gift wrap a pubkey it `p`-tags, asked to vanish at or after its
 *  created_at; the kept request itself passes; not looked up when requests.vanish is false), "blocked: deleted by its
 *  author" (a stored deletion request of its author names its id, or its address at or after its
 *  created_at; never for a kind 5; not looked up when requests.deletion is false), "duplicate: have a newer event" (a
 *  newer version, or one as new with a lower id, is kept), "error: failed to store event" when a lookup fails. */
std::string refusal_before_store(StatementCache &cache, const EventRecord &event, StoredRequests requests = {});

/** Whether a request to vanish is recorded at all (the vanished table has a row): 1, 0, or -1
 *  when the lookup fails. While it is 0 in a transaction, refusal_before_store may be told
 *  (requests.vanish false) to skip its lookups of the author and of a gift wrap's recipients,
 *  until the transaction stores a kind 62. */
int any_vanish_request(StatementCache &cache);

/** Whether any target of a deletion request is recorded (the deletion table has a row): 1, 0, or
 *  -1 when the lookup fails. While it is 0 in a transaction, refusal_before_store may be told
 *  (requests.deletion false) to skip its lookups of the event's id and address, until the
 *  transaction stores a kind 5. */
int any_deletion_request(StatementCache &cache);

/** After event's rows were inserted: drops the versions it replaces, and for a deletion request
 *  the events it deletes (the author's own, never a kind 5 or 62). A request to vanish (kind 62)
 *  is recorded with its created_at as the author's cutoff (the newest request's counts); its
 *  events are deleted later by delete_vanished_events. Returns 0, or -1 when a statement failed
 *  (the caller rolls back). */
int apply_after_store(StatementCache &cache, const EventRecord &event);

/** Deletes at most batch events whose expiration is at or before now, with all their rows.
 *  Returns how many, or -1 on failure. */
int purge_expired_events(StatementCache &cache, int64_t now, int batch);

/** Deletes at most `most` events that a request to vanish took and that remain: of one author
 *  still pending, its events up to its cutoff (all but the request kept), then gift wraps (kind
 *  1059) up to it that `p`-tag the author; an author with none left is no longer pending.
 *  Returns how many were deleted (0 with `done` set once no author is pending), or -1 on failure.
 *  Run inside a transaction on the writer's connection. */
int delete_vanished_events(StatementCache &cache, int most, bool &done);
