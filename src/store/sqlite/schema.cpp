#include "store/sqlite/schema.h"

#include <vector>

#include "nostr/search.h"
#include "store/sqlite/rows.h"
#include "store/sqlite/statement_cache.h"

namespace {

// The single integer a statement yields; false when it yields none or fails.
bool single_integer(sqlite3 *db, const char *sql, int64_t &out) {
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return false;
    }
    StmtPtr stmt(raw);
    if (sqlite3_step(raw) != SQLITE_ROW) return false;
    out = sqlite3_column_int64(raw, 0);
    return true;
}

bool exec(sqlite3 *db, const char *sql, std::string &error) {
    char *message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    error = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return false;
}

struct Shape {
    int64_t version = 0;
    bool event = false, tag = false, expiration = false, deletion = false;
    bool address_column = false; // event.d
    bool text_column = false;    // event.json
    bool key_index = false;      // event_created_id
    bool vanished = false;       // the vanished table
    bool moderation = false;     // the moderation tables and their counter row
    bool search = false;         // the event_search table
    bool authorizations = false; // the used_authorization table
    bool keyed_tags = false;     // event.key, and the tag rows keyed by it
    bool membership = false;     // the member, role, member_role and invite tables
};

bool read_shape(sqlite3 *db, Shape &shape, std::string &error) {
    int64_t event = 0, tag = 0, expiration = 0, deletion = 0, d = 0, json = 0, key_index = 0, vanished = 0, moderation = 0,
            counter = 0, search = 0, authorizations = 0, event_key = 0, tag_key = 0, membership = 0;
    if (!single_integer(db, "PRAGMA user_version", shape.version) ||
        !single_integer(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'event'", event) ||
        !single_integer(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'tag'", tag) ||
        !single_integer(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'expiration'",
                        expiration) ||
        !single_integer(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'deletion'",
                        deletion) ||
        !single_integer(db, "SELECT COUNT(*) FROM pragma_table_info('event') WHERE name = 'd'", d) ||
        !single_integer(db, "SELECT COUNT(*) FROM pragma_table_info('event') WHERE name = 'json'", json) ||
        !single_integer(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'event_created_id'",
                        key_index) ||
        !single_integer(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'vanished'",
                        vanished) ||
        !single_integer(db,
                        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                        "('moderation', 'relay_setting', 'moderation_change')",
                        moderation) ||
        !single_integer(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'event_search'",
                        search) ||
        !single_integer(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'used_authorization'",
                        authorizations) ||
        !single_integer(db, "SELECT COUNT(*) FROM pragma_table_info('event') WHERE name = 'key' AND pk = 1", event_key) ||
        !single_integer(db, "SELECT COUNT(*) FROM pragma_table_info('tag') WHERE name = 'key' AND pk = 1", tag_key) ||
        !single_integer(db,
                        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                        "('member', 'role', 'member_role', 'invite')",
                        membership)) {
        error = sqlite3_errmsg(db);
        return false;
    }
    shape.event = event > 0;
    shape.tag = tag > 0;
    shape.expiration = expiration > 0;
    shape.deletion = deletion > 0;
    shape.address_column = d > 0;
    shape.text_column = json > 0;
    shape.key_index = key_index > 0;
    shape.vanished = vanished > 0;
    shape.moderation = moderation == 3 && single_integer(db, "SELECT COUNT(*) FROM moderation_change", counter) && counter == 1;
    shape.search = search > 0;
    shape.authorizations = authorizations > 0;
    shape.keyed_tags = event_key > 0 && tag_key > 0;
    shape.membership = membership == 4;
    return true;
}

SchemaState state_of(const Shape &shape, std::string &error) {
    if (!shape.event) return SchemaState::NoTables;
    // 0: the first schema, which set no version; 2: the one before the stored text; 3: the one
    // before the (created_at, id) index; 4: the one before the vanished table; 5: the one before
    // the moderation tables; 6: the one before the search index; 7: the one before the table of
    // obeyed authorizations; 8: the one before the tag rows keyed by the event's key; 9: the one
    // before the membership tables.
    if (shape.version != 0 && (shape.version < 2 || shape.version > kSchemaVersion)) {
        error = "schema version " + std::to_string(shape.version) + " is not one this build knows (it reads " +
                std::to_string(kSchemaVersion) + ")";
        return SchemaState::Unknown;
    }
    if (!shape.tag || !shape.expiration) {
        error = "the database lacks the tag and expiration tables of db/schema.sql";
        return SchemaState::Unknown;
    }
    // A version that the tables do not bear out (the new schema.sql run over an old file adds the
    // version but not the columns) needs the upgrade too.
    if (shape.version == kSchemaVersion && shape.deletion && shape.address_column && shape.text_column && shape.key_index &&
        shape.vanished && shape.moderation && shape.search && shape.authorizations && shape.keyed_tags &&
        shape.membership)
        return SchemaState::Current;
    return SchemaState::NeedsUpgrade;
}

// What schema.sql adds beyond the previous shape; each statement may run again.
constexpr const char *kNewTablesAndIndexes = R"(
CREATE INDEX IF NOT EXISTS event_pubkey_kind_d ON event (pubkey, kind, d) WHERE d IS NOT NULL;
CREATE TABLE IF NOT EXISTS deletion (
    target     TEXT    NOT NULL,
    pubkey     TEXT    NOT NULL,
    created_at INTEGER NOT NULL,
    id         TEXT    NOT NULL
);
CREATE INDEX IF NOT EXISTS deletion_target ON deletion (target, pubkey, created_at);
CREATE UNIQUE INDEX IF NOT EXISTS deletion_request ON deletion (id, target);
)";

constexpr const char *kVanishedTable = R"(
CREATE TABLE IF NOT EXISTS vanished (
    pubkey  TEXT    NOT NULL PRIMARY KEY,
    until   INTEGER NOT NULL,
    id      TEXT    NOT NULL,
    pending INTEGER NOT NULL
);
)";

