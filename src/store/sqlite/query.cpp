#include "store/sqlite/query.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>

#include "base/log.h"
#include "store/access_sql.h"
#include "store/sqlite/rows.h"

namespace {

// Values borrow from the Filter, which outlives the statement's use.
// Values borrow from the Filter, which outlives the statement's use, except what is made from it
// (a search expression), which they own.
using Value = std::variant<int64_t, std::string_view, std::string>;

// The FROM and WHERE clauses of one filter and its values in placeholder order. A new kind of
// condition (expiry, replaceable versions) is one more add() call in append_filter_conditions().
struct Conditions {
    std::string from = " FROM event";
    bool ranked = false; // by search relevance rather than time
    std::string where;
    std::vector<Value> values;

    void add(std::string_view condition) {
        where += where.empty() ? " WHERE " : " AND ";
        where += condition;
    }
    std::string clauses() const { return from + where; }
};

// Lists are padded to a power of two by repeating their last value, which leaves the IN test
// unchanged but lets lists of similar length share one statement.
size_t padded_size(size_t n) {
    size_t size = 1;
    while (size < n) size *= 2;
    return size;
}

template <typename T> std::string in_list(const std::vector<T> &list, std::vector<Value> &values) {
    const size_t size = padded_size(list.size());
    std::string text = "IN (";
    for (size_t i = 0; i < size; ++i) {
        text += i == 0 ? "?" : ",?";
        const T &value = list[std::min(i, list.size() - 1)];
        if constexpr (std::is_same_v<T, std::string>) {
            values.emplace_back(std::string_view(value));
        } else {
            values.emplace_back(value);
        }
    }
    text += ")";
    return text;
}

// The member whose index answers the query, in the live index's order (subscriptions.h): ids,
// authors (with kinds and time on the same index), the first tag condition, kinds (with time);
// with none of them, time alone. Without statistics SQLite weighs an IN list against a range or
// another list by length alone: it chose the author index over forty ids, and the kind index
// over a tag (every reaction rather than those to one note). So the query names its index:
// INDEXED BY one of the schema's indexes, or, for the primary key, a unary + on the other
// columns, which keeps them off every index. The plan test holds this and db/schema.sql together.
enum class Driver { ids, authors, tag, kinds, none };

Driver driving_member(const Filter &filter) {
    if (!filter.ids.empty()) return Driver::ids;
    if (!filter.authors.empty()) return Driver::authors;
    if (!filter.tags.empty()) return Driver::tag;
    if (!filter.kinds.empty()) return Driver::kinds;
    return Driver::none;
}

std::string column(std::string_view name, bool indexed) {
    std::string text;
    if (!indexed) text += '+';
    text += name;
    text += ' ';
    return text;
}

// The full-text expression of a filter's terms: each a quoted phrase of one word, all required.
// A word holds no quote or space (nostr/search.h), so it is the one token the index holds for it.
std::string match_expression(const std::vector<std::string> &terms) {
    std::string expression;
    for (const std::string &term : terms) {
        if (!expression.empty()) expression += ' ';
        expression += '"' + term + '"';
    }
    return expression;
}

// hide_expired false leaves out the expiry test, for a caller that knows nothing has expired.
// tag_rows: a filter driven by its first tag reads that tag's rows joined to their events (see
// tag_join), instead of testing each event against the list of ids the tag rows name.
void append_filter_conditions(const Filter &filter, int64_t now, Conditions &where, bool hide_expired = true,
                              bool tag_rows = false) {
    const bool searched = !filter.search.empty();
    // With a search the full-text index drives, and every other member only narrows its matches.
    const Driver driver = searched ? Driver::none : driving_member(filter);
    if (searched) {
        where.from = " FROM event_search JOIN event ON event.rowid = event_search.rowid";
        where.ranked = true;
        where.add("event_search MATCH ?");
        where.values.emplace_back(match_expression(filter.search));
    }
    if (driver == Driver::authors) {
        where.from += filter.kinds.empty() ? " INDEXED BY event_pubkey_created"
                                           : " INDEXED BY event_pubkey_kind_created";
    } else if (driver == Driver::kinds) {
        where.from += " INDEXED BY event_kind_created";
    }
    const bool joined = tag_rows && driver == Driver::tag;
    if (joined) where.from = " FROM tag INDEXED BY tag_name_value CROSS JOIN event ON event.key = " + std::string(kTagOwner);
    const bool by_key = searched || driver == Driver::ids || driver == Driver::tag;
    if (!filter.ids.empty()) where.add("event.id " + in_list(filter.ids, where.values));
    if (!filter.authors.empty()) {
        where.add(column("pubkey", !by_key) + in_list(filter.authors, where.values));
    }
    if (!filter.kinds.empty()) {
        where.add(column("kind", !by_key) + in_list(filter.kinds, where.values));
    }
    for (size_t i = 0; i < filter.tags.size(); ++i) {
        const TagCondition &tag = filter.tags[i];
        where.values.emplace_back(std::string_view(tag.name));
        if (joined && i == 0) {
            where.add("tag.name = ? AND tag.value " + in_list(tag.values, where.values));
            continue;
        }
        // IN (subquery) rather than a join, so an event with several matching tags comes once.
        where.add(column("event.key", driver == Driver::tag && i == 0) + "IN (SELECT " + std::string(kTagOwner) +
                  " FROM tag WHERE name = ? AND value " + in_list(tag.values, where.values) + ")");
    }
    if (filter.has_since) {
        where.add(column("created_at", !by_key) + ">= ?");
        where.values.emplace_back(filter.since);
    }
    if (filter.has_until) {
        where.add(column("created_at", !by_key) + "<= ?");
        where.values.emplace_back(filter.until);
    }
    // Private kinds only to their readers. The unary + keeps these columns off the index choice
    // above: the condition narrows what the driving member found.
    if (filter.access) {
        const AccessSql sql{
            "+kind", "+pubkey", "+event.key",
            [&](const std::vector<int64_t> &kinds) { return "NOT " + in_list(kinds, where.values); },
            [&](const std::vector<std::string> &pubkeys) { return in_list(pubkeys, where.values); },
            [&](std::string_view text) {
                where.values.emplace_back(std::string(text));
                return std::string("?");
            },
            kTagOwner};
        if (std::string condition = private_kinds_condition(filter, sql); !condition.empty()) where.add(condition);
    }
    // Expired events stay hidden between the purges that delete them.
    if (!hide_expired) return;
    where.add("+event.id NOT IN (SELECT id FROM expiration WHERE expires_at <= ?)");
    where.values.emplace_back(now);
}

// Whether the filter's rows come out of its index already newest first (the plan test holds
// these shapes to that): SQLite then stops at the limit, and each text is read with its row, one
// visit of the row instead of a second lookup by rowid. Every other shape (ids, tags, several
// authors or kinds) SQLite would sort in a temporary B-tree set up per request, texts and all;
// those are read unordered and sorted here (collect_unordered_rows).
bool reads_in_index_order(const Filter &filter) {
    switch (driving_member(filter)) {
    case Driver::authors: return filter.authors.size() == 1 && filter.kinds.size() <= 1;
    case Driver::kinds: return filter.kinds.size() == 1;
    case Driver::none: return true;
    case Driver::ids:
    case Driver::tag: return false;
    }
    return false;
}

std::string row_columns(bool with_text) {
    return with_text ? "SELECT event.created_at, event.id, event.rowid, event.json"
                     : "SELECT event.created_at, event.id, event.rowid";
}

std::string ordered_select(const Conditions &where, bool with_text = false) {
    // Newest first by time only: ordered by id as well, SQLite would sort every second's events
    // apart (a sorter set up and cleared for each), though only the oldest second kept needs it
    // (collect_rows).
    return row_columns(with_text) + where.clauses() +
           (where.ranked ? " ORDER BY event_search.rank, event.id ASC LIMIT ?" : " ORDER BY event.created_at DESC LIMIT ?");
}

std::string ascending_keys_select(const Conditions &where) {
    return "SELECT event.created_at, event.id" + where.clauses() + " ORDER BY event.created_at ASC, event.id ASC LIMIT ?";
}


bool bind_values(sqlite3_stmt *statement, const std::vector<Value> &values) {
    int index = 1;
    for (const Value &value : values) {
        int rc = SQLITE_OK;
        if (const int64_t *number = std::get_if<int64_t>(&value)) {
            rc = sqlite3_bind_int64(statement, index, *number);
        } else if (const std::string *owned = std::get_if<std::string>(&value)) {
            rc = sqlite3_bind_text(statement, index, owned->data(), static_cast<int>(owned->size()),
                                   SQLITE_TRANSIENT);
        } else {
            const std::string_view text = std::get<std::string_view>(value);
            rc = sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                                   SQLITE_STATIC);
        }
        if (rc != SQLITE_OK) return false;
        ++index;
    }
    return true;
}

