/*
 * Decides whether a checked event may be stored, and carries out what storing it entails. The
 * writer calls refusal_before_store, inserts the rows through rows.h, then calls
 * apply_after_store, all in one transaction, so a failure halfway can be rolled back. Replaced and
 * deleted versions go at once, while a request to vanish only leaves a cutoff in the `vanished`
 * table, which delete_vanished_events works off in batches and the refusals go on reading. Lookups
 * answer 1, 0 or -1, and -1 is passed up as a failure, not taken for "no".
 */
#include "store/sqlite/rules.h"

#include <limits>
#include <string_view>
#include <vector>

#include "store/sqlite/rows.h"

namespace {

constexpr const char *kBlocked = "blocked: deleted by its author";
constexpr const char *kNewerKept = "duplicate: have a newer event";
constexpr const char *kLookupFailed = "error: failed to store event";

// The partial index on (pubkey, kind, d) answers the addressable lookups and the one on
// (pubkey, kind, created_at) the replaceable ones: each reads only the versions at one address,
// of which the rules leave one. They are named, as the queries name theirs: left to itself the
// planner answers `d = ? AND created_at <= ?` by the created_at index, which reads the author's
// whole history of the kind.
constexpr std::string_view kDeletionNames =
    "SELECT 1 FROM deletion WHERE target = ? AND pubkey = ? AND created_at >= ? LIMIT 1";
// The lower id wins a tie in time. For an event (100, "b"), a stored (101, "z") or (100, "a")
// counts as newer; a stored (100, "b") does not, so the same event sent again is not refused here.
constexpr std::string_view kNewerAddressable =
    "SELECT 1 FROM event INDEXED BY event_pubkey_kind_d WHERE pubkey = ?1 AND kind = ?2 AND d = ?3 "
    "AND (created_at > ?4 OR (created_at = ?4 AND id < ?5)) LIMIT 1";
// The same test as the addressable one, with `created_at >= ?4` added so that the index has a
// range to start from. ?3 is left out, not renumbered, so that callers bind ?4 and ?5 alike for
// both statements.
constexpr std::string_view kNewerReplaceable =
    "SELECT 1 FROM event INDEXED BY event_pubkey_kind_created WHERE pubkey = ?1 AND kind = ?2 "
    "AND created_at >= ?4 AND (created_at > ?4 OR id < ?5) LIMIT 1";
// `<=` also finds an event of the same second, including the one just inserted; apply_after_store
// sorts those out by id.
constexpr std::string_view kVersionsAddressable =
    "SELECT id, created_at FROM event INDEXED BY event_pubkey_kind_d "
    "WHERE pubkey = ?1 AND kind = ?2 AND d = ?3 AND created_at <= ?4";
constexpr std::string_view kVersionsReplaceable =
    "SELECT id, created_at FROM event INDEXED BY event_pubkey_kind_created "
    "WHERE pubkey = ?1 AND kind = ?2 AND created_at <= ?4";
constexpr std::string_view kOwnDeletable = "SELECT 1 FROM event WHERE id = ? AND pubkey = ? AND kind NOT IN (5, 62)";
constexpr const char *kVanished = "blocked: its author asked to vanish";
constexpr std::string_view kVanishCutoff = "SELECT until, id FROM vanished WHERE pubkey = ?";
// One row per author. With a cutoff of 200 stored, a request made at 150 changes nothing, while
// one at 200 or 300 takes the row over and sets pending again, even if the earlier sweep had
// finished. The request it displaces is then no longer the id kept, so the next sweep deletes it
// with the rest.
constexpr std::string_view kRecordVanish =
    "INSERT INTO vanished (pubkey, until, id, pending) VALUES (?1, ?2, ?3, 1) "
    "ON CONFLICT (pubkey) DO UPDATE SET until = ?2, id = ?3, pending = 1 WHERE excluded.until >= vanished.until";
constexpr std::string_view kPendingVanish = "SELECT pubkey, until, id FROM vanished WHERE pending = 1 LIMIT 1";
constexpr std::string_view kVanishedEvents =
    "SELECT id FROM event INDEXED BY event_pubkey_created WHERE pubkey = ? AND created_at <= ? AND id != ? LIMIT ?";
constexpr std::string_view kVanishedGiftWraps =
    "SELECT event.id FROM tag JOIN event ON event.key = (tag.key >> 20) WHERE tag.name = 'p' AND tag.value = ? "
    "AND event.kind = 1059 AND event.created_at <= ? LIMIT ?";
static_assert(kTagOwner == "(tag.key >> 20)", "kVanishedGiftWraps names the tag rows' event as rows.h does");
constexpr std::string_view kVanishDone = "UPDATE vanished SET pending = 0 WHERE pubkey = ?";
constexpr std::string_view kExpired = "SELECT id FROM expiration WHERE expires_at <= ? ORDER BY expires_at LIMIT ?";

// SQLITE_STATIC makes SQLite keep the pointer and not copy, so the text must outlive the last step
// of the statement. A view with null data would bind NULL, which `=` never matches; the default
// view used as `d` of a replaceable kind is never bound, since address_statement skips it.
void bind_text(sqlite3_stmt *stmt, int index, std::string_view text) {
    sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

bool has_address(KindClass kind_class) {
    return kind_class == KindClass::Replaceable || kind_class == KindClass::Addressable;
}

// Whether one statement yields a row: 1, 0, or -1 when it fails.
int yields_row(sqlite3_stmt *stmt) {
    switch (sqlite3_step(stmt)) {
    case SQLITE_ROW: return 1;
    case SQLITE_DONE: return 0;
    default: return -1;
    }
}

// A stored deletion request of pubkey, made at or after since, names target.
int deletion_names(StatementCache &cache, std::string_view target, std::string_view pubkey, int64_t since) {
    sqlite3_stmt *stmt = cache.get(kDeletionNames);
    if (!stmt) return -1;
    StatementReset reset{stmt};
    bind_text(stmt, 1, target);
    bind_text(stmt, 2, pubkey);
    sqlite3_bind_int64(stmt, 3, since);
    return yields_row(stmt);
}

// Binds the address (?1 pubkey, ?2 kind, ?3 d when addressable) of a versions statement.
sqlite3_stmt *address_statement(StatementCache &cache, KindClass kind_class, std::string_view addressable,
                                std::string_view replaceable, std::string_view pubkey, int64_t kind,
                                std::string_view d) {
    // The statement comes back without a reset guard and only partly bound: the caller adds the
    // guard and binds ?4 onwards.
    const bool addressed = kind_class == KindClass::Addressable;
    sqlite3_stmt *stmt = cache.get(addressed ? addressable : replaceable);
    if (!stmt) return nullptr;
    bind_text(stmt, 1, pubkey);
    sqlite3_bind_int64(stmt, 2, kind);
    if (addressed) bind_text(stmt, 3, d);
    return stmt;
}

// Only apply_after_store looks at created_at; delete_all needs just the id.
struct Version {
    std::string id;
    int64_t created_at;
};

// The versions at an address made at or before until.
bool versions_until(StatementCache &cache, KindClass kind_class, std::string_view pubkey, int64_t kind,
                    std::string_view d, int64_t until, std::vector<Version> &out) {
    sqlite3_stmt *stmt =
        address_statement(cache, kind_class, kVersionsAddressable, kVersionsReplaceable, pubkey, kind, d);
    if (!stmt) return false;
    StatementReset reset{stmt};
    sqlite3_bind_int64(stmt, 4, until);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        // The column's text is valid only until the next step or reset, so it is copied into the
        // Version. Building a std::string from a null pointer would be undefined, hence the
        // fallback.
        const auto *id = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
        out.push_back({id ? id : "", sqlite3_column_int64(stmt, 1)});
    }
    // On a failure out may hold part of the list; callers return before deleting from it.
    return rc == SQLITE_DONE;
}

// The ids are collected before any is deleted, so no statement steps over rows it changes.
bool delete_all(StatementCache &cache, const std::vector<Version> &versions) {
    // Stops at the first failure; what was deleted before it comes back only through the caller's
    // rollback.
    for (const Version &version : versions)
        if (!delete_event_rows(cache, version.id)) return false;
    return true;
}

// Ids are deleted whatever their created_at, addresses only up to the request's: a request made at
// 100 drops the versions of 90 and 100 and leaves that of 101. Both lookups use the request's own
// pubkey, so naming another author's event has no effect.
bool apply_deletion_request(StatementCache &cache, const EventRecord &request) {
    const DeletionTargets targets = deletion_targets(request);
    for (const std::string &id : targets.ids) {
        // Only the author's own events, and never a deletion request: deleting one undoes nothing.
        int deletable;
        {
            // The block ends the lookup and its guard before delete_event_rows runs.
            sqlite3_stmt *stmt = cache.get(kOwnDeletable);
            if (!stmt) return false;
            StatementReset reset{stmt};
            bind_text(stmt, 1, id);
            bind_text(stmt, 2, request.pubkey);
            deletable = yields_row(stmt);
        }
        // 0 is not a failure: the id is not stored, belongs to another author, or is a kind 5 or
        // 62, and the request goes on to its next target.
        if (deletable < 0 || (deletable == 1 && !delete_event_rows(cache, id))) return false;
    }
    for (const DeletionTargets::Address &address : targets.addresses) {
        std::vector<Version> versions;
        if (!versions_until(cache, classify_kind(address.kind), request.pubkey, address.kind, address.d,
                            request.created_at, versions) ||
            !delete_all(cache, versions))
            return false;
    }
    return true;
}

// Whether pubkey asked to vanish at or after created_at (the request with id except): 1, 0, -1.
int vanished_at_or_after(StatementCache &cache, std::string_view pubkey, int64_t created_at, std::string_view except) {
    sqlite3_stmt *stmt = cache.get(kVanishCutoff);
    if (!stmt) return -1;
    StatementReset reset{stmt};
    bind_text(stmt, 1, pubkey);
    switch (sqlite3_step(stmt)) {
    case SQLITE_ROW: {
        const auto *id = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 1));
        // With a cutoff of 200, an event of 200 is refused and one of 201 passes. The request that
        // set the cutoff lies exactly on it, so it is let through by its id. The null test comes
        // first because comparing a view with a null pointer is undefined.
        return sqlite3_column_int64(stmt, 0) >= created_at && (!id || except != id) ? 1 : 0;
    }
    case SQLITE_DONE: return 0;
    default: return -1;
    }
}