// The address of each stored addressable event, from its first `d` tag, as fill_event_facts
// finds it; every other kind keeps none. Through the kind index: only these rows are rewritten.
constexpr const char *kFillAddresses = R"(
UPDATE event SET d = COALESCE((SELECT value FROM tag NOT INDEXED
                               WHERE tag.key >= (event.key << 20) AND tag.key < ((event.key + 1) << 20)
                               AND name = 'd' AND value IS NOT NULL ORDER BY tag.key LIMIT 1), '')
WHERE kind BETWEEN 30000 AND 39999;
)";

// Schema 9: the event table again with its rowid named `key`, the same for every row (the search
// rows name it); the tag rows under keys made from it, in the order they were written (one whose
// event is gone is not kept); the indexes of both as schema.sql makes them.
constexpr const char *kKeyedTags = R"(
CREATE TABLE event_keyed (
    id         TEXT    NOT NULL UNIQUE,
    pubkey     TEXT    NOT NULL,
    created_at INTEGER NOT NULL,
    kind       INTEGER NOT NULL,
    content    TEXT    NOT NULL,
    sig        TEXT    NOT NULL,
    d          TEXT,
    json       TEXT,
    key        INTEGER PRIMARY KEY
);
INSERT INTO event_keyed (key, id, pubkey, created_at, kind, content, sig, d, json)
    SELECT rowid, id, pubkey, created_at, kind, content, sig, d, json FROM event ORDER BY rowid;
CREATE TABLE tag_keyed (
    key        INTEGER PRIMARY KEY,
    name       TEXT,
    value      TEXT,
    parameters TEXT
);
INSERT INTO tag_keyed (key, name, value, parameters)
    SELECT (event_keyed.key << 20) + ROW_NUMBER() OVER (PARTITION BY event_keyed.key ORDER BY tag.rowid) - 1,
           tag.name, tag.value, tag.parameters
    FROM tag JOIN event_keyed ON event_keyed.id = tag.id ORDER BY 1;