using Row = FoundEvent;

bool newer_first(const Row &a, const Row &b) {
    return a.created_at != b.created_at ? a.created_at > b.created_at : a.id < b.id;
}

std::string column_text(sqlite3_stmt *statement, int column) {
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, column));
    return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement, column))) : std::string();
}

enum class Step { done, interrupted, failed };

// The row statement is on (created_at, id, rowid and maybe the text: row_columns).
void append_row(sqlite3_stmt *statement, std::vector<Row> &rows) {
    Row &row = rows.emplace_back();
    row.created_at = sqlite3_column_int64(statement, 0);
    row.id = column_text(statement, 1);
    row.rowid = sqlite3_column_int64(statement, 2);
    if (sqlite3_column_count(statement) > 3) row.text = column_text(statement, 3);
}

// Appends the rows statement gives; interrupted, those stepped through so far. An SQL failure is
// logged.
Step read_rows(StatementCache &cache, sqlite3_stmt *statement, std::vector<Row> &rows) {
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) append_row(statement, rows);
    if ((rc & 0xff) == SQLITE_INTERRUPT) return Step::interrupted;
    if (rc != SQLITE_DONE) {
        log_error(("query: step failed: " + std::string(sqlite3_errmsg(cache.db()))).c_str());
        return Step::failed;
    }
    return Step::done;
}