// True also when an older request leaves the row as it was, since the statement still completes.
bool record_vanish(StatementCache &cache, const EventRecord &request) {
    sqlite3_stmt *stmt = cache.get(kRecordVanish);
    if (!stmt) return false;
    StatementReset reset{stmt};
    bind_text(stmt, 1, request.pubkey);
    sqlite3_bind_int64(stmt, 2, request.created_at);
    bind_text(stmt, 3, request.id);
    return sqlite3_step(stmt) == SQLITE_DONE;
}

// The ids one statement yields, read whole before any is deleted.
bool collect_ids(sqlite3_stmt *stmt, std::vector<Version> &out) {
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const auto *id = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
        // The time is a filler: these ids go straight to delete_all.
        out.push_back({id ? id : "", 0});
    }
    return rc == SQLITE_DONE;
}

} // namespace

// The checks run in order of precedence and the first that is not 0 decides. A failed lookup
// refuses the event, so that a database error cannot let a deleted one back in.
std::string refusal_before_store(StatementCache &cache, const EventRecord &event, StoredRequests requests) {
    if (event.kind_class == KindClass::Ephemeral) return {};
    // Before all else, a kind 5 too: nothing of an author who vanished comes back.
    const int vanished = requests.vanish ? vanished_at_or_after(cache, event.pubkey, event.created_at, event.id) : 0;
    if (vanished != 0) return vanished > 0 ? kVanished : kLookupFailed;
    // A gift wrap is tied to its recipients by its `p` tags, so each of them is looked up, and one
    // who vanished is enough to refuse it.
    if (event.kind == 1059 && requests.vanish) {
        for (const std::string &p : event.p_targets) {
            const int to_vanished = vanished_at_or_after(cache, p, event.created_at, {});
            if (to_vanished != 0) return to_vanished > 0 ? kVanished : kLookupFailed;
        }
    }
    if (event.kind == 5) return {};
    if (requests.deletion) {
        // The lowest int64 as the time makes each stored request for this id match, however old:
        // an id names one fixed event, so time plays no part. The address lookup below passes
        // created_at instead, so that a version made after the request is accepted.
        const int by_id = deletion_names(cache, event.id, event.pubkey, std::numeric_limits<int64_t>::min());
        if (by_id != 0) return by_id > 0 ? kBlocked : kLookupFailed;
    }
    if (!has_address(event.kind_class)) return {};

    const std::string_view d = event.kind_class == KindClass::Addressable ? event.d_value : std::string_view();
    if (requests.deletion) {
        // The address is a temporary bound without a copy; it lives until the end of this
        // declaration, after the lookup has stepped.
        const int by_address = deletion_names(cache, event_address(event.kind, event.pubkey, std::string(d)),
                                              event.pubkey, event.created_at);
        if (by_address != 0) return by_address > 0 ? kBlocked : kLookupFailed;
    }

    sqlite3_stmt *stmt = address_statement(cache, event.kind_class, kNewerAddressable, kNewerReplaceable, event.pubkey,
                                           event.kind, d);
    if (!stmt) return kLookupFailed;
    StatementReset reset{stmt};
    sqlite3_bind_int64(stmt, 4, event.created_at);
    bind_text(stmt, 5, event.id);
    const int newer = yields_row(stmt);
    if (newer != 0) return newer > 0 ? kNewerKept : kLookupFailed;
    return {};
}

