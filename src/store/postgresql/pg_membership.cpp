/*
 * Carries out membership changes and reads the membership tables and the reported events back,
 * each call as one transaction handed to pg_run_transaction with a 5-second limit. A write queues
 * its statements, runs them together and then works out the outcome from affected-row counts or
 * from counts the SQL itself selects. Results come back in statement order, so the indexes r[0],
 * r[1] and so on must follow any change to the order of the push_back calls. The reads use a
 * read-only repeatable-read transaction and fill their output after it has succeeded. No state is
 * kept between calls.
 */
#include "store/postgresql/pg_membership.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>

#include <cJSON.h>

#include "base/handles.h"
#include "nostr/event.h"
#include "store/postgresql/pg_connection.h"
#include "store/postgresql/pg_moderation.h"

namespace {

using Result = MembershipOutcome::Result;

// As the moderation calls: the management API makes these on the relay's service thread.
constexpr auto kCallLimit = std::chrono::seconds(5);

// A null field comes out as an empty string, since libpq gives it an empty value of length 0.
std::string text_at(const PGresult *r, int row, int column) {
    return std::string(PQgetvalue(r, row, column), static_cast<size_t>(PQgetlength(r, row, column)));
}

// A null field reads as 0, so a caller that must tell null from 0 has to ask PQgetisnull first.
int64_t integer_at(const PGresult *r, int row, int column) { return std::strtoll(PQgetvalue(r, row, column), nullptr, 10); }

// The number of rows an INSERT, UPDATE or DELETE touched; an insert skipped by ON CONFLICT DO
// NOTHING counts as 0. The cast is there because PQcmdTuples takes a non-const pointer.
int64_t changed(const PGresult *r) { return std::strtoll(PQcmdTuples(const_cast<PGresult *>(r)), nullptr, 10); }

bool run(PGconn *conn, std::vector<PgStatement> statements, std::vector<PgResultPtr> &results, std::string &error) {
    return pg_run_transaction(conn, std::move(statements), results, error, "BEGIN", kCallLimit);
}

// The texts bind as $1, $2 and so on in list order. Numbers travel as decimal text too, which is
// why the SQL casts them with ::int8.
PgStatement statement(const char *sql, std::initializer_list<std::string_view> texts) {
    PgStatement s(sql);
    for (std::string_view text : texts) s.add(text);
    return s;
}

} // namespace