// A filter whose matches come in no useful order: SQLite would sort them all in a temporary
// B-tree, and for a tag gather the ids its tag rows name in another one first (each set up, its
// pages zeroed, and freed, per request). Here the rows are kept newest first in memory instead,
// at most twice the limit at a time, and a tag's rows are joined to their events: an event whose
// tag matches twice (two values asked for, or a tag repeated) comes twice, and a compaction
// sorts, drops those repeats, and keeps the limit, so whatever it drops has `limit` events ahead
// of it. A list of ids no longer than the limit is normally sent whole, so its texts come with
// the rows; other shapes read the texts of the rows kept afterwards. Cut short, the filter gives
// nothing: what it read is no prefix of its answer.
std::string unordered_select(const Filter &filter, int64_t now, bool none_expired, Conditions &where) {
    append_filter_conditions(filter, now, where, !none_expired, true);
    const bool with_text = driving_member(filter) == Driver::ids &&
                           filter.ids.size() <= static_cast<size_t>(std::max(filter.limit, 0));
    return row_columns(with_text) + where.clauses();
}

Step collect_unordered_rows(StatementCache &cache, const Filter &filter, int64_t now, bool none_expired,
                            std::vector<Row> &rows) {
    Conditions where;
    sqlite3_stmt *statement = cache.get(unordered_select(filter, now, none_expired, where));
    if (!statement) return (sqlite3_errcode(cache.db()) & 0xff) == SQLITE_INTERRUPT ? Step::interrupted : Step::failed;
    StatementReset reset{statement};
    if (!bind_values(statement, where.values)) return Step::failed;
    const size_t first = rows.size();
    const size_t limit = static_cast<size_t>(filter.limit);
    const auto compact = [&] {
        const auto begin = rows.begin() + static_cast<std::ptrdiff_t>(first);
        std::sort(begin, rows.end(), newer_first);
        rows.erase(std::unique(begin, rows.end(), [](const Row &a, const Row &b) { return a.id == b.id; }), rows.end());
        if (rows.size() - first > limit) rows.resize(first + limit);
    };
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        append_row(statement, rows);
        if (rows.size() - first >= 2 * limit + 64) compact();
    }
    if ((rc & 0xff) == SQLITE_INTERRUPT) {
        rows.resize(first);
        return Step::interrupted;
    }
    if (rc != SQLITE_DONE) {
        log_error(("query: step failed: " + std::string(sqlite3_errmsg(cache.db()))).c_str());
        return Step::failed;
    }
    compact();
    return Step::done;
}