// Authors whose sweep is finished count too: their row stays, and its cutoff goes on refusing
// events.
int any_vanish_request(StatementCache &cache) {
    sqlite3_stmt *stmt = cache.get("SELECT 1 FROM vanished LIMIT 1");
    if (!stmt) return -1;
    StatementReset reset{stmt};
    return yields_row(stmt);
}

int any_deletion_request(StatementCache &cache) {
    sqlite3_stmt *stmt = cache.get("SELECT 1 FROM deletion LIMIT 1");
    if (!stmt) return -1;
    StatementReset reset{stmt};
    return yields_row(stmt);
}

// Needs event's own row to be in place and the refusal checks passed: they ensure that no version
// at its address beats it, so what is found here is the event itself or what it replaces.
int apply_after_store(StatementCache &cache, const EventRecord &event) {
    if (has_address(event.kind_class)) {
        const std::string_view d = event.kind_class == KindClass::Addressable ? event.d_value : std::string_view();
        std::vector<Version> versions;
        // The event is in this list too, and the filter below takes it out. Storing (100, "b")
        // beside (90, "x") and (100, "c") finds all three, keeps "b" and deletes the other two.
        if (!versions_until(cache, event.kind_class, event.pubkey, event.kind, d, event.created_at, versions)) return -1;
        // What it replaces: the older versions, and an equally old one with a greater id.
        std::erase_if(versions, [&](const Version &v) { return v.created_at == event.created_at && v.id <= event.id; });
        if (!delete_all(cache, versions)) return -1;
    }
    if (event.kind == 5 && !apply_deletion_request(cache, event)) return -1;
    if (event.kind == 62 && !record_vanish(cache, event)) return -1;
    return 0;
}

