// Stored-event queries for REQ and COUNT, built from each filter's shape with bound values only,
// on the statements of one connection (its cache). Run on the thread that owns the connection.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "store/filter.h"
#include "store/sqlite/statement_cache.h"

// The ids of the stored events that match any of `filters`, each once, newest first (created_at
// descending, then id ascending). Each filter contributes at most its `limit` newest events;
// filters with `matches_nothing` or a limit of 0 contribute none. Expired events (by `now`) are
// left out.
// Returns: the ids (possibly empty); std::nullopt when a statement fails to prepare or step.
std::optional<std::vector<std::string>> query_event_ids(StatementCache &cache, std::span<const Filter> filters,
                                                        int64_t now);

// NIP-45: the number of distinct stored events that match any of `filters`, counted by SQLite.
// `limit` does not apply. The filters become one compound SELECT, so their number is bounded by
// SQLite's compound limit (500 by default, above the relay's filter limit).
// Returns: the count; -1 when there are more filters than that or a statement fails (also when
//          the filters hold more values than SQLite binds in one statement).
int64_t count_events(StatementCache &cache, std::span<const Filter> filters, int64_t now);

// The SELECT that query_event_ids runs for `filter` (which must not match nothing), without its
// values. For plan checks and diagnostics.
std::string event_query_sql(const Filter &filter);

// The statement count_events runs for `filters`, without its values; empty when every filter
// matches nothing. For plan checks and diagnostics.
std::string count_query_sql(std::span<const Filter> filters);
