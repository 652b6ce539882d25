/*
 * Turns one membership change into SQL on the member, member_role, role and invite tables, and
 * reads those tables and the reported events back. Two answers are kept apart throughout: the bool
 * says whether the statements ran, and the outcome's result says what the change came to, so a
 * refusal such as Exists or Expired still returns true. The small helpers fetch a statement from
 * the cache, bind text and step it; the write operations judge their result from a lookup made
 * first or from the number of rows changed. A change may take several statements and does not undo
 * the earlier ones when a later one fails, so it relies on the caller's transaction.
 */
#include "store/sqlite/membership_rows.h"

#include <map>
#include <set>
#include <string>

#include <cJSON.h>

#include "base/handles.h"
#include "nostr/event.h"

namespace {

using Result = MembershipOutcome::Result;

// SQLITE_TRANSIENT makes SQLite take its own copy, so the text need not outlive the call. The
// length is passed because a string_view need not end in a null byte.
void bind_text(sqlite3_stmt *stmt, int index, std::string_view text) {
    sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// SQL NULL becomes an empty string. The byte count is asked for after the text, since
// sqlite3_column_text may convert the value and change its length.
std::string column_text(sqlite3_stmt *stmt, int column) {
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, column));
    return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, column))) : std::string();
}

// Runs sql with texts bound in order; changes receives the rows it changed. False on failure.
bool run(StatementCache &cache, const char *sql, std::initializer_list<std::string_view> texts, int *changes = nullptr) {
    // Every value is bound as text, which is why callers pass numbers through std::to_string and
    // CAST them back in the SQL. A statement that yields a row counts as failed here, so this is
    // for writes only.
    sqlite3_stmt *stmt = cache.get(sql);
    if (!stmt) return false;
    StatementReset reset{stmt};
    int i = 1;
    for (std::string_view text : texts) bind_text(stmt, i++, text);
    if (sqlite3_step(stmt) != SQLITE_DONE) return false;
    if (changes) *changes = sqlite3_changes(cache.db());
    return true;
}

// Whether the statement yields a row; -1 when it fails.
int exists(StatementCache &cache, const char *sql, std::string_view text) {
    sqlite3_stmt *stmt = cache.get(sql);
    if (!stmt) return -1;
    StatementReset reset{stmt};
    bind_text(stmt, 1, text);
    int rc = sqlite3_step(stmt);
    return rc == SQLITE_ROW ? 1 : rc == SQLITE_DONE ? 0 : -1;
}

// An existing member keeps its created_at: the conflict changes no row, and added comes back
// false.
bool add_member(StatementCache &cache, const std::string &pubkey, int64_t now, bool &added) {
    int changes = 0;
    const std::string at = std::to_string(now);
    if (!run(cache, "INSERT INTO member (pubkey, created_at) VALUES (?, CAST(? AS INTEGER)) ON CONFLICT (pubkey) DO NOTHING",
             {pubkey, at}, &changes))
        return false;
    added = changes == 1;
    return true;
}

// Creating needs the id to be free and editing needs it to be taken; otherwise only result is set
// and nothing is written.
bool put_role(StatementCache &cache, const Role &role, bool create, Result &result) {
    const int present = exists(cache, "SELECT 1 FROM role WHERE id = ?", role.id);
    // The -1 of a failed lookup must be caught before present is used as a truth value, or it
    // would pass for a found row.
    if (present < 0) return false;
    if (create && present) {
        result = Result::Exists;
        return true;
    }
    if (!create && !present) {
        result = Result::Missing;
        return true;
    }
    // One statement serves both cases: a create inserts, an edit runs into the conflict and
    // updates. An edit replaces all four fields, so the caller must pass the whole role, not just
    // what changed.
    return run(cache,
               "INSERT INTO role (id, label, description, color, position) VALUES (?, ?, ?, ?, ?) "
               "ON CONFLICT (id) DO UPDATE SET label = excluded.label, description = excluded.description, "
               "color = excluded.color, position = excluded.position",
               {role.id, role.label, role.description, role.color, role.order});
}

