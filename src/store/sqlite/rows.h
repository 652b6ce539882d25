// The rows of one event: `event` (with the address's `d` for addressable kinds), `tag` (one per
// tag, in order), `expiration` and `deletion`. Every function runs on the cache's connection,
// inside the caller's transaction when one is open, on the thread that owns that connection.
#pragma once
#include <string_view>

#include "store/event.h"
#include "store/sqlite/statement_cache.h"

enum class InsertResult { Inserted, Exists, Failed };

/** Writes the event row and its tag rows (and expiration and deletion rows when it has them).
 *  Exists: a row with its id is there already (nothing written). Failed: a statement failed
 *  ("Failed to insert event: <sqlite message>" logged); what was written is the caller's to roll
 *  back. Logs "Event stored in database" or "Event already exists in database". */
InsertResult insert_event_rows(StatementCache &cache, const EventRecord &event);

/** Rebuilds the stored event with id into out (received_at 0, facts filled). False when absent
 *  or on failure (out unspecified). */
bool load_event(StatementCache &cache, std::string_view id, EventRecord &out);

/** Deletes every row of the event with id. False when a statement failed. */
bool delete_event_rows(StatementCache &cache, std::string_view id);