Step collect_rows(StatementCache &cache, const Filter &filter, int64_t now, bool none_expired, std::vector<Row> &rows) {
    if (filter.search.empty() && !reads_in_index_order(filter))
        return collect_unordered_rows(cache, filter, now, none_expired, rows);
    Conditions where;
    append_filter_conditions(filter, now, where, !none_expired);
    where.values.emplace_back(int64_t{filter.limit});
    const bool with_text = filter.search.empty(); // read in index order: see reads_in_index_order
    sqlite3_stmt *statement = cache.get(ordered_select(where, with_text));
    if (!statement) return (sqlite3_errcode(cache.db()) & 0xff) == SQLITE_INTERRUPT ? Step::interrupted : Step::failed;
    StatementReset reset{statement};
    if (!bind_values(statement, where.values)) return Step::failed;
    const size_t first = rows.size();
    const Step step = read_rows(cache, statement, rows);
    if (step == Step::interrupted && !where.ranked && rows.size() > first) {
        // The last second read came in no particular order, and maybe not all of it: without it,
        // what was read is still this filter's exact answer to a lower limit.
        const int64_t last = rows.back().created_at;
        while (rows.size() > first && rows.back().created_at == last) rows.pop_back();
    }
    if (step != Step::done || where.ranked) return step;
    if (rows.size() - first < static_cast<size_t>(filter.limit)) return Step::done;
    // The limit cut the oldest second kept: of its events, those with the lowest ids belong.
    const int64_t boundary = rows.back().created_at;
    auto at_boundary = std::find_if(rows.begin() + static_cast<std::ptrdiff_t>(first), rows.end(),
                                    [boundary](const Row &row) { return row.created_at == boundary; });
    const int64_t wanted = rows.end() - at_boundary;
    rows.erase(at_boundary, rows.end());
    Conditions second = where;
    second.values.pop_back(); // the limit
    second.add("event.created_at = ?");
    second.values.emplace_back(boundary);
    second.values.emplace_back(wanted);
    sqlite3_stmt *lowest = cache.get(row_columns(with_text) + second.clauses() + " ORDER BY event.id ASC LIMIT ?");
    if (!lowest) return (sqlite3_errcode(cache.db()) & 0xff) == SQLITE_INTERRUPT ? Step::interrupted : Step::failed;
    StatementReset reset_lowest{lowest};
    if (!bind_values(lowest, second.values)) return Step::failed;
    return read_rows(cache, lowest, rows);
}

// The COUNT statement for the filters that can match; empty when none can.
std::string count_sql(std::span<const Filter> filters, int64_t now, std::vector<Value> &values) {
    std::vector<std::string> selects;
    for (const Filter &filter : filters) {
        if (filter.matches_nothing) continue;
        Conditions where;
        append_filter_conditions(filter, now, where);
        values.insert(values.end(), where.values.begin(), where.values.end());
        selects.push_back(where.clauses());
    }
    if (selects.empty()) return {};
    if (selects.size() == 1) return "SELECT COUNT(*)" + selects[0];
    // UNION counts an event that several filters match once.
    std::string sql = "SELECT COUNT(*) FROM (";
    for (size_t i = 0; i < selects.size(); ++i) {
        if (i > 0) sql += " UNION ";
        sql += "SELECT event.id" + selects[i];
    }
    return sql + ")";
}

} // namespace