bool pg_write_membership(PGconn *conn, const MembershipChange &change, MembershipOutcome &outcome, std::string &error) {
    using Op = MembershipChange::Op;
    // Set before anything runs, so outcome means something only when the function returns true:
    // after a failure it still says Done.
    outcome.result = Result::Done;
    const std::string now = std::to_string(change.now);
    std::vector<PgStatement> s;
    std::vector<PgResultPtr> r;
    switch (change.op) {
    case Op::AddMember:
        s.push_back(statement("INSERT INTO member (pubkey, created_at) VALUES ($1, $2::int8) ON CONFLICT DO NOTHING",
                              {change.pubkey, now}));
        if (!run(conn, std::move(s), r, error)) return false;
        if (changed(r[0].get()) == 0) outcome.result = Result::Unchanged;
        return true;
    case Op::RemoveMember:
        // Role rows go in the same transaction, so no reader sees a removed member's roles left
        // behind. The second statement, the member row itself, decides the outcome, hence r[1]
        // below.
        s.push_back(statement("DELETE FROM member_role WHERE pubkey = $1", {change.pubkey}));
        s.push_back(statement("DELETE FROM member WHERE pubkey = $1", {change.pubkey}));
        if (!run(conn, std::move(s), r, error)) return false;
        if (changed(r[1].get()) == 0) outcome.result = Result::Unchanged;
        return true;
    case Op::CreateRole:
    case Op::EditRole: {
        const Role &role = change.role;
        if (change.op == Op::CreateRole)
            s.push_back(statement("INSERT INTO role (id, label, description, color, position) VALUES ($1, $2, $3, $4, $5) "
                                  "ON CONFLICT DO NOTHING",
                                  {role.id, role.label, role.description, role.color, role.order}));
        else
            s.push_back(statement("UPDATE role SET label = $2, description = $3, color = $4, position = $5 WHERE id = $1",
                                  {role.id, role.label, role.description, role.color, role.order}));
        if (!run(conn, std::move(s), r, error)) return false;
        // Zero rows means opposite things here: the insert met an existing id, or the update found
        // none. An edit that sets the values a role already has still counts one row and is Done.
        if (changed(r[0].get()) == 0) outcome.result = change.op == Op::CreateRole ? Result::Exists : Result::Missing;
        return true;
    }
    case Op::DeleteRole:
        // Assignments of the role are removed along with it; whether the role existed is read from
        // the second delete.
        s.push_back(statement("DELETE FROM member_role WHERE role = $1", {change.role.id}));
        s.push_back(statement("DELETE FROM role WHERE id = $1", {change.role.id}));
        if (!run(conn, std::move(s), r, error)) return false;
        if (changed(r[1].get()) == 0) outcome.result = Result::Missing;
        return true;
    case Op::AssignRole:
        // Both inserts select from r, so an unknown role adds neither a member nor an assignment,
        // while a known one also makes the pubkey a member if it was not. PostgreSQL runs the
        // inserting parts to completion even though the final SELECT never mentions m.
        s.push_back(statement("WITH r AS (SELECT id FROM role WHERE id = $2), "
                              "m AS (INSERT INTO member (pubkey, created_at) SELECT $1, $3::int8 FROM r "
                              "ON CONFLICT DO NOTHING), "
                              "a AS (INSERT INTO member_role (pubkey, role) SELECT $1, id FROM r ON CONFLICT DO NOTHING "
                              "RETURNING 1) SELECT (SELECT count(*) FROM r), (SELECT count(*) FROM a)",
                              {change.pubkey, change.role.id, now}));
        if (!run(conn, std::move(s), r, error)) return false;
        // The role count must be tested first: an unknown role gives (0, 0) and is Missing, a role
        // already held gives (1, 0) and is Unchanged, and a new assignment gives (1, 1) and stays
        // Done.
        if (integer_at(r[0].get(), 0, 0) == 0) outcome.result = Result::Missing;
        else if (integer_at(r[0].get(), 0, 1) == 0) outcome.result = Result::Unchanged;
        return true;
    case Op::UnassignRole:
        s.push_back(statement("DELETE FROM member_role WHERE pubkey = $1 AND role = $2", {change.pubkey, change.role.id}));
        if (!run(conn, std::move(s), r, error)) return false;
        // An unknown role or pubkey also ends here, not as Missing: the delete cannot tell them
        // from a role that was not assigned.
        if (changed(r[0].get()) == 0) outcome.result = Result::Unchanged;
        return true;
    case Op::AddInvite:
        // Runs before the insert so that a code whose invite expired long enough ago can be issued
        // again in this same transaction. A more recently expired invite still holds its code and
        // gives Exists. An expires_at of 0 means no expiry, so such rows are kept.
        s.push_back(statement("DELETE FROM invite WHERE expires_at <> 0 AND expires_at < $1::int8",
                              {std::to_string(change.now - kForgetExpiredInvites)}));
        s.push_back(statement("INSERT INTO invite (code, uses_left, expires_at, created_at) VALUES ($1, $2::int8, $3::int8, "
                              "$4::int8) ON CONFLICT DO NOTHING",
                              {change.invite.code, std::to_string(change.invite.uses_left),
                               std::to_string(change.invite.expires_at), now}));
        if (!run(conn, std::move(s), r, error)) return false;
        if (changed(r[1].get()) == 0) outcome.result = Result::Exists;
        return true;
    case Op::RevokeInvite:
        s.push_back(statement("DELETE FROM invite WHERE code = $1", {change.invite.code}));
        if (!run(conn, std::move(s), r, error)) return false;
        if (changed(r[0].get()) == 0) outcome.result = Result::Missing;
        return true;
    case Op::ClaimInvite: {
        // The update waits for a claim of the same code in another transaction and reads its row
        // again after: of two claims for the last use, one finds none left.
        s.push_back(statement(
            "WITH m AS (SELECT 1 FROM member WHERE pubkey = $1), "
            "inv AS (SELECT uses_left, expires_at FROM invite WHERE code = $2), "
            "used AS (UPDATE invite SET uses_left = uses_left - 1 WHERE code = $2 AND NOT EXISTS (SELECT 1 FROM m) "
            "AND uses_left > 0 AND (expires_at = 0 OR expires_at > $3::int8) RETURNING 1), "
            "added AS (INSERT INTO member (pubkey, created_at) SELECT $1, $3::int8 FROM used ON CONFLICT DO NOTHING) "
            "SELECT (SELECT count(*) FROM m), (SELECT count(*) FROM inv), (SELECT expires_at FROM inv), "
            "(SELECT count(*) FROM used)",
            {change.pubkey, change.invite.code, now}));
        if (!run(conn, std::move(s), r, error)) return false;
        // The row holds four fields: membership before the claim, whether the code exists, its
        // expiry, and whether a use was taken. The parts of the statement share one snapshot, so
        // the first is not affected by the member row that the statement itself adds.
        const PGresult *row = r[0].get();
        const int64_t expires_at = PQgetisnull(row, 0, 2) ? 0 : integer_at(row, 0, 2);
        // The order of the tests matters, since a use not taken has several causes. An invite
        // expiring exactly now is expired: with expires_at 1000 and now 1000 the update's 1000 >
        // 1000 fails and 1000 <= 1000 gives Expired. One that is both expired and used up also
        // reports Expired.
        if (integer_at(row, 0, 0) > 0) outcome.result = Result::AlreadyMember;
        else if (integer_at(row, 0, 1) == 0) outcome.result = Result::Missing;
        else if (integer_at(row, 0, 3) == 1) outcome.result = Result::Done;
        else if (expires_at != 0 && expires_at <= change.now) outcome.result = Result::Expired;
        else outcome.result = Result::UsedUp;
        return true;
    }
    }
    // Each case above returns, so this is reached only with an op value that has no case.
    error = "unknown membership change";
    return false;
}