DROP TABLE tag;
DROP TABLE event;
ALTER TABLE event_keyed RENAME TO event;
ALTER TABLE tag_keyed RENAME TO tag;
CREATE INDEX event_pubkey_created ON event (pubkey, created_at);
CREATE INDEX event_kind_created ON event (kind, created_at);
CREATE INDEX event_created_id ON event (created_at, id);
CREATE INDEX event_pubkey_kind_created ON event (pubkey, kind, created_at);
CREATE INDEX event_pubkey_kind_d ON event (pubkey, kind, d) WHERE d IS NOT NULL;
CREATE INDEX tag_name_value ON tag (name, value);
)";

// The deletion rows of every stored request, made by the same code as for a new one.
bool fill_deletions(sqlite3 *db, std::string &error) {
    if (!exec(db, "DELETE FROM deletion", error)) return false;
    std::vector<std::string> requests;
    {
        sqlite3_stmt *raw = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT id FROM event WHERE kind = 5", -1, &raw, nullptr) != SQLITE_OK) {
            sqlite3_finalize(raw);
            error = sqlite3_errmsg(db);
            return false;
        }
        StmtPtr stmt(raw);
        int rc;
        while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
            const auto *id = reinterpret_cast<const char *>(sqlite3_column_text(raw, 0));
            requests.emplace_back(id ? id : "");
        }
        if (rc != SQLITE_DONE) {
            error = sqlite3_errmsg(db);
            return false;
        }
    }
    StatementCache cache(db, 8);
    for (const std::string &id : requests) {
        EventRecord request;
        if (!load_event(cache, id, request) || !insert_deletion_rows(cache, request)) {
            error = std::string("cannot fill the deletion table: ") + sqlite3_errmsg(db);
            return false;
        }
    }
    return true;
}

