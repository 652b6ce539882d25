// Stored-event queries for REQ and COUNT, built from each filter's shape with bound values only.
// Prepared statements are cached per database and SQL text; the relay calls
// close_query_statements() before it closes the database. Single-threaded, like the relay.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "relay/filter.h"

// The ids of the stored events that match any of `filters`, each once, newest first (created_at
// descending, then id ascending). Each filter contributes at most its `limit` newest events;
// filters with `matches_nothing` or a limit of 0 contribute none.
// Returns: the ids (possibly empty); std::nullopt when a statement fails to prepare or step.
std::optional<std::vector<std::string>> query_event_ids(sqlite3 *db,
                                                        std::span<const Filter> filters);

// NIP-45: the number of distinct stored events that match any of `filters`, counted by SQLite.
// `limit` does not apply. The filters become one compound SELECT, so their number is bounded by
// SQLite's compound limit (500 by default, above kMaxFilters).
// Returns: the count; -1 when there are more filters than that or a statement fails (also when
//          the filters hold more values than SQLite binds in one statement).
int64_t count_events(sqlite3 *db, std::span<const Filter> filters);

// The SELECT that query_event_ids runs for `filter` (which must not match nothing), without its
// values. For plan checks and diagnostics.
std::string event_query_sql(const Filter &filter);

// The statement count_events runs for `filters`, without its values; empty when every filter
// matches nothing. For plan checks and diagnostics.
std::string count_query_sql(std::span<const Filter> filters);

// Finalizes every cached statement prepared on `db`. Idempotent; call before sqlite3_close(db),
// since a statement left unfinalized keeps the handle open.
void close_query_statements(sqlite3 *db);
