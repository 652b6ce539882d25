// Stored-event queries for REQ and COUNT, built from each filter's shape with bound values only,
// on the statements of one connection (its cache). Run on the thread that owns the connection.
#pragma once
#include <cstdint>
#include <functional>
#include <string_view>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "store/event_store.h"
#include "nostr/filter.h"
#include "store/sqlite/statement_cache.h"

// One stored event as a query finds it.
struct FoundEvent {
    int64_t created_at = 0;
    std::string id;
    int64_t rowid = 0; // of its event row, valid in the transaction that found it
    // Its stored text, when the query read it with the row (a shape read in its index's order,
    // or a list of ids it sends whole); empty otherwise, and then read by rowid.
    std::string text;
};

// The stored events that match any of `filters`, each once, newest first (created_at
// descending, then id ascending). Each filter contributes at most its `limit` newest events;
// filters with `matches_nothing` or a limit of 0 contribute none. Expired events (by `now`) are
// left out; `none_expired` says that no stored event had expired by `now` (the caller looked),
// which spares every row the expiry test.
// Returns: the events (possibly empty); std::nullopt when a statement fails to prepare or step.
// Interrupted (sqlite3_interrupt, or the connection's progress handler, as a time budget does):
// with `interrupted` given, it is set and the answer holds what was collected, which is still the
// exact answer of a smaller request: the filters collected whole, and of the one cut short, when
// it reads its index in answer order, the newest rows it had stepped through (that filter's
// answer with a lower limit; any other shape gives nothing once cut); the filters after it
// contribute nothing. Without
// `interrupted`, an interruption is a failure.
std::optional<std::vector<FoundEvent>> query_events(StatementCache &cache, std::span<const Filter> filters,
                                                    int64_t now, bool *interrupted = nullptr, bool none_expired = false);

/** Whether some stored event had expired by `now` (and waits for its purge): -1 when the probe
 *  fails, with `interrupted` set when given and that was the cause. */
int any_expired(StatementCache &cache, int64_t now, bool *interrupted = nullptr);

// query_events' answer, its ids alone.
std::optional<std::vector<std::string>> query_event_ids(StatementCache &cache, std::span<const Filter> filters,
                                                        int64_t now, bool *interrupted = nullptr);

// NIP-45: the number of distinct stored events that match any of `filters`, counted by SQLite.
// `limit` does not apply. The filters become one compound SELECT, so their number is bounded by
// SQLite's compound limit (500 by default, above the relay's filter limit).
// Returns: the count; -1 when there are more filters than that or a statement fails (also when
//          the filters hold more values than SQLite binds in one statement).
// Interrupted, it returns -1 too, and sets `interrupted` when given (a partial count means nothing).
int64_t count_events(StatementCache &cache, std::span<const Filter> filters, int64_t now,
                     bool *interrupted = nullptr);

// The id and pubkey of every stored event that matches `filter` (not expired by `now`), in no
// particular order, each passed to `row` (the views live for the call): for counts that need
// the authors (NIP-45 registers). Returns: true when every row was visited; false when a
// statement fails or is interrupted (then `interrupted` is set when given).
bool visit_matching_authors(StatementCache &cache, const Filter &filter, int64_t now,
                            const std::function<void(std::string_view id, std::string_view pubkey)> &row,
                            bool *interrupted = nullptr);

// The keys (created_at, id) of the stored events that match `filter`, ascending (its `limit` plays
// no part), at most max_keys + 1 of them; none when it `matches_nothing`. Expired events (by `now`)
// are left out. Without other members than since and until, the rows are read from the
// (created_at, id) index alone.
// Returns: the keys; std::nullopt when a statement fails, or is interrupted (then `interrupted`,
// when given, is set: part of a set is no answer).
std::optional<std::vector<EventKey>> query_event_keys(StatementCache &cache, const Filter &filter, int64_t now,
                                                      size_t max_keys, bool *interrupted = nullptr);

// The SELECT that query_event_keys runs for `filter`, without its values. For plan checks.
std::string event_keys_sql(const Filter &filter);

// The SELECT that query_events runs for `filter` (which must not match nothing), without its
// values. For plan checks and diagnostics.
std::string event_query_sql(const Filter &filter);

// The statement count_events runs for `filters`, without its values; empty when every filter
// matches nothing. For plan checks and diagnostics.
std::string count_query_sql(std::span<const Filter> filters);

// What a request asks by, for log lines: "<n> filters: " and the members its filters use, in a
// fixed order ("ids, authors, kinds, #e, #t, since, until"); no values.
std::string filters_shape(std::span<const Filter> filters);
