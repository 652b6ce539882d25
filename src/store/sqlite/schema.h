// Which shape of db/schema.sql a database file has, and the upgrade from the previous one.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The schema this build reads and writes (PRAGMA user_version of db/schema.sql).
inline constexpr int kSchemaVersion = 10;

enum class SchemaState { Current, NoTables, NeedsUpgrade, Unknown };

/** Looks at db's tables and user_version. NoTables: no `event` table (a new, empty file);
 *  NeedsUpgrade: made by an earlier schema; Unknown: a newer or foreign version (error says
 *  which). Any thread that owns db. */
SchemaState schema_state(sqlite3 *db, std::string &error);

/** Brings a database of an earlier schema to the current one in one transaction (adds what it
 *  lacks: the address column and the deletion table, the events' text column, and fills them
 *  from the stored events; the (created_at, id) index; the empty vanished table; the moderation
 *  tables; the search index, filled for g_search's kinds, with progress reported as
 *  fill_search_index does; the empty table of obeyed authorizations; the events' named key and
 *  the tag rows keyed by it, both tables rewritten; the empty membership tables). Returns true
 *  when the schema is current afterwards (also when it already was); false with error, the file
 *  unchanged, otherwise. */
bool upgrade_schema(sqlite3 *db, std::string &error,
                    const std::function<void(int64_t done, int64_t total)> &progress = {});

/** Empties the search index and indexes every stored event of kinds anew (search_document),
 *  calling progress every 10,000 events and once at the end. Runs inside the caller's
 *  transaction: the caller commits. Returns false with error when a statement fails. */
bool fill_search_index(sqlite3 *db, const std::vector<int64_t> &kinds, std::string &error,
                       const std::function<void(int64_t done, int64_t total)> &progress = {});