bool pg_read_membership(PGconn *conn, MembershipState &out, std::string &error) {
    out = {};
    std::vector<PgStatement> s;
    s.emplace_back("SELECT pubkey, created_at FROM member ORDER BY pubkey");
    s.emplace_back("SELECT pubkey, role FROM member_role ORDER BY pubkey, role");
    s.emplace_back("SELECT id, label, description, color, position FROM role ORDER BY id");
    s.emplace_back("SELECT code, uses_left, expires_at, created_at FROM invite ORDER BY code");
    std::vector<PgResultPtr> r;
    // At the default isolation level each SELECT would take its own snapshot, and a change
    // committed between two of them could show assignments that do not fit the members or roles
    // read.
    if (!pg_run_transaction(conn, std::move(s), r, error, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", kCallLimit))
        return false;
    // Serves to attach roles by pubkey, and puts the members in byte order whatever collation the
    // server sorts by.
    std::map<std::string, Member> members;
    for (int row = 0; row < PQntuples(r[0].get()); row++) {
        std::string pubkey = text_at(r[0].get(), row, 0);
        if (!is_lower_hex(pubkey, 64)) continue;
        members[pubkey] = Member{pubkey, {}, integer_at(r[0].get(), row, 1)};
    }
    for (int row = 0; row < PQntuples(r[1].get()); row++) {
        auto found = members.find(text_at(r[1].get(), row, 0));
        // Assignments whose pubkey has no entry, including members skipped above, are dropped.
        if (found != members.end()) found->second.roles.push_back(text_at(r[1].get(), row, 1));
    }
    for (auto &[_, member] : members) out.members.push_back(std::move(member));
    for (int row = 0; row < PQntuples(r[2].get()); row++)
        out.roles.push_back(Role{text_at(r[2].get(), row, 0), text_at(r[2].get(), row, 1), text_at(r[2].get(), row, 2),
                                 text_at(r[2].get(), row, 3), text_at(r[2].get(), row, 4)});
    for (int row = 0; row < PQntuples(r[3].get()); row++)
        out.invites.push_back(Invite{text_at(r[3].get(), row, 0), integer_at(r[3].get(), row, 1),
                                     integer_at(r[3].get(), row, 2), integer_at(r[3].get(), row, 3)});
    return true;
}

bool pg_read_reported_events(PGconn *conn, size_t limit, std::vector<ModerationEntry> &out, std::string &error) {
    out.clear();
    std::vector<PgStatement> s;
    // The limit applies to reports, not to the events returned. With limit 1, a report naming
    // three stored, unbanned events gives three rows, and one naming only deleted events gives
    // none.
    s.push_back(std::move(
        PgStatement("SELECT t.value, r.tags, r.content FROM "
                    "(SELECT id, tags, content, created_at FROM event WHERE kind = 1984 ORDER BY created_at DESC, id "
                    "LIMIT $1::int8) AS r "
                    "JOIN tag AS t ON t.id = r.id AND t.name = 'e' JOIN event AS target ON target.id = t.value "
                    "WHERE NOT EXISTS (SELECT 1 FROM moderation WHERE (list = 'banned_event' AND value = target.id) "
                    "OR (list = 'banned_pubkey' AND value = target.pubkey)) ORDER BY r.created_at DESC, r.id")
            .add(static_cast<int64_t>(limit))));
    std::vector<PgResultPtr> r;
    if (!pg_run_transaction(conn, std::move(s), r, error, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", kCallLimit))
        return false;
    std::set<std::string> seen;
    const PGresult *rows = r[0].get();
    for (int row = 0; row < PQntuples(rows); row++) {
        std::string id = text_at(rows, row, 0);
        // Rows come newest report first, so the first row for an event supplies its reason and
        // later ones are ignored.
        if (!seen.insert(id).second) continue;
        std::string reason;
        JsonPtr tags(cJSON_Parse(PQgetvalue(rows, row, 1)));
        const cJSON *tag = nullptr;
        // Tags that do not parse leave a null pointer, over which the loop runs zero times, and
        // the reason falls back to the content.
        cJSON_ArrayForEach(tag, tags.get()) {
            const cJSON *name = cJSON_GetArrayItem(tag, 0), *value = cJSON_GetArrayItem(tag, 1),
                        *type = cJSON_GetArrayItem(tag, 2);
            // A missing item is a null pointer, for which cJSON_IsString is false, so short or
            // malformed tags are passed over. For ["e", id, "spam"] the reason is "spam".
            if (cJSON_IsString(name) && std::string_view(name->valuestring) == "e" && cJSON_IsString(value) &&
                id == value->valuestring && cJSON_IsString(type)) {
                reason = type->valuestring;
                break;
            }
        }
        // Also covers a matching tag whose third item is an empty string.
        if (reason.empty()) reason = text_at(rows, row, 2);
        out.push_back({std::move(id), std::move(reason)});
    }
    return true;
}
