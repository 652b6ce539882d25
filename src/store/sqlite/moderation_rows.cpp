/*
 * Reads and writes the rows that say what a relay refuses, and turns them into refusals and
 * deletions. Rows are written one at a time and read back whole for the operator's view. Events
 * are refused either by looking both bans up in the table or from sets held in memory, which are
 * read again only when the change counter has moved. The deletions first gather at most one batch
 * of event ids, then remove each event's rows. Statements come from the shared cache, so each use
 * puts a reset guard on its statement before binding.
 */
#include "store/sqlite/moderation_rows.h"

#include <optional>
#include <vector>

#include "store/sqlite/query.h"
#include "store/sqlite/rows.h"

namespace {

void bind_text(sqlite3_stmt *stmt, int index, std::string_view text) {
    // SQLITE_TRANSIENT has SQLite copy the text during the call, so the view need not outlive it.
    sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string column_text(sqlite3_stmt *stmt, int column) {
    // The text is fetched before its byte count, since the fetch may convert the value and change
    // its length. SQL NULL comes back as an empty string.
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, column));
    return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, column))) : std::string();
}

// Stops at the first failure. Events already deleted stay deleted unless the caller's transaction
// is rolled back.
bool delete_all(StatementCache &cache, const std::vector<std::string> &ids) {
    for (const std::string &id : ids)
        if (!delete_event_rows(cache, id)) return false;
    return true;
}

} // namespace

bool write_moderation_row(StatementCache &cache, ModerationList list, const std::string &value, bool add,
                          const std::string &reason, int64_t created_at) {
    // Adding a value again with the same reason updates no row. IS NOT, unlike <>, also compares
    // correctly when either reason is NULL.
    sqlite3_stmt *stmt = cache.get(add ? "INSERT INTO moderation (list, value, reason, created_at) VALUES (?, ?, ?, ?) "
                                         "ON CONFLICT (list, value) DO UPDATE SET reason = excluded.reason "
                                         "WHERE reason IS NOT excluded.reason"
                                       : "DELETE FROM moderation WHERE list = ? AND value = ?");
    if (!stmt) return false;
    StatementReset reset{stmt};
    bind_text(stmt, 1, moderation_list_name(list));
    bind_text(stmt, 2, value);
    // The DELETE has only the first two placeholders.
    if (add) {
        bind_text(stmt, 3, reason);
        sqlite3_bind_int64(stmt, 4, created_at);
    }
    // SQLITE_DONE says the statement ran, not that a row changed: removing a value that is not
    // listed also returns true.
    return sqlite3_step(stmt) == SQLITE_DONE;
}

bool write_relay_setting(StatementCache &cache, const std::string &name, const std::string &value) {
    sqlite3_stmt *stmt = cache.get("INSERT INTO relay_setting (name, value) VALUES (?, ?) "
                                   "ON CONFLICT (name) DO UPDATE SET value = excluded.value");
    if (!stmt) return false;
    StatementReset reset{stmt};
    bind_text(stmt, 1, name);
    bind_text(stmt, 2, value);
    return sqlite3_step(stmt) == SQLITE_DONE;
}

bool record_authorization_row(StatementCache &cache, const std::string &id, int64_t created_at, int64_t forget_before,
                              bool &fresh) {
    // The bound is exclusive: with forget_before 1000, a row created at 999 goes and one created
    // at 1000 stays.
    sqlite3_stmt *forget = cache.get("DELETE FROM used_authorization WHERE created_at < ?");
    if (!forget) return false;
    {
        StatementReset reset{forget};
        sqlite3_bind_int64(forget, 1, forget_before);
        if (sqlite3_step(forget) != SQLITE_DONE) return false;
    }
    sqlite3_stmt *insert =
        cache.get("INSERT INTO used_authorization (id, created_at) VALUES (?, ?) ON CONFLICT (id) DO NOTHING");
    if (!insert) return false;
    StatementReset reset{insert};
    bind_text(insert, 1, id);
    sqlite3_bind_int64(insert, 2, created_at);
    if (sqlite3_step(insert) != SQLITE_DONE) return false;
    // The count is 1 for an inserted row and 0 when the id was already there. It describes the
    // latest write on the connection, so no other write may come between the step and this line.
    // On an earlier failure fresh is left as the caller set it.
    fresh = sqlite3_changes(cache.db()) == 1;
    return true;
}

int64_t read_moderation_counter(StatementCache &cache) {
    sqlite3_stmt *stmt = cache.get("SELECT counter FROM moderation_change WHERE id = 1");
    if (!stmt) return -1;
    StatementReset reset{stmt};
    return sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
}

