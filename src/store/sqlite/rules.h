// The store's rules for a checked event beyond writing its rows: replaceable and addressable
// versions (NIP-01) and deletion requests (NIP-09). Each check is an indexed lookup of what it
// names, so its cost does not grow with the author's history. Run on the writer's connection,
// inside its open transaction.
#pragma once
#include <cstdint>
#include <string>

#include "store/event.h"
#include "store/sqlite/statement_cache.h"

/** The refusal for event before it is stored, "" when it may be: "blocked: deleted by its
 *  author" (a stored deletion request of its author names its id, or its address at or after its
 *  created_at; never for a kind 5), "duplicate: have a newer event" (a newer version, or one as
 *  new with a lower id, is kept), "error: failed to store event" when a lookup fails. */
std::string refusal_before_store(StatementCache &cache, const EventRecord &event);

/** After event's rows were inserted: drops the versions it replaces, and for a deletion request
 *  the events it deletes (the author's own, never a kind 5). Returns 0, or -1 when a statement
 *  failed (the caller rolls back). */
int apply_after_store(StatementCache &cache, const EventRecord &event);

/** Deletes at most batch events whose expiration is at or before now, with all their rows.
 *  Returns how many, or -1 on failure. */
int purge_expired_events(StatementCache &cache, int64_t now, int batch);
