// Retention on the SQLite store: one bounded step of the rules (store/retention.h), run by the
// writer between batches.
#pragma once
#include <cstdint>

#include "store/retention.h"
#include "store/sqlite/statement_cache.h"

namespace sqlite_store {

/** Removes at most kRetentionEventsPerStep events that rules say go, as of now (unix seconds),
 *  in one transaction of its own, and moves cursor on: the age rules first, then the count rules
 *  over the next kRetentionAuthorsPerStep authors. Returns the events removed (bytes receives
 *  their JSON's bytes), or -1 when a statement failed (rolled back, cursor unchanged). Outside a
 *  transaction; the writer thread. */
int retention_step(StatementCache &cache, const RetentionRules &rules, int64_t now, RetentionCursor &cursor,
                   int64_t &bytes);

} // namespace sqlite_store
