#include "store/sqlite/rows.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include <cJSON.h>

#include "base/log.h"
#include "nostr/search.h"

namespace {

constexpr std::string_view kInsertEvent =
    "INSERT INTO event (id, pubkey, created_at, kind, content, sig, d, json) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
// Tag rows go in statements of up to this many rows: a statement's own work (its cursors on the
// table and the index, its start and end) costs about as much as a row's insert.
constexpr size_t kTagRowsPerStatement = 8;
constexpr std::string_view kInsertExpiration = "INSERT OR REPLACE INTO expiration (id, expires_at) VALUES (?, ?)";
constexpr std::string_view kInsertDeletion =
    "INSERT OR IGNORE INTO deletion (target, pubkey, created_at, id) VALUES (?, ?, ?, ?)";
constexpr std::string_view kSelectEvent =
    "SELECT id, pubkey, created_at, kind, content, sig, key FROM event WHERE id = ?";
constexpr std::string_view kSelectTags = "SELECT name, value, parameters FROM tag WHERE key >= ? AND key < ? ORDER BY key";
constexpr std::string_view kInsertSearch = "INSERT INTO event_search (rowid, words) VALUES (?, ?)";
constexpr std::string_view kReplaceSearch = "INSERT OR REPLACE INTO event_search (rowid, words) VALUES (?, ?)";

// SQLITE_STATIC makes SQLite keep the pointer without copying, so the text must stay alive and
// unchanged until the statement has been stepped. An empty string binds as '', but a view whose
// data() is null binds NULL.
void bind_text(sqlite3_stmt *stmt, int index, std::string_view text) {
    sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

std::string column_string(sqlite3_stmt *stmt, int column) {
    // sqlite3_column_text is called before sqlite3_column_bytes, so that the length is that of the
    // UTF-8 text just fetched. The length is needed because the text may hold NUL bytes.
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, column));
    return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, column))) : std::string();
}

// Fits only statements that give no rows: SQLITE_ROW counts as a failure here, just as an error
// code does.
bool step_done(sqlite3_stmt *stmt) { return sqlite3_step(stmt) == SQLITE_DONE; }

// The elements of a tag from the third on, in the text cJSON_Print gives an array of strings
// (rows written before the store took records were made that way, and must read back alike):
// `["a", "b"]`, escaping as cJSON escapes. Written by hand because a string holding "\u0000"
// would end a cJSON string early, and the event would no longer verify.
std::string parameters_text(const std::vector<std::string> &tag) {
    std::string out = "[";
    // Starts at index 2, since name and value have columns of their own: ["e", "x", "y", "z"]
    // gives `["y", "z"]`.
    for (size_t i = 2; i < tag.size(); i++) {
        if (i > 2) out += ", ";
        append_json_string(out, tag[i]);
    }
    out += ']';
    return out;
}

// Encodes a code point in one to four bytes: 0xe9 takes the second branch and gives 0xc3 0xa9.
// Surrogates are not refused here; parse_parameters joins or rejects them before it calls. Code 0
// becomes a real NUL byte, which std::string can hold.
void append_utf8(std::string &out, uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xc0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xe0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
}

std::optional<uint32_t> hex4(std::string_view text, size_t at) {
    if (at + 4 > text.size()) return std::nullopt;
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + 4, value, 16);
    // from_chars stops without an error at the first character that is no hex digit, so "12g4"
    // would pass as 0x12 if the end were not compared too.
    if (ec != std::errc() || end != text.data() + at + 4) return std::nullopt;
    return value;
}

