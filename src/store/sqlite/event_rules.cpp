/*
 * Decides whether an event may enter the SQLite store and carries out what storing it entails.
 * event_facts reads the JSON once; refusal_before_store tests those facts against the limits, the
 * policy and the stored rows; once the event is stored, apply_after_store records its expiry,
 * removes the versions it replaces and obeys it if it is a deletion request. purge_expired_events
 * later removes what has expired. All of them use statements cached for g_db. Nothing here begins
 * or ends a transaction, so a -1 can leave earlier changes of the same call for the caller to roll
 * back.
 */
#include "store/sqlite/event_rules.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include "app/config.h"
#include "relay/relay_limits.h"
#include "store/sqlite/statement_cache.h"
#include "store/sqlite/store.h"

namespace {

StatementCache g_rule_statements;

sqlite3_stmt *statement(const char *sql) { return cached_statement(g_rule_statements, g_db, sql); }

// SQLITE_STATIC makes SQLite keep the pointer without copying, so text must outlive the last step
// of the statement; never pass a temporary.
void bind(sqlite3_stmt *stmt, int index, const std::string &text) {
    sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

// The whole text must be one number in range: "-5" parses, while "", "+5", "12x" and an
// overflowing value give nullopt.
std::optional<int64_t> parse_int(std::string_view text) {
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A missing or non-numeric item gives 0, and 1700000000.9 gives 1700000000. The bounds lie just
// inside the int64_t range (about 9.22e18), because casting a double outside it is undefined.
int64_t whole(const cJSON *item) {
    if (!cJSON_IsNumber(item) || !std::isfinite(item->valuedouble)) return 0;
    double v = std::trunc(item->valuedouble);
    if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
    if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(v);
}

// An event without a `d` tag gives the empty string, so it shares an address with one whose `d` is
// empty. The first tag by rowid counts, as event_facts takes the first in the array.
std::string first_d_of(const std::string &id) {
    sqlite3_stmt *stmt = statement("SELECT value FROM tag WHERE id = ? AND name = 'd' AND value IS NOT NULL ORDER BY rowid LIMIT 1");
    if (!stmt) return {};
    StatementReset reset{stmt};
    bind(stmt, 1, id);
    if (sqlite3_step(stmt) != SQLITE_ROW) return {};
    const unsigned char *text = sqlite3_column_text(stmt, 0);
    return text ? reinterpret_cast<const char *>(text) : "";
}

struct Version {
    std::string id;
    int64_t created_at;
};

// Every stored version at one address (pubkey and kind, and for addressable kinds the `d` value).
bool versions_at(const std::string &pubkey, int64_t kind, KindClass kind_class, const std::string &d,
                 std::vector<Version> &out) {
    // Appends to out, so callers pass an empty vector. The query fetches every event of this
    // author and kind; d narrows them afterwards, for addressable kinds only, and is ignored for
    // the rest.
    sqlite3_stmt *stmt = statement("SELECT id, created_at FROM event WHERE pubkey = ? AND kind = ?");
    if (!stmt) return false;
    {
        StatementReset reset{stmt};
        bind(stmt, 1, pubkey);
        sqlite3_bind_int64(stmt, 2, kind);
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
            out.push_back({reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)), sqlite3_column_int64(stmt, 1)});
        // Any other end is an error, and a partial list must not pass for the full one.
        if (rc != SQLITE_DONE) return false;
    }
    if (kind_class == KindClass::Addressable)
        std::erase_if(out, [&](const Version &v) { return first_d_of(v.id) != d; });
    return true;
}

// Deleting an id that has no rows succeeds; only an SQL failure gives false.
bool delete_event_rows(const std::string &id) {
    for (const char *sql : {"DELETE FROM tag WHERE id = ?", "DELETE FROM expiration WHERE id = ?",
                            "DELETE FROM event WHERE id = ?"}) {
        sqlite3_stmt *stmt = statement(sql);
        if (!stmt) return false;
        StatementReset reset{stmt};
        bind(stmt, 1, id);
        if (sqlite3_step(stmt) != SQLITE_DONE) return false;
    }
    return true;
}

// A deletion request by pubkey, at or after `since`, names `value` in a tag called `name`.
bool deletion_names(const char *name, const std::string &value, const std::string &pubkey, int64_t since) {
    // The join ties the tag to a kind 5 event of the same author, so nobody's request reaches
    // another's events. With since 100, a request dated 100 counts and one dated 99 does not.
    sqlite3_stmt *stmt = statement(
        "SELECT 1 FROM tag JOIN event ON event.id = tag.id WHERE tag.name = ? AND tag.value = ? "
        "AND event.pubkey = ? AND event.kind = 5 AND event.created_at >= ? LIMIT 1");
    if (!stmt) return false;
    StatementReset reset{stmt};
    sqlite3_bind_text(stmt, 1, name, -1, SQLITE_STATIC);
    bind(stmt, 2, value);
    bind(stmt, 3, pubkey);
    sqlite3_bind_int64(stmt, 4, since);
    return sqlite3_step(stmt) == SQLITE_ROW;
}

// On equal times the lower id wins, so the outcome does not depend on arrival order: a kept "0a…"
// beats an incoming "0b…".
bool newer_or_kept(const Version &kept, const EventFacts &incoming) {
    return kept.created_at > incoming.created_at || (kept.created_at == incoming.created_at && kept.id < incoming.id);
}

} // namespace