int any_expired(StatementCache &cache, int64_t now, bool *interrupted) {
    sqlite3_stmt *probe = cache.get("SELECT 1 FROM expiration WHERE expires_at <= ? LIMIT 1");
    if (!probe) {
        if (interrupted && (sqlite3_errcode(cache.db()) & 0xff) == SQLITE_INTERRUPT) *interrupted = true;
        return -1;
    }
    StatementReset reset{probe};
    sqlite3_bind_int64(probe, 1, now);
    const int rc = sqlite3_step(probe);
    if (rc == SQLITE_ROW) return 1;
    if (rc == SQLITE_DONE) return 0;
    if (interrupted && (rc & 0xff) == SQLITE_INTERRUPT) *interrupted = true;
    return -1;
}

std::optional<std::vector<FoundEvent>> query_events(StatementCache &cache, std::span<const Filter> filters,
                                                    int64_t now, bool *interrupted, bool none_expired) {
    std::vector<Row> rows, ranked;
    for (const Filter &filter : filters) {
        if (filter.matches_nothing || filter.limit <= 0) continue;
        const Step step = collect_rows(cache, filter, now, none_expired, filter.search.empty() ? rows : ranked);
        if (step == Step::failed || (step == Step::interrupted && !interrupted)) return std::nullopt;
        if (step == Step::interrupted) {
            *interrupted = true;
            break;
        }
    }
    std::sort(rows.begin(), rows.end(), newer_first);
    // One event has one created_at, so its rows from several filters end up adjacent.
    rows.erase(std::unique(rows.begin(), rows.end(),
                           [](const Row &a, const Row &b) { return a.id == b.id; }),
               rows.end());
    if (ranked.empty()) return rows;
    // Search filters answer best match first, each after the one before it; the other filters'
    // events follow, newest first, without those already sent.
    std::unordered_set<std::string> seen;
    std::vector<Row> answer;
    for (Row &row : ranked)
        if (seen.insert(row.id).second) answer.push_back(std::move(row));
    for (Row &row : rows)
        if (!seen.contains(row.id)) answer.push_back(std::move(row));
    return answer;
}

std::optional<std::vector<std::string>> query_event_ids(StatementCache &cache, std::span<const Filter> filters,
                                                        int64_t now, bool *interrupted) {
    std::optional<std::vector<FoundEvent>> found = query_events(cache, filters, now, interrupted);
    if (!found) return std::nullopt;
    std::vector<std::string> ids;
    ids.reserve(found->size());
    for (FoundEvent &event : *found) ids.push_back(std::move(event.id));
    return ids;
}

int64_t count_events(StatementCache &cache, std::span<const Filter> filters, int64_t now, bool *interrupted) {
    sqlite3 *db = cache.db();
    if (!db || filters.size() > static_cast<size_t>(sqlite3_limit(db, SQLITE_LIMIT_COMPOUND_SELECT, -1))) {
        return -1;
    }
    std::vector<Value> values;
    const std::string sql = count_sql(filters, now, values);
    if (sql.empty()) return 0;
    sqlite3_stmt *statement = cache.get(sql);
    if (!statement) return -1;
    StatementReset reset{statement};
    if (!bind_values(statement, values)) return -1;
    const int rc = sqlite3_step(statement);
    if ((rc & 0xff) == SQLITE_INTERRUPT) {
        if (interrupted) *interrupted = true;
        return -1;
    }
    if (rc != SQLITE_ROW) {
        log_error(("count: step failed: " + std::string(sqlite3_errmsg(db))).c_str());
        return -1;
    }
    return sqlite3_column_int64(statement, 0);
}

bool visit_matching_authors(StatementCache &cache, const Filter &filter, int64_t now,
                            const std::function<void(std::string_view id, std::string_view pubkey)> &row,
                            bool *interrupted) {
    if (filter.matches_nothing) return true;
    Conditions where;
    append_filter_conditions(filter, now, where);
    sqlite3_stmt *statement = cache.get("SELECT event.id, event.pubkey" + where.clauses());
    if (!statement) return false;
    StatementReset reset{statement};
    if (!bind_values(statement, where.values)) return false;
    int rc;
    const auto text = [&](int column) {
        const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(statement, column));
        return std::string_view(data ? data : "", static_cast<size_t>(sqlite3_column_bytes(statement, column)));
    };
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) row(text(0), text(1));
    if ((rc & 0xff) == SQLITE_INTERRUPT) {
        if (interrupted) *interrupted = true;
        return false;
    }
    if (rc != SQLITE_DONE) {
        log_error(("count: step failed: " + std::string(sqlite3_errmsg(cache.db()))).c_str());
        return false;
    }
    return true;
}