// Reads a JSON array of strings as parameters_text writes it, appending the strings to tag.
// False for anything else (tag then holds part of it).
bool parse_parameters(std::string_view text, std::vector<std::string> &tag) {
    size_t at = 0;
    auto skip_space = [&] {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) at++;
    };
    skip_space();
    if (at >= text.size() || text[at++] != '[') return false;
    skip_space();
    // Accepts the bracket only when nothing but white space follows it, so `["a"] x` is refused.
    auto closes = [&] {
        if (at >= text.size() || text[at] != ']') return false;
        at++;
        skip_space();
        return at == text.size();
    };
    // The empty array is taken here because the loop demands a string first. For the same reason a
    // trailing comma, as in `["a",]`, is refused.
    if (at < text.size() && text[at] == ']') return closes();
    for (;;) {
        if (at >= text.size() || text[at++] != '"') return false;
        std::string value;
        for (;;) {
            if (at >= text.size()) return false;
            char c = text[at++];
            if (c == '"') break;
            // Bytes other than a quote or a backslash are taken as they stand, so UTF-8 sequences
            // pass through unchanged.
            if (c != '\\') {
                value += c;
                continue;
            }
            if (at >= text.size()) return false;
            switch (char e = text[at++]) {
            case '"': case '\\': case '/': value += e; break;
            case 'b': value += '\b'; break;
            case 'f': value += '\f'; break;
            case 'n': value += '\n'; break;
            case 'r': value += '\r'; break;
            case 't': value += '\t'; break;
            case 'u': {
                std::optional<uint32_t> code = hex4(text, at);
                if (!code) return false;
                at += 4;
                // A high surrogate means something only with a low one right after it: d83d and
                // de00 give 0x10000 + (0x3d << 10) + 0x200 = 0x1f600. Either half alone is
                // refused, since it has no valid UTF-8 form.
                if (*code >= 0xd800 && *code < 0xdc00) {
                    std::optional<uint32_t> low;
                    if (at + 1 < text.size() && text[at] == '\\' && text[at + 1] == 'u') low = hex4(text, at + 2);
                    if (!low || *low < 0xdc00 || *low >= 0xe000) return false;
                    // Steps over the second escape (backslash, u, four digits), which hex4 read
                    // without moving at.
                    at += 6;
                    *code = 0x10000 + ((*code - 0xd800) << 10) + (*low - 0xdc00);
                } else if (*code >= 0xdc00 && *code < 0xe000) {
                    return false;
                }
                append_utf8(value, *code);
                break;
            }
            default: return false;
            }
        }
        // Strings are handed over one by one, so a failure further on leaves the earlier ones in
        // tag; load_event cuts them off again.
        tag.push_back(std::move(value));
        skip_space();
        if (at < text.size() && text[at] == ']') return closes();
        if (at >= text.size() || text[at++] != ',') return false;
        skip_space();
    }
}

// Rows written from JSON events before the store took records may hold other values; each comes
// back as its compact JSON text, so that nothing of the row is lost.
void parse_parameters_loosely(const std::string &text, std::vector<std::string> &tag) {
    JsonPtr parsed(cJSON_Parse(text.c_str()));
    // Text that cJSON cannot parse gives null, which is no array either: nothing is added and the
    // tag keeps just its name and value.
    if (!cJSON_IsArray(parsed.get())) return;
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, parsed.get()) {
        // A string goes in as its bare characters, other values as JSON text: `["a", 5, null]`
        // adds a, 5 and null.
        if (cJSON_IsString(item)) {
            tag.emplace_back(item->valuestring);
        } else if (JsonTextPtr printed{cJSON_PrintUnformatted(item)}) {
            tag.emplace_back(printed.get());
        }
    }
}


// sqlite3_errmsg describes the connection's latest failure, so this has to run before other
// statements are used on it.
void log_insert_failure(sqlite3 *db) {
    std::string message = "Failed to insert event: ";
    message += db ? sqlite3_errmsg(db) : "no database connection";
    log_error(message.c_str());
}