// The text of every event stored without it, as the relay sent it until then: rebuilt from the
// event's rows, so that clients receive the same bytes for it after the upgrade.
bool fill_texts(sqlite3 *db, std::string &error) {
    StatementCache cache(db, 8);
    sqlite3_stmt *missing = cache.get("SELECT id FROM event WHERE json IS NULL");
    sqlite3_stmt *update = cache.get("UPDATE event SET json = ? WHERE id = ?");
    if (!missing || !update) {
        error = sqlite3_errmsg(db);
        return false;
    }
    std::vector<std::string> ids;
    int rc;
    {
        StatementReset reset{missing};
        while ((rc = sqlite3_step(missing)) == SQLITE_ROW) {
            const auto *id = reinterpret_cast<const char *>(sqlite3_column_text(missing, 0));
            ids.emplace_back(id ? id : "");
        }
    }
    if (rc != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return false;
    }
    for (const std::string &id : ids) {
        EventRecord event;
        if (!load_event(cache, id, event)) {
            error = std::string("cannot read event ") + id + ": " + sqlite3_errmsg(db);
            return false;
        }
        const std::string text = event_json(event);
        StatementReset reset{update};
        sqlite3_bind_text(update, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
        sqlite3_bind_text(update, 2, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
        if (sqlite3_step(update) != SQLITE_DONE) {
            error = std::string("cannot fill the event text: ") + sqlite3_errmsg(db);
            return false;
        }
    }
    return true;
}

// Every step may run again over a file it already changed, so that one path serves every older
// shape (and a file that schema.sql was run over gets what the file's version claims).
// Schema 6: the operator's lists, the relay settings and their change counter (as schema.sql).
constexpr const char *kModerationTables = R"(
CREATE TABLE IF NOT EXISTS moderation (
    list       TEXT    NOT NULL,
    value      TEXT    NOT NULL,
    reason     TEXT    NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL,
    PRIMARY KEY (list, value)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS relay_setting (
    name  TEXT NOT NULL PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS moderation_change (
    id      INTEGER PRIMARY KEY CHECK (id = 1),
    counter INTEGER NOT NULL
);
INSERT OR IGNORE INTO moderation_change (id, counter) VALUES (1, 0);
CREATE TRIGGER IF NOT EXISTS moderation_added AFTER INSERT ON moderation
    BEGIN UPDATE moderation_change SET counter = counter + 1; END;
CREATE TRIGGER IF NOT EXISTS moderation_changed AFTER UPDATE ON moderation
    BEGIN UPDATE moderation_change SET counter = counter + 1; END;
CREATE TRIGGER IF NOT EXISTS moderation_removed AFTER DELETE ON moderation
    BEGIN UPDATE moderation_change SET counter = counter + 1; END;
CREATE TRIGGER IF NOT EXISTS relay_setting_added AFTER INSERT ON relay_setting
    BEGIN UPDATE moderation_change SET counter = counter + 1; END;
CREATE TRIGGER IF NOT EXISTS relay_setting_changed AFTER UPDATE ON relay_setting
    BEGIN UPDATE moderation_change SET counter = counter + 1; END;
CREATE TRIGGER IF NOT EXISTS relay_setting_removed AFTER DELETE ON relay_setting
    BEGIN UPDATE moderation_change SET counter = counter + 1; END;
)";

// Schema 8: the management API's obeyed authorizations (as schema.sql).
constexpr const char *kAuthorizationTable = R"(
CREATE TABLE IF NOT EXISTS used_authorization (
    id         TEXT    NOT NULL PRIMARY KEY,
    created_at INTEGER NOT NULL
) WITHOUT ROWID;
)";

// Schema 10: the members, their roles and the invite codes (as schema.sql).
constexpr const char *kMembershipTables = R"(
CREATE TABLE IF NOT EXISTS member (
    pubkey     TEXT    NOT NULL PRIMARY KEY,
    created_at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS role (
    id          TEXT NOT NULL PRIMARY KEY,
    label       TEXT NOT NULL DEFAULT '',
    description TEXT NOT NULL DEFAULT '',
    color       TEXT NOT NULL DEFAULT '',
    position    TEXT NOT NULL DEFAULT ''
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS member_role (
    pubkey TEXT NOT NULL,
    role   TEXT NOT NULL,
    PRIMARY KEY (pubkey, role)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS member_role_role ON member_role (role);
CREATE TABLE IF NOT EXISTS invite (
    code       TEXT    NOT NULL PRIMARY KEY,
    uses_left  INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    created_at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS member_added AFTER INSERT ON member
    BEGIN UPDATE moderation_change SET counter = counter + 1; END;
CREATE TRIGGER IF NOT EXISTS member_removed AFTER DELETE ON member
    BEGIN UPDATE moderation_change SET counter = counter + 1; END;
CREATE TRIGGER IF NOT EXISTS member_role_added AFTER INSERT ON member_role
    BEGIN UPDATE moderation_change SET counter = counter + 1; END;
CREATE TRIGGER IF NOT EXISTS member_role_removed AFTER DELETE ON member_role
    BEGIN UPDATE moderation_change SET counter = counter + 1; END;
CREATE TRIGGER IF NOT EXISTS role_added AFTER INSERT ON role
    BEGIN UPDATE moderation_change SET counter = counter + 1; END;
CREATE TRIGGER IF NOT EXISTS role_changed AFTER UPDATE ON role
    BEGIN UPDATE moderation_change SET counter = counter + 1; END;
CREATE TRIGGER IF NOT EXISTS role_removed AFTER DELETE ON role
    BEGIN UPDATE moderation_change SET counter = counter + 1; END;
)";

// Each step brings one version to the next, so that a file of any earlier version goes through
// all of them.
bool upgrade_in_transaction(sqlite3 *db, const Shape &shape, std::string &error,
                            const std::function<void(int64_t, int64_t)> &progress) {
    if (!shape.address_column && !exec(db, "ALTER TABLE event ADD COLUMN d TEXT", error)) return false;
    if (!shape.text_column && !exec(db, "ALTER TABLE event ADD COLUMN json TEXT", error)) return false;
    // First of all the rest, since every step after reads the tag rows as this build does.
    if (!shape.keyed_tags && !exec(db, kKeyedTags, error)) return false;
    if (!exec(db, kFillAddresses, error) || !exec(db, kNewTablesAndIndexes, error) || !fill_deletions(db, error))
        return false;
    // The time index with the id beside it serves what the time index alone did.
    if (!exec(db, "CREATE INDEX IF NOT EXISTS event_created_id ON event (created_at, id); "
                  "DROP INDEX IF EXISTS event_created;", error))
        return false;
    // Requests to vanish stored before the table were kept as plain events, without knowing
    // whether they named this relay: they are not applied now either.
    if (!exec(db, kVanishedTable, error)) return false;
    if (!fill_texts(db, error)) return false;
    std::string version = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
    return exec(db, kModerationTables, error) &&
           exec(db, "CREATE VIRTUAL TABLE IF NOT EXISTS event_search USING fts5(words, tokenize = 'ascii')", error) &&
           fill_search_index(db, g_search.kinds, error, progress) && exec(db, kAuthorizationTable, error) &&
           exec(db, kMembershipTables, error) && exec(db, version.c_str(), error);
}

} // namespace

SchemaState schema_state(sqlite3 *db, std::string &error) {
    Shape shape;
    if (!read_shape(db, shape, error)) return SchemaState::Unknown;
    return state_of(shape, error);
}

bool fill_search_index(sqlite3 *db, const std::vector<int64_t> &kinds, std::string &error,
                       const std::function<void(int64_t done, int64_t total)> &progress) {
    if (!exec(db, "DELETE FROM event_search", error)) return false;
    if (kinds.empty()) {
        if (progress) progress(0, 0);
        return true;
    }
    // The kinds are integers of the configuration, written out rather than bound.
    std::string in = "(";
    for (size_t i = 0; i < kinds.size(); ++i) in += (i ? "," : "") + std::to_string(kinds[i]);
    in += ")";
    int64_t total = 0;
    if (!single_integer(db, ("SELECT COUNT(*) FROM event WHERE kind IN " + in).c_str(), total)) {
        error = sqlite3_errmsg(db);
        return false;
    }
    // The ids first, so that no statement steps over rows another one writes.
    std::vector<std::pair<int64_t, std::string>> rows;
    {
        sqlite3_stmt *raw = nullptr;
        if (sqlite3_prepare_v2(db, ("SELECT rowid, id FROM event WHERE kind IN " + in).c_str(), -1, &raw, nullptr) !=
            SQLITE_OK) {
            sqlite3_finalize(raw);
            error = sqlite3_errmsg(db);
            return false;
        }
        StmtPtr stmt(raw);
        int rc;
        while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
            const auto *id = reinterpret_cast<const char *>(sqlite3_column_text(raw, 1));
            rows.emplace_back(sqlite3_column_int64(raw, 0), id ? id : "");
        }
        if (rc != SQLITE_DONE) {
            error = sqlite3_errmsg(db);
            return false;
        }
    }
    StatementCache cache(db, 8);
    int64_t done = 0;
    for (const auto &[rowid, id] : rows) {
        EventRecord event;
        if (!load_event(cache, id, event) || !insert_search_row(cache, rowid, event, kinds)) {
            error = std::string("cannot index event ") + id + ": " + sqlite3_errmsg(db);
            return false;
        }
        if (++done % 10000 == 0 && progress) progress(done, total);
    }
    if (progress) progress(done, total);
    return true;
}

bool upgrade_schema(sqlite3 *db, std::string &error, const std::function<void(int64_t, int64_t)> &progress) {
    // Immediate: the shape read below stays true until the commit.
    if (!exec(db, "BEGIN IMMEDIATE", error)) return false;
    Shape shape;
    bool ok = read_shape(db, shape, error);
    if (ok) {
        switch (state_of(shape, error)) {
        case SchemaState::Current: return exec(db, "COMMIT", error);
        case SchemaState::NoTables:
            error = "the database has no event table (create it from db/schema.sql)";
            ok = false;
            break;
        case SchemaState::Unknown: ok = false; break;
        case SchemaState::NeedsUpgrade: ok = upgrade_in_transaction(db, shape, error, progress); break;
        }
    }
    if (ok && exec(db, "COMMIT", error)) return true;
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
}