bool read_moderation_rows(StatementCache &cache, ModerationState &out) {
    // Cleared before the first read, so after a failure out may hold only part of the rows.
    out = {};
    sqlite3_stmt *lists = cache.get("SELECT list, value, reason FROM moderation ORDER BY list, value");
    if (!lists) return false;
    int rc;
    {
        StatementReset reset{lists};
        while ((rc = sqlite3_step(lists)) == SQLITE_ROW) {
            std::optional<ModerationList> list = moderation_list_named(column_text(lists, 0));
            // An unknown list name gives nullopt here too, so the one test below skips both kinds
            // of bad row.
            std::optional<std::string> value = list ? moderation_value(*list, column_text(lists, 1)) : std::nullopt;
            if (!value) continue;
            // The enum value is the index into lists, and the query's ORDER BY is what leaves each
            // list sorted.
            out.lists[static_cast<size_t>(*list)].push_back({std::move(*value), column_text(lists, 2)});
        }
    }
    if (rc != SQLITE_DONE) return false;
    sqlite3_stmt *settings = cache.get("SELECT name, value FROM relay_setting");
    if (!settings) return false;
    StatementReset reset{settings};
    while ((rc = sqlite3_step(settings)) == SQLITE_ROW) {
        std::string name = column_text(settings, 0);
        if (relay_setting_name_valid(name)) out.settings[name] = column_text(settings, 1);
    }
    return rc == SQLITE_DONE;
}

std::string moderation_refusal(StatementCache &cache, const EventRecord &event) {
    // Two lookups by the primary key rather than one statement with an OR of both: the planner
    // answers that OR by a union that builds a temporary table for every event written.
    struct Check {
        std::string_view list, value;
        const char *refusal;
    };
    // The author is checked first, so an event banned both ways gets the pubkey message.
    for (const Check &check : {Check{"banned_pubkey", event.pubkey, "blocked: pubkey is blocked"},
                               Check{"banned_event", event.id, "blocked: event is banned"}}) {
        // Both passes share this statement; the guard ends with each pass, leaving it ready for
        // new bindings.
        sqlite3_stmt *stmt = cache.get("SELECT 1 FROM moderation WHERE list = ? AND value = ?");
        if (!stmt) return "error: failed to store event";
        StatementReset reset{stmt};
        bind_text(stmt, 1, check.list);
        bind_text(stmt, 2, check.value);
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) return check.refusal;
        if (rc != SQLITE_DONE) return "error: failed to store event";
    }
    return {};
}

bool refresh_banned(StatementCache &cache, BannedSets &banned) {
    const int64_t counter = read_moderation_counter(cache);
    // A failed read gives -1, which would equal the counter of unread sets, hence the test for >=
    // 0.
    if (counter >= 0 && counter == banned.counter) return true;
    banned = BannedSets{};
    if (counter < 0) return false;
    // Text only, as the lookups by `value = ?` with a text bound compare.
    sqlite3_stmt *stmt = cache.get("SELECT list, value FROM moderation WHERE list IN ('banned_pubkey', 'banned_event') "
                                   "AND typeof(value) = 'text'");
    if (!stmt) return false;
    StatementReset reset{stmt};
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
        (column_text(stmt, 0) == "banned_pubkey" ? banned.pubkeys : banned.ids).insert(column_text(stmt, 1));
    if (rc != SQLITE_DONE) {
        banned = BannedSets{};
        return false;
    }
    // Set only after a complete read. The counter was read before the rows, so if a change lands
    // in between, the older number is kept and the next call reads again.
    banned.counter = counter;
    return true;
}

std::string banned_refusal(const BannedSets &banned, const EventRecord &event) {
    // Same order and messages as moderation_refusal, so both ways of asking agree.
    if (banned.pubkeys.contains(std::string_view(event.pubkey))) return "blocked: pubkey is blocked";
    if (banned.ids.contains(std::string_view(event.id))) return "blocked: event is banned";
    return {};
}

// UNION drops repeats, so an event banned by author and by id is deleted and counted once, and
// LIMIT applies to the combined result.
int delete_banned_events(StatementCache &cache, int batch) {
    // Through the author index for each banned pubkey and the primary key for each banned id: the
    // cost follows what is banned, not what is stored.
    sqlite3_stmt *stmt = cache.get(
        "SELECT id FROM event WHERE pubkey IN (SELECT value FROM moderation WHERE list = 'banned_pubkey') "
        "UNION SELECT id FROM event WHERE id IN (SELECT value FROM moderation WHERE list = 'banned_event') LIMIT ?");
    if (!stmt) return -1;
    // Ids are collected and the SELECT is reset before anything is deleted, so the deletions never
    // change tables that it is still reading.
    std::vector<std::string> ids;
    {
        StatementReset reset{stmt};
        sqlite3_bind_int(stmt, 1, batch);
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) ids.push_back(column_text(stmt, 0));
        if (rc != SQLITE_DONE) return -1;
    }
    return delete_all(cache, ids) ? static_cast<int>(ids.size()) : -1;
}

int delete_matching_events(StatementCache &cache, std::span<const Filter> filters, int64_t now, int batch) {
    std::vector<Filter> bounded(filters.begin(), filters.end());
    // The limit holds for each filter alone: with batch 100, two filters can yield 200 distinct
    // ids, which the resize below cuts to the first 100.
    for (Filter &filter : bounded) filter.limit = batch;
    std::optional<std::vector<std::string>> ids = query_event_ids(cache, bounded, now);
    if (!ids) return -1;
    if (static_cast<int>(ids->size()) > batch) ids->resize(static_cast<size_t>(batch));
    return delete_all(cache, *ids) ? static_cast<int>(ids->size()) : -1;
}