// The statement that writes n tag rows at once, n from 1 to kTagRowsPerStatement. OR REPLACE, so
// that it cannot stop part-way on a conflict: a statement of many rows that could would keep a
// journal of its own, copying every page it changes first. A row in the way is one left behind
// under the key by an event deleted some other way than delete_event_rows; it goes.
std::string_view insert_tags_sql(size_t n) {
    static const std::array<std::string, kTagRowsPerStatement + 1> texts = [] {
        std::array<std::string, kTagRowsPerStatement + 1> out;
        for (size_t rows = 1; rows <= kTagRowsPerStatement; rows++) {
            out[rows] = "INSERT OR REPLACE INTO tag (key, name, value, parameters) VALUES (?, ?, ?, ?)";
            for (size_t i = 1; i < rows; i++) out[rows] += ", (?, ?, ?, ?)";
        }
        return out;
    }();
    return texts[n];
}

bool insert_tag_rows(StatementCache &cache, const EventRecord &event, int64_t event_key) {
    if (static_cast<int64_t>(event.tags.size()) >= kMaxTagsPerEvent) return false;
    int64_t key = event_key << kTagPositionBits;
    std::array<std::string, kTagRowsPerStatement> parameters;
    for (size_t first = 0; first < event.tags.size(); first += kTagRowsPerStatement) {
        const size_t n = std::min(kTagRowsPerStatement, event.tags.size() - first);
        sqlite3_stmt *stmt = cache.get(insert_tags_sql(n));
        if (!stmt) return false;
        StatementReset reset{stmt};
        for (size_t i = 0; i < n; i++) {
            const std::vector<std::string> &tag = event.tags[first + i];
            const int at = static_cast<int>(4 * i);
            sqlite3_bind_int64(stmt, at + 1, key++);
            // Tags of fewer than two elements (NIP-70's ["-"], an empty one) are kept with NULL
            // columns: the id covers every tag, so each must come back exactly.
            if (!tag.empty()) bind_text(stmt, at + 2, tag[0]);
            if (tag.size() >= 2) bind_text(stmt, at + 3, tag[1]);
            if (tag.size() >= 3) {
                parameters[i] = parameters_text(tag);
                bind_text(stmt, at + 4, parameters[i]);
            }
        }
        if (!step_done(stmt)) return false;
    }
    return true;
}

} // namespace

InsertResult insert_event_rows(StatementCache &cache, const EventRecord &event, SearchRow search, int64_t *rowid_out) {
    sqlite3_stmt *stmt = cache.get(kInsertEvent);
    if (!stmt) {
        log_insert_failure(cache.db());
        return InsertResult::Failed;
    }
    int rc;
    {
        StatementReset reset{stmt};
        bind_text(stmt, 1, event.id);
        bind_text(stmt, 2, event.pubkey);
        sqlite3_bind_int64(stmt, 3, event.created_at);
        sqlite3_bind_int64(stmt, 4, event.kind);
        bind_text(stmt, 5, event.content);
        bind_text(stmt, 6, event.sig);
        if (event.kind_class == KindClass::Addressable) bind_text(stmt, 7, event.d_value);
        // Written once, so that answers send it as it is rather than rebuild it from the rows.
        std::string scratch;
        bind_text(stmt, 8, event_text(event, scratch));
        rc = sqlite3_step(stmt);
        if (rc != SQLITE_DONE) rc = sqlite3_extended_errcode(cache.db());
    }
    const int64_t rowid = sqlite3_last_insert_rowid(cache.db());
    if (rc == SQLITE_CONSTRAINT_PRIMARYKEY || rc == SQLITE_CONSTRAINT_UNIQUE) {
        log_warning("Event already exists in database");
        return InsertResult::Exists;
    }
    bool ok = rc == SQLITE_DONE && insert_tag_rows(cache, event, rowid) &&
              (search == SearchRow::Later || insert_search_row(cache, rowid, event, g_search.kinds));
    if (ok && event.expiration) {
        ok = false;
        if (sqlite3_stmt *expiration = cache.get(kInsertExpiration)) {
            StatementReset reset{expiration};
            bind_text(expiration, 1, event.id);
            sqlite3_bind_int64(expiration, 2, *event.expiration);
            ok = step_done(expiration);
        }
    }
    if (ok && event.kind == 5) ok = insert_deletion_rows(cache, event);
    if (!ok) {
        log_insert_failure(cache.db());
        return InsertResult::Failed;
    }
    log_success("Event stored in database");
    if (rowid_out) *rowid_out = rowid;
    return InsertResult::Inserted;
}

