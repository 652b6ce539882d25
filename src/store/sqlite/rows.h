// The rows of one event: `event` (with the address's `d` for addressable kinds), `tag` (one per
// tag, in order), `expiration` and `deletion`. Every function runs on the cache's connection,
// inside the caller's transaction when one is open, on the thread that owns that connection.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/deletion.h"
#include "nostr/event.h"
#include "store/sqlite/statement_cache.h"

enum class InsertResult { Inserted, Exists, Failed };

// A tag row's key is its event's key (the event row's rowid) shifted left by kTagPositionBits,
// plus the tag's position among the event's tags: an event's tags are one range of the tag
// table's own B-tree, in order, and a new event's tags go at its end, so that the tag rows need
// no index of their owner. An event of more tags than fit (max_event_tags allows 1,000,000) is
// not stored.
inline constexpr int kTagPositionBits = 20;
inline constexpr int64_t kMaxTagsPerEvent = int64_t{1} << kTagPositionBits;
// The key of the event that owns a tag row, in SQL.
inline constexpr std::string_view kTagOwner = "(tag.key >> 20)";
// The tag rows of the event whose key is `event.key`, in SQL, as a range of their keys.
inline constexpr std::string_view kTagsOfEvent =
    "tag.key >= (event.key << 20) AND tag.key < ((event.key + 1) << 20)";
static_assert(kTagPositionBits == 20, "the SQL above spells the shift out");

// Whether insert_event_rows writes the event's search row itself, or leaves it to
// insert_search_rows once the writer's batch is through its savepoints: each savepoint
// opened after the search table was written in a transaction makes it flush its pending words
// as a segment of their own, which cost the writer a segment (and its merges) per event.
enum class SearchRow { Now, Later };

/** Writes the event row and its tag rows (and expiration and deletion rows when it has them);
 *  event's facts must be filled (fill_event_facts); an event of kMaxTagsPerEvent tags or more is
 *  Failed. Exists: a row with its id is there already
 *  (nothing written). Failed: a statement failed ("Failed to insert event: <sqlite message>"
 *  logged); what was written is the caller's to roll back. Logs "Event stored in database" or
 *  "Event already exists in database". With SearchRow::Later the search row is not written:
 *  the caller owes insert_search_rows before its transaction commits. With Inserted, rowid (when
 *  given) is set to the event row's rowid. */
InsertResult insert_event_rows(StatementCache &cache, const EventRecord &event, SearchRow search = SearchRow::Now,
                               int64_t *rowid = nullptr);

/** Rebuilds the stored event with id into out (received_at 0, facts filled). False when absent
 *  or on failure (out unspecified). */
bool load_event(StatementCache &cache, std::string_view id, EventRecord &out);

/** Indexes the event, stored under rowid, for search when its kind is one of kinds and it has
 *  words (search_document); does nothing otherwise. Words already under rowid (of an event
 *  deleted without delete_event_rows) are replaced. False when the statement failed. */
bool insert_search_row(StatementCache &cache, int64_t rowid, const EventRecord &event, const std::vector<int64_t> &kinds);

// An event a transaction inserted, under the rowid its insert took.
struct InsertedRow {
    int64_t rowid = 0;
    const EventRecord *event = nullptr;
    bool maybe_deleted = false; // a later change of the transaction may have deleted it
};

/** insert_search_row for each of rows whose event row is still there, checked (by rowid and id)
 *  only for those maybe_deleted: one deleted meanwhile leaves no words, nor lends them to a row
 *  that took its rowid. One statement per row, with nothing bound to open a savepoint: the search
 *  table flushes its pending words only at the commit (or a savepoint after this), so the caller
 *  runs this after its transaction's last savepoint. False when a statement failed. */
bool insert_search_rows(StatementCache &cache, std::span<const InsertedRow> rows, const std::vector<int64_t> &kinds);

/** The stored text of the event row at rowid into out ("" when the row holds none). False when
 *  there is no such row or on failure. */
bool load_event_text(StatementCache &cache, int64_t rowid, std::string &out);

/** Deletes every row of the event with id (its deletion rows too, when it is a request); with no
 *  event of that id, the expiration and deletion rows under it. False when a statement failed. */
bool delete_event_rows(StatementCache &cache, std::string_view id);

/** Writes the deletion rows of a stored request (one per target of deletion_targets); a row that
 *  is there already stays. insert_event_rows does this for a kind 5; the schema upgrade for the
 *  requests stored before the table existed. False when a statement failed. */
bool insert_deletion_rows(StatementCache &cache, const EventRecord &request);