// Keeps nothing between calls, so a sweep cut short resumes from the tables. Callers repeat until
// done is set: a return of 0 without it means that one author was just finished. `most` must be at
// least 1, because with 0 nothing is found and the author would be marked finished.
int delete_vanished_events(StatementCache &cache, int most, bool &done) {
    done = false;
    std::string pubkey, kept;
    int64_t until = 0;
    {
        sqlite3_stmt *stmt = cache.get(kPendingVanish);
        if (!stmt) return -1;
        StatementReset reset{stmt};
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) {
            done = true;
            return 0;
        }
        if (rc != SQLITE_ROW) return -1;
        const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
        const auto *id = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 2));
        // Copied, because the pointers end with this block's reset and the values are bound in the
        // statements that follow.
        pubkey = p ? p : "";
        until = sqlite3_column_int64(stmt, 1);
        kept = id ? id : "";
    }
    std::vector<Version> ids;
    {
        sqlite3_stmt *stmt = cache.get(kVanishedEvents);
        if (!stmt) return -1;
        StatementReset reset{stmt};
        bind_text(stmt, 1, pubkey);
        sqlite3_bind_int64(stmt, 2, until);
        bind_text(stmt, 3, kept);
        sqlite3_bind_int(stmt, 4, most);
        if (!collect_ids(stmt, ids)) return -1;
    }
    // Gift wraps fill only the room left: with most at 100 and 30 events of the author found, up
    // to 70 are read. A full batch skips them, and a later call reaches them.
    if (static_cast<int>(ids.size()) < most) {
        sqlite3_stmt *stmt = cache.get(kVanishedGiftWraps);
        if (!stmt) return -1;
        StatementReset reset{stmt};
        bind_text(stmt, 1, pubkey);
        sqlite3_bind_int64(stmt, 2, until);
        sqlite3_bind_int(stmt, 3, most - static_cast<int>(ids.size()));
        if (!collect_ids(stmt, ids)) return -1;
    }
    if (!delete_all(cache, ids)) return -1;
    // A batch may have been cut by its limit, so only an empty one proves the author done. With
    // 250 events, no gift wraps and most at 100, the calls delete 100, 100 and 50, and the fourth
    // clears pending.
    if (ids.empty()) {
        // Nothing of it is left: the next call takes the next author, or finds none.
        sqlite3_stmt *stmt = cache.get(kVanishDone);
        if (!stmt) return -1;
        StatementReset reset{stmt};
        bind_text(stmt, 1, pubkey);
        if (sqlite3_step(stmt) != SQLITE_DONE) return -1;
    }
    return static_cast<int>(ids.size());
}

// The earliest to expire go first, and an event expiring exactly at now is included. A return
// equal to batch may mean that more are due.
int purge_expired_events(StatementCache &cache, int64_t now, int batch) {
    std::vector<std::string> ids;
    {
        sqlite3_stmt *stmt = cache.get(kExpired);
        if (!stmt) return -1;
        StatementReset reset{stmt};
        sqlite3_bind_int64(stmt, 1, now);
        sqlite3_bind_int(stmt, 2, batch);
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            const auto *id = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
            ids.emplace_back(id ? id : "");
        }
        if (rc != SQLITE_DONE) return -1;
    }
    // An expiration row whose event is already gone is removed as well, so it cannot fill the next
    // batch again.
    for (const std::string &id : ids)
        if (!delete_event_rows(cache, id)) return -1;
    return static_cast<int>(ids.size());
}
