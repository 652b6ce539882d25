// Stored-event queries for REQ and COUNT on PostgreSQL, built from each filter's shape with bound
// values only (lists as one array parameter each, so that a shape is one statement text whatever
// the number of values).
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "nostr/event.h"
#include "nostr/filter.h"
#include "store/postgresql/pg_connection.h"

// The columns every event statement selects, in the order pg_event_from_row reads them.
inline constexpr const char *kPgEventColumns = "id, pubkey, created_at, kind, content, sig, tags";

/** The statement of one filter (which must not match nothing and have a limit above 0): its
 *  newest `limit` events, newest first (created_at descending, then id), or for a search its
 *  `limit` best matches, best first (then by id), leaving out those
 *  expired by now; the event's columns, then its writing transaction (xid). */
PgStatement pg_filter_statement(const Filter &filter, int64_t now);

/** The statement of filter's keys (its limit plays no part): created_at, id and xid of at most
 *  max_keys + 1 events, ascending (created_at, then id), leaving out those expired by now. */
PgStatement pg_keys_statement(const Filter &filter, int64_t now, size_t max_keys);

/** The statement that counts the distinct events matching any of filters (not expired by now);
 *  empty sql when every filter matches nothing. */
PgStatement pg_count_statement(std::span<const Filter> filters, int64_t now);

/** Rebuilds the event of row (columns as kPgEventColumns, from `first`) into out: facts filled,
 *  received_at 0. False when the stored tags do not read as a JSON array of arrays of strings. */
bool pg_event_from_row(const PGresult *result, int row, int first, EventRecord &out);

/** The event's tags as the JSON text the tags column holds. */
std::string pg_tags_text(const EventRecord &event);