// The checks run in a fixed order: already a member, unknown code, expired, used up. A member who
// claims again therefore spends no use, and an invite both expired and used up reports Expired.
bool claim(StatementCache &cache, const MembershipChange &change, Result &result) {
    const int member = exists(cache, "SELECT 1 FROM member WHERE pubkey = ?", change.pubkey);
    if (member < 0) return false;
    if (member) {
        result = Result::AlreadyMember;
        return true;
    }
    sqlite3_stmt *stmt = cache.get("SELECT uses_left, expires_at FROM invite WHERE code = ?");
    if (!stmt) return false;
    int64_t uses_left = 0, expires_at = 0;
    {
        StatementReset reset{stmt};
        bind_text(stmt, 1, change.invite.code);
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) {
            result = Result::Missing;
            return true;
        }
        if (rc != SQLITE_ROW) return false;
        uses_left = sqlite3_column_int64(stmt, 0);
        expires_at = sqlite3_column_int64(stmt, 1);
    }
    // Zero means no expiry. The expiry second itself is too late: with expires_at 100, a claim at
    // 99 passes and one at 100 is refused.
    if (expires_at != 0 && expires_at <= change.now) {
        result = Result::Expired;
        return true;
    }
    if (uses_left <= 0) {
        result = Result::UsedUp;
        return true;
    }
    bool added = false;
    // An invite with uses_left 1 drops to 0 here, and the next claim gets UsedUp. If adding the
    // member fails after this, only the caller's rollback gives the use back. The lookup above
    // already showed that the pubkey is no member, so added is not looked at.
    return run(cache, "UPDATE invite SET uses_left = uses_left - 1 WHERE code = ?", {change.invite.code}) &&
           add_member(cache, change.pubkey, change.now, added);
}

} // namespace

bool write_membership_rows(StatementCache &cache, const MembershipChange &change, MembershipOutcome &outcome) {
    using Op = MembershipChange::Op;
    // Done stands unless a case below replaces it.
    outcome.result = Result::Done;
    int changes = 0;
    switch (change.op) {
    case Op::AddMember: {
        bool added = false;
        if (!add_member(cache, change.pubkey, change.now, added)) return false;
        if (!added) outcome.result = Result::Unchanged;
        return true;
    }
    case Op::RemoveMember:
        // Only the second delete fills changes, so the result depends on the member row and not on
        // how many roles went with it.
        if (!run(cache, "DELETE FROM member_role WHERE pubkey = ?", {change.pubkey}) ||
            !run(cache, "DELETE FROM member WHERE pubkey = ?", {change.pubkey}, &changes))
            return false;
        if (changes == 0) outcome.result = Result::Unchanged;
        return true;
    case Op::CreateRole: return put_role(cache, change.role, true, outcome.result);
    case Op::EditRole: return put_role(cache, change.role, false, outcome.result);
    case Op::DeleteRole:
        if (!run(cache, "DELETE FROM member_role WHERE role = ?", {change.role.id}) ||
            !run(cache, "DELETE FROM role WHERE id = ?", {change.role.id}, &changes))
            return false;
        if (changes == 0) outcome.result = Result::Missing;
        return true;
    case Op::AssignRole: {
        // The role is checked before the member is added, so a Missing answer leaves no new member
        // behind.
        const int present = exists(cache, "SELECT 1 FROM role WHERE id = ?", change.role.id);
        if (present < 0) return false;
        if (!present) {
            outcome.result = Result::Missing;
            return true;
        }
        bool added = false;
        // Assigning a role also makes the pubkey a member if it was not one yet.
        if (!add_member(cache, change.pubkey, change.now, added) ||
            !run(cache, "INSERT INTO member_role (pubkey, role) VALUES (?, ?) ON CONFLICT DO NOTHING",
                 {change.pubkey, change.role.id}, &changes))
            return false;
        if (changes == 0) outcome.result = Result::Unchanged;
        return true;
    }
    case Op::UnassignRole:
        // Neither the role nor the member is looked up: an unknown one simply matches no row and
        // gives Unchanged. The member row stays.
        if (!run(cache, "DELETE FROM member_role WHERE pubkey = ? AND role = ?", {change.pubkey, change.role.id}, &changes))
            return false;
        if (changes == 0) outcome.result = Result::Unchanged;
        return true;
    case Op::AddInvite: {
        const std::string uses = std::to_string(change.invite.uses_left), expires = std::to_string(change.invite.expires_at),
                          at = std::to_string(change.now), forget = std::to_string(change.now - kForgetExpiredInvites);
        // Each new invite first clears out those that expired more than kForgetExpiredInvites ago;
        // until then a claim of them answers Expired instead of Missing. If that span were 100 and
        // now 1000, an invite that expired at 899 would go and one at 900 would stay. A code
        // cleared here can be used again by the insert that follows.
        if (!run(cache, "DELETE FROM invite WHERE expires_at != 0 AND expires_at < CAST(? AS INTEGER)", {forget}) ||
            !run(cache,
                 "INSERT INTO invite (code, uses_left, expires_at, created_at) VALUES (?, CAST(? AS INTEGER), "
                 "CAST(? AS INTEGER), CAST(? AS INTEGER)) ON CONFLICT (code) DO NOTHING",
                 {change.invite.code, uses, expires, at}, &changes))
            return false;
        if (changes == 0) outcome.result = Result::Exists;
        return true;
    }
    case Op::RevokeInvite:
        if (!run(cache, "DELETE FROM invite WHERE code = ?", {change.invite.code}, &changes)) return false;
        if (changes == 0) outcome.result = Result::Missing;
        return true;
    case Op::ClaimInvite: return claim(cache, change, outcome.result);
    }
    return false;
}