EventFacts event_facts(const cJSON *event) {
    EventFacts facts;
    const cJSON *id = cJSON_GetObjectItem(event, "id");
    const cJSON *pubkey = cJSON_GetObjectItem(event, "pubkey");
    if (cJSON_IsString(id)) facts.id = id->valuestring;
    if (cJSON_IsString(pubkey)) facts.pubkey = pubkey->valuestring;
    facts.created_at = whole(cJSON_GetObjectItem(event, "created_at"));
    facts.kind = whole(cJSON_GetObjectItem(event, "kind"));
    facts.kind_class = classify_kind(facts.kind);
    // Kept apart from d_value because a first `d` tag may be empty: ["d",""] followed by ["d","x"]
    // gives "".
    bool seen_d = false;
    const cJSON *tags = cJSON_GetObjectItem(event, "tags");
    const cJSON *tag = nullptr;
    cJSON_ArrayForEach(tag, tags) {
        // Counted before the shape is checked, so malformed tags use up the limit too.
        facts.tag_count++;
        const cJSON *name = cJSON_GetArrayItem(tag, 0);
        const cJSON *value = name ? name->next : nullptr;
        if (!cJSON_IsString(name) || !cJSON_IsString(value)) continue;
        std::string_view n = name->valuestring;
        if (n == "d" && !seen_d) {
            facts.d_value = value->valuestring;
            seen_d = true;
        } else if (n == "expiration" && !facts.expiration) {
            // A value that does not parse leaves this unset, so a later `expiration` tag can still
            // supply it.
            facts.expiration = parse_int(value->valuestring);
        }
    }
    return facts;
}

// A replaceable kind has an empty d, and its address still ends in a colon; `a` tags must use this
// exact form for deletion_names to find them.
std::string event_address(int64_t kind, const std::string &pubkey, const std::string &d) {
    return std::to_string(kind) + ":" + pubkey + ":" + d;
}

// An empty result means no objection. The checks that need only the facts and settings come before
// the database lookups, which ephemeral events skip altogether.
std::string refusal_before_store(const EventFacts &facts, int64_t now) {
    if (facts.tag_count > g_limits.max_event_tags) return "invalid: too many tags";
    // A limit of 0 switches that side off; a time exactly on the limit passes.
    if ((g_limits.max_future_seconds > 0 && facts.created_at > now + g_limits.max_future_seconds) ||
        (g_limits.max_past_seconds > 0 && facts.created_at < now - g_limits.max_past_seconds))
        return "invalid: created_at out of range";
    if (std::string refusal = policy_refusal(facts.pubkey, facts.kind); !refusal.empty()) return refusal;
    if (facts.expiration && *facts.expiration <= now) return "invalid: event has expired";
    if (facts.kind_class == KindClass::Ephemeral) return {};

    // The lowest possible since makes a deletion by id hold whatever its date, whereas one by
    // address below covers only versions no newer than the request.
    if (deletion_names("e", facts.id, facts.pubkey, std::numeric_limits<int64_t>::min()))
        return "blocked: deleted by its author";
    if (facts.kind_class == KindClass::Replaceable || facts.kind_class == KindClass::Addressable) {
        std::string d = facts.kind_class == KindClass::Addressable ? facts.d_value : "";
        if (deletion_names("a", event_address(facts.kind, facts.pubkey, d), facts.pubkey, facts.created_at))
            return "blocked: deleted by its author";
        std::vector<Version> versions;
        versions_at(facts.pubkey, facts.kind, facts.kind_class, d, versions);
        // The event's own id is passed over, so a copy already stored is not reported as a newer
        // version.
        for (const Version &v : versions)
            if (v.id != facts.id && newer_or_kept(v, facts)) return "duplicate: have a newer event";
    }
    return {};
}