std::optional<std::vector<EventKey>> query_event_keys(StatementCache &cache, const Filter &filter, int64_t now,
                                                      size_t max_keys, bool *interrupted) {
    std::vector<EventKey> keys;
    if (filter.matches_nothing) return keys;
    // The expiry test costs a lookup for every row of a large set, and is idle between the purges
    // but for the moments after an event expires: it is left out while nothing has.
    const int expired = any_expired(cache, now, interrupted);
    if (expired < 0) return std::nullopt;
    Conditions where;
    append_filter_conditions(filter, now, where, expired != 0);
    const uint64_t most = std::min<uint64_t>(max_keys, INT64_MAX - 1) + 1;
    where.values.emplace_back(static_cast<int64_t>(most));
    sqlite3_stmt *statement = cache.get(ascending_keys_select(where));
    if (!statement) {
        if (interrupted && (sqlite3_errcode(cache.db()) & 0xff) == SQLITE_INTERRUPT) *interrupted = true;
        return std::nullopt;
    }
    StatementReset reset{statement};
    if (!bind_values(statement, where.values)) return std::nullopt;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        EventKey key;
        key.created_at = sqlite3_column_int64(statement, 0);
        const unsigned char *id = sqlite3_column_text(statement, 1);
        if (!id || sqlite3_column_bytes(statement, 1) != 64) continue; // the writer stores none such
        int bad = 0;
        for (size_t i = 0; i < 32; i++) {
            const int hi = kLowerHexDigit[id[2 * i]], lo = kLowerHexDigit[id[2 * i + 1]];
            bad |= hi | lo; // negative once any digit is not one
            key.id[i] = static_cast<unsigned char>((hi & 15) << 4 | (lo & 15));
        }
        if (bad >= 0) keys.push_back(key);
    }
    if ((rc & 0xff) == SQLITE_INTERRUPT) {
        if (interrupted) *interrupted = true;
        return std::nullopt;
    }
    if (rc != SQLITE_DONE) {
        log_error(("negentropy keys: step failed: " + std::string(sqlite3_errmsg(cache.db()))).c_str());
        return std::nullopt;
    }
    return keys;
}

std::string event_keys_sql(const Filter &filter) {
    Conditions where;
    append_filter_conditions(filter, 0, where);
    return ascending_keys_select(where);
}

std::string count_query_sql(std::span<const Filter> filters) {
    std::vector<Value> values;
    return count_sql(filters, 0, values);
}

std::string event_query_sql(const Filter &filter) {
    Conditions where;
    if (filter.search.empty() && !reads_in_index_order(filter)) return unordered_select(filter, 0, false, where);
    append_filter_conditions(filter, 0, where);
    return ordered_select(where, filter.search.empty());
}

std::string filters_shape(std::span<const Filter> filters) {
    bool ids = false, authors = false, kinds = false, since = false, until = false, search = false;
    std::vector<std::string> tags;
    for (const Filter &filter : filters) {
        ids = ids || !filter.ids.empty();
        authors = authors || !filter.authors.empty();
        kinds = kinds || !filter.kinds.empty();
        since = since || filter.has_since;
        until = until || filter.has_until;
        search = search || !filter.search.empty();
        for (const TagCondition &tag : filter.tags)
            if (std::find(tags.begin(), tags.end(), tag.name) == tags.end()) tags.push_back(tag.name);
    }
    std::sort(tags.begin(), tags.end());
    std::vector<std::string> members;
    if (ids) members.push_back("ids");
    if (authors) members.push_back("authors");
    if (kinds) members.push_back("kinds");
    for (const std::string &tag : tags) members.push_back("#" + tag);
    if (since) members.push_back("since");
    if (until) members.push_back("until");
    if (search) members.push_back("search");
    std::string text = std::to_string(filters.size()) + (filters.size() == 1 ? " filter" : " filters");
    for (size_t i = 0; i < members.size(); ++i) text += (i == 0 ? ": " : ", ") + members[i];
    return text;
}