bool read_membership_rows(StatementCache &cache, MembershipState &out) {
    out = {};
    std::map<std::string, Member> members;
    int rc;
    {
        sqlite3_stmt *stmt = cache.get("SELECT pubkey, created_at FROM member ORDER BY pubkey");
        if (!stmt) return false;
        StatementReset reset{stmt};
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            std::string pubkey = column_text(stmt, 0);
            if (!is_lower_hex(pubkey, 64)) continue;
            members[pubkey] = Member{pubkey, {}, sqlite3_column_int64(stmt, 1)};
        }
        // The loop also ends on an error, so the last step's code tells a complete read from a
        // broken one. On failure out may be partly filled.
        if (rc != SQLITE_DONE) return false;
    }
    {
        sqlite3_stmt *stmt = cache.get("SELECT pubkey, role FROM member_role ORDER BY pubkey, role");
        if (!stmt) return false;
        StatementReset reset{stmt};
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            // Role rows whose pubkey was not taken into the map, for want of a member row or for a
            // malformed key, are dropped.
            auto found = members.find(column_text(stmt, 0));
            if (found != members.end()) found->second.roles.push_back(column_text(stmt, 1));
        }
        if (rc != SQLITE_DONE) return false;
    }
    // The map hands members out in pubkey order, each with its roles sorted by the query above.
    for (auto &[_, member] : members) out.members.push_back(std::move(member));
    {
        sqlite3_stmt *stmt = cache.get("SELECT id, label, description, color, position FROM role ORDER BY id");
        if (!stmt) return false;
        StatementReset reset{stmt};
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
            out.roles.push_back(Role{column_text(stmt, 0), column_text(stmt, 1), column_text(stmt, 2),
                                     column_text(stmt, 3), column_text(stmt, 4)});
        if (rc != SQLITE_DONE) return false;
    }
    sqlite3_stmt *stmt = cache.get("SELECT code, uses_left, expires_at, created_at FROM invite ORDER BY code");
    if (!stmt) return false;
    StatementReset reset{stmt};
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
        out.invites.push_back(Invite{column_text(stmt, 0), sqlite3_column_int64(stmt, 1), sqlite3_column_int64(stmt, 2),
                                     sqlite3_column_int64(stmt, 3)});
    return rc == SQLITE_DONE;
}

bool read_reported_events(StatementCache &cache, size_t limit, std::vector<ModerationEntry> &out) {
    out.clear();
    // The limit applies to the reports before the joins, so one report with several e tags can
    // give several entries, and others none. A tag's key carries its event's key above the low 20
    // bits: for an event with key 3 the range runs from 3145728 to 4194303. The join on target
    // drops ids that are not stored, and a ban on either the event or its author hides it.
    sqlite3_stmt *stmt = cache.get(
        "SELECT t.value, json_extract(r.json, '$.tags'), r.content FROM "
        "(SELECT key, id, json, content, created_at FROM event WHERE kind = 1984 ORDER BY created_at DESC, id LIMIT ?) AS r "
        "JOIN tag AS t ON t.key >= (r.key << 20) AND t.key < ((r.key + 1) << 20) AND t.name = 'e' "
        "JOIN event AS target ON target.id = t.value "
        "WHERE NOT EXISTS (SELECT 1 FROM moderation WHERE (list = 'banned_event' AND value = target.id) "
        "OR (list = 'banned_pubkey' AND value = target.pubkey)) ORDER BY r.created_at DESC, r.id");
    if (!stmt) return false;
    StatementReset reset{stmt};
    sqlite3_bind_int64(stmt, 1, static_cast<int64_t>(limit));
    std::set<std::string> seen;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        std::string id = column_text(stmt, 0);
        // Rows come newest report first, so the first row seen for an id supplies its reason and
        // later ones are skipped.
        if (!seen.insert(id).second) continue;
        std::string reason;
        const std::string tags = column_text(stmt, 1);
        JsonPtr parsed(cJSON_Parse(tags.c_str()));
        const cJSON *tag = nullptr;
        // The joined row gives only the tag's value, so the type is looked up in the report's
        // JSON. An e tag for this id without a string third element is passed over in favour of a
        // later one. Tags that do not parse give a null array, over which the loop does not run.
        cJSON_ArrayForEach(tag, parsed.get()) {
            const cJSON *name = cJSON_GetArrayItem(tag, 0), *value = cJSON_GetArrayItem(tag, 1),
                        *type = cJSON_GetArrayItem(tag, 2);
            if (cJSON_IsString(name) && std::string_view(name->valuestring) == "e" && cJSON_IsString(value) &&
                id == value->valuestring && cJSON_IsString(type)) {
                reason = type->valuestring;
                break;
            }
        }
        // This also covers a type that is present but empty.
        if (reason.empty()) reason = column_text(stmt, 2);
        out.push_back({std::move(id), std::move(reason)});
    }
    return rc == SQLITE_DONE;
}