// Returns 0 when done and -1 on an SQL failure. Tags that are malformed or name nothing deletable
// are skipped, not failures.
int apply_after_store(const EventFacts &facts, const cJSON *event) {
    if (facts.expiration) {
        sqlite3_stmt *stmt = statement("INSERT OR REPLACE INTO expiration (id, expires_at) VALUES (?, ?)");
        if (!stmt) return -1;
        StatementReset reset{stmt};
        bind(stmt, 1, facts.id);
        sqlite3_bind_int64(stmt, 2, *facts.expiration);
        if (sqlite3_step(stmt) != SQLITE_DONE) return -1;
    }
    if (facts.kind_class == KindClass::Replaceable || facts.kind_class == KindClass::Addressable) {
        std::vector<Version> versions;
        if (!versions_at(facts.pubkey, facts.kind, facts.kind_class, facts.d_value, versions)) return -1;
        // Removes every other version without comparing dates. This relies on refusal_before_store
        // having turned away an event older than a stored one; without that check, a newer version
        // would be lost here.
        for (const Version &v : versions)
            if (v.id != facts.id && !delete_event_rows(v.id)) return -1;
    }
    if (facts.kind != 5) return 0;

    const cJSON *tag = nullptr;
    cJSON_ArrayForEach(tag, cJSON_GetObjectItem(event, "tags")) {
        const cJSON *name = cJSON_GetArrayItem(tag, 0);
        const cJSON *value = name ? name->next : nullptr;
        if (!cJSON_IsString(name) || !cJSON_IsString(value)) continue;
        std::string_view n = name->valuestring;
        if (n == "e") {
            // Only the author's own events, and never a deletion request.
            sqlite3_stmt *stmt = statement("SELECT id FROM event WHERE id = ? AND pubkey = ? AND kind != 5");
            if (!stmt) return -1;
            // An id that is not stored is no error: the request's own tag remains, and
            // deletion_names refuses the event if it arrives later.
            bool found;
            {
                StatementReset reset{stmt};
                sqlite3_bind_text(stmt, 1, value->valuestring, -1, SQLITE_STATIC);
                bind(stmt, 2, facts.pubkey);
                found = sqlite3_step(stmt) == SQLITE_ROW;
            }
            if (found && !delete_event_rows(value->valuestring)) return -1;
        } else if (n == "a") {
            std::string_view address = value->valuestring;
            size_t first = address.find(':');
            // Only the first two colons separate, so d may contain more: "30023:<pubkey>:my:post"
            // has the d value "my:post".
            size_t second = first == std::string_view::npos ? first : address.find(':', first + 1);
            if (second == std::string_view::npos) continue;
            std::optional<int64_t> kind = parse_int(address.substr(0, first));
            std::string pubkey(address.substr(first + 1, second - first - 1));
            std::string d(address.substr(second + 1));
            // Authors can delete only at their own addresses.
            if (!kind || pubkey != facts.pubkey) continue;
            KindClass kind_class = classify_kind(*kind);
            // For other kinds versions_at does not filter by d, so one tag would delete everything
            // the author stored of that kind.
            if (kind_class != KindClass::Replaceable && kind_class != KindClass::Addressable) continue;
            std::vector<Version> versions;
            if (!versions_at(pubkey, *kind, kind_class, d, versions)) return -1;
            // A version as old as the request goes and a later one stays, the same boundary
            // deletion_names applies to events arriving afterwards.
            for (const Version &v : versions)
                if (v.created_at <= facts.created_at && !delete_event_rows(v.id)) return -1;
        }
    }
    return 0;
}

// Removes at most batch events, the earliest expiry first, and returns how many ids it took; a
// result equal to batch means more may be waiting. An event expiring exactly at now goes, matching
// the test in refusal_before_store.
int purge_expired_events(int64_t now, int batch) {
    std::vector<std::string> ids;
    {
        sqlite3_stmt *stmt = statement("SELECT id FROM expiration WHERE expires_at <= ? ORDER BY expires_at LIMIT ?");
        if (!stmt) return -1;
        StatementReset reset{stmt};
        sqlite3_bind_int64(stmt, 1, now);
        sqlite3_bind_int(stmt, 2, batch);
        while (sqlite3_step(stmt) == SQLITE_ROW) ids.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)));
    }
    // The ids are collected first, so that no read of the expiration table is in progress while
    // its rows are deleted.
    for (const std::string &id : ids)
        if (!delete_event_rows(id)) return -1;
    return static_cast<int>(ids.size());
}

// The statements belong to g_db's connection, so this has to come before that connection is closed
// or replaced.
void close_rule_statements() { g_rule_statements.statements.clear(); }