bool load_event(StatementCache &cache, std::string_view id, EventRecord &out) {
    sqlite3_stmt *stmt = cache.get(kSelectEvent);
    if (!stmt) return false;
    int64_t key = 0;
    {
        StatementReset reset{stmt};
        bind_text(stmt, 1, id);
        if (sqlite3_step(stmt) != SQLITE_ROW) return false;
        out = EventRecord{};
        out.id = column_string(stmt, 0);
        out.pubkey = column_string(stmt, 1);
        out.created_at = sqlite3_column_int64(stmt, 2);
        out.kind = sqlite3_column_int64(stmt, 3);
        out.content = column_string(stmt, 4);
        out.sig = column_string(stmt, 5);
        key = sqlite3_column_int64(stmt, 6);
    }
    sqlite3_stmt *tags = cache.get(kSelectTags);
    if (!tags) return false;
    StatementReset reset{tags};
    sqlite3_bind_int64(tags, 1, key << kTagPositionBits);
    sqlite3_bind_int64(tags, 2, (key + 1) << kTagPositionBits);
    int rc;
    while ((rc = sqlite3_step(tags)) == SQLITE_ROW) {
        std::vector<std::string> &tag = out.tags.emplace_back();
        if (sqlite3_column_type(tags, 0) != SQLITE_NULL) tag.push_back(column_string(tags, 0));
        if (sqlite3_column_type(tags, 1) != SQLITE_NULL) tag.push_back(column_string(tags, 1));
        if (sqlite3_column_type(tags, 2) != SQLITE_NULL) {
            std::string parameters = column_string(tags, 2);
            const size_t known = tag.size();
            if (!parameters.empty() && !parse_parameters(parameters, tag)) {
                tag.resize(known);
                parse_parameters_loosely(parameters, tag);
            }
        }
    }
    if (rc != SQLITE_DONE) return false;
    fill_event_facts(out);
    return true;
}

bool insert_search_row(StatementCache &cache, int64_t rowid, const EventRecord &event, const std::vector<int64_t> &kinds) {
    // Words made ahead were made under the relay's searchable kinds, and serve only those.
    std::optional<std::string> made;
    std::string_view document;
    if (event.words_made && kinds == g_search.kinds) {
        document = event.words;
    } else if ((made = search_document(event, kinds))) {
        document = *made;
    }
    if (document.empty()) return true;
    // A plain insert first: OR REPLACE has the search table look for a row to delete, reading its
    // words back to take them out of the index, about a quarter of the insert's cost. A row can
    // be there only if something other than delete_event_rows deleted its event: the key is then
    // taken again, and the stale row replaced.
    for (std::string_view sql : {kInsertSearch, kReplaceSearch}) {
        sqlite3_stmt *stmt = cache.get(sql);
        if (!stmt) return false;
        StatementReset reset{stmt};
        sqlite3_bind_int64(stmt, 1, rowid);
        bind_text(stmt, 2, document);
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) return true;
        if ((sqlite3_extended_errcode(cache.db()) & 0xff) != SQLITE_CONSTRAINT) return false;
    }
    return false;
}

bool insert_search_rows(StatementCache &cache, std::span<const InsertedRow> rows, const std::vector<int64_t> &kinds) {
    // A select joined to the insert would make a statement of many writes, which opens a
    // savepoint, and with it a flush of the search table's pending words per statement.
    for (const InsertedRow &row : rows) {
        if (row.maybe_deleted) {
            sqlite3_stmt *stmt = cache.get("SELECT 1 FROM event WHERE rowid = ? AND id = ?");
            if (!stmt) return false;
            StatementReset reset{stmt};
            sqlite3_bind_int64(stmt, 1, row.rowid);
            bind_text(stmt, 2, row.event->id);
            const int rc = sqlite3_step(stmt);
            if (rc == SQLITE_DONE) continue;
            if (rc != SQLITE_ROW) return false;
        }
        if (!insert_search_row(cache, row.rowid, *row.event, kinds)) return false;
    }
    return true;
}

bool load_event_text(StatementCache &cache, int64_t rowid, std::string &out) {
    sqlite3_stmt *stmt = cache.get("SELECT json FROM event WHERE rowid = ?");
    if (!stmt) return false;
    StatementReset reset{stmt};
    sqlite3_bind_int64(stmt, 1, rowid);
    // out keeps its old value when no row is found.
    if (sqlite3_step(stmt) != SQLITE_ROW) return false;
    out = column_string(stmt, 0);
    return true;
}

bool delete_event_rows(StatementCache &cache, std::string_view id) {
    const auto by_id = [&](std::string_view sql) {
        sqlite3_stmt *stmt = cache.get(sql);
        if (!stmt) return false;
        StatementReset reset{stmt};
        bind_text(stmt, 1, id);
        return step_done(stmt);
    };
    // Rows keyed by the id go even without the event's: a purge that found an expiration row left
    // behind must not find it again.
    const auto by_id_rows = [&] {
        return by_id("DELETE FROM expiration WHERE id = ?") && by_id("DELETE FROM deletion WHERE id = ?");
    };
    int64_t key;
    {
        sqlite3_stmt *stmt = cache.get("SELECT key FROM event WHERE id = ?");
        if (!stmt) return false;
        StatementReset reset{stmt};
        bind_text(stmt, 1, id);
        const int rc = sqlite3_step(stmt);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return false;
        if (rc == SQLITE_DONE) return by_id_rows();
        key = sqlite3_column_int64(stmt, 0);
    }
    // The words are looked for before they are deleted: a delete writes the search table even
    // when it finds nothing, and from then on every savepoint of the transaction makes the table
    // flush what it holds (see SearchRow).
    int has_words;
    {
        sqlite3_stmt *stmt = cache.get("SELECT 1 FROM event_search WHERE rowid = ?");
        if (!stmt) return false;
        StatementReset reset{stmt};
        sqlite3_bind_int64(stmt, 1, key);
        has_words = sqlite3_step(stmt);
        if (has_words != SQLITE_ROW && has_words != SQLITE_DONE) return false;
    }
    const auto by_key = [&](std::string_view sql, bool range) {
        sqlite3_stmt *stmt = cache.get(sql);
        if (!stmt) return false;
        StatementReset reset{stmt};
        sqlite3_bind_int64(stmt, 1, range ? key << kTagPositionBits : key);
        if (range) sqlite3_bind_int64(stmt, 2, (key + 1) << kTagPositionBits);
        return step_done(stmt);
    };
    return (has_words != SQLITE_ROW || by_key("DELETE FROM event_search WHERE rowid = ?", false)) &&
           by_key("DELETE FROM tag WHERE key >= ? AND key < ?", true) && by_id_rows() &&
           by_key("DELETE FROM event WHERE key = ?", false);
}

bool insert_deletion_rows(StatementCache &cache, const EventRecord &request) {
    DeletionTargets targets = deletion_targets(request);
    if (targets.ids.empty() && targets.addresses.empty()) return true;
    sqlite3_stmt *stmt = cache.get(kInsertDeletion);
    if (!stmt) return false;
    // Ids and addresses share the target column, so one statement serves both; the guard resets it
    // after each target, also when the step fails.
    auto insert = [&](std::string_view target) {
        StatementReset reset{stmt};
        bind_text(stmt, 1, target);
        bind_text(stmt, 2, request.pubkey);
        sqlite3_bind_int64(stmt, 3, request.created_at);
        bind_text(stmt, 4, request.id);
        return step_done(stmt);
    };
    for (const std::string &id : targets.ids)
        if (!insert(id)) return false;
    for (const DeletionTargets::Address &address : targets.addresses)
        if (!insert(address.text)) return false;
    return true;
}
