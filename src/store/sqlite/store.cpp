#include "store/sqlite/store.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "store/sqlite/checkpointer.h"
#include "store/sqlite/event_rules.h"
#include "app/handles.h"
#include "app/log.h"
#include "store/sqlite/log_write_vfs.h"
#include "store/sqlite/query.h"

sqlite3 *g_db = nullptr;
sqlite3 *g_read_db = nullptr;
const char *g_database_path = "db/pellmire.db";

namespace {

// Statements are prepared once and reused: preparing per row costs more than the insert itself.
struct Statements {
    StmtPtr insert_event, insert_tag, select_event, select_tags;
    StmtPtr savepoint, rollback_to, release; // one of each per event: parsed once, not per use
};
Statements g_stmts;
bool g_batch = false;
// The reading connection's own: a statement belongs to the connection that prepared it.
struct ReadStatements {
    StmtPtr select_event, select_tags;
};
ReadStatements g_read_stmts;

sqlite3_stmt *prepared(StmtPtr &slot, const char *sql, sqlite3 *db = g_db) {
    if (slot) {
        sqlite3_reset(slot.get());
        sqlite3_clear_bindings(slot.get());
        return slot.get();
    }
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return nullptr;
    }
    slot.reset(stmt);
    return stmt;
}

// Leaves the statement reset so that it holds no read lock or bound pointers between uses.
struct ResetOnExit {
    sqlite3_stmt *stmt;
    ~ResetOnExit() {
        if (stmt) {
            sqlite3_reset(stmt);
            sqlite3_clear_bindings(stmt);
        }
    }
};

bool exec(const char *sql) { return sqlite3_exec(g_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Numbers outside the target range would be undefined behaviour to cast; clamp them instead.
template <typename T> T truncate_number(double v) {
    if (std::isnan(v)) return 0;
    v = std::trunc(v);
    if (v <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(v);
}

void bind_text_or_null(sqlite3_stmt *stmt, int index, const cJSON *item) {
    if (cJSON_IsString(item))
        sqlite3_bind_text(stmt, index, item->valuestring, -1, SQLITE_STATIC);
    else
        sqlite3_bind_null(stmt, index);
}

// created_at and kind alike: a kind of 2^31 or more is signed like any other and must come back
// as it was, so neither is narrowed to 32 bits.
void bind_number(sqlite3_stmt *stmt, int index, const cJSON *item) {
    if (!cJSON_IsNumber(item)) {
        sqlite3_bind_null(stmt, index);
        return;
    }
    sqlite3_bind_int64(stmt, index, truncate_number<int64_t>(item->valuedouble));
}

void write_tag_rows(const cJSON *id, const cJSON *tags) {
    if (!cJSON_IsArray(tags)) return;
    const cJSON *tag = nullptr;
    cJSON_ArrayForEach(tag, tags) {
        if (!cJSON_IsArray(tag)) continue;
        const cJSON *name = cJSON_GetArrayItem(tag, 0);
        const cJSON *value = name ? name->next : nullptr;
        // Tags of fewer than two strings (NIP-70's ["-"], say) are kept with NULL columns: the
        // id covers every tag, so dropping one would serve an event that no longer verifies.
        if ((name && !cJSON_IsString(name)) || (value && !cJSON_IsString(value))) continue;

        JsonTextPtr parameters;
        if (value && value->next) {
            JsonPtr rest(cJSON_CreateArray());
            if (!rest) continue;
            for (const cJSON *p = value->next; p; p = p->next) cJSON_AddItemToArray(rest.get(), cJSON_Duplicate(p, 1));
            parameters.reset(cJSON_Print(rest.get()));
        }
        sqlite3_stmt *stmt =
            prepared(g_stmts.insert_tag, "INSERT INTO tag (id, name, value, parameters) VALUES (?, ?, ?, ?)");
        if (!stmt) continue;
        ResetOnExit reset{stmt};
        sqlite3_bind_text(stmt, 1, id->valuestring, -1, SQLITE_STATIC);
        if (name)
            sqlite3_bind_text(stmt, 2, name->valuestring, -1, SQLITE_STATIC);
        else
            sqlite3_bind_null(stmt, 2);
        if (value)
            sqlite3_bind_text(stmt, 3, value->valuestring, -1, SQLITE_STATIC);
        else
            sqlite3_bind_null(stmt, 3);
        if (parameters)
            sqlite3_bind_text(stmt, 4, parameters.get(), -1, SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(stmt, 4);
        // A tag row that fails is skipped; the event still counts as stored.
        (void)sqlite3_step(stmt);
    }
}

// Every event adds entries at scattered places in seven indexes. With the default 2 MiB cache
// most of those pages are read back from the file each time; 64 MiB holds the hot ones. And
// reads go through a memory map: queries read far more pages than writes touch, and pread per
// page was their main cost.
void tune_reads(sqlite3 *db) {
    sqlite3_exec(db, "PRAGMA cache_size=-65536", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA mmap_size=1073741824", nullptr, nullptr, nullptr);
}

} // namespace

int init_database() {
    // Through the layer that gathers each commit's log writes into one.
    if (sqlite3_open_v2(g_database_path, &g_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, log_write_vfs_name()) != SQLITE_OK) {
        sqlite3_close(g_db);
        g_db = nullptr;
        log_error("Cannot open database");
        return -1;
    }
    sqlite3_extended_result_codes(g_db, 1);
    // Once store_event has returned, the event must survive a power cut.
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    // Each event is stored inside its own savepoint, whose undo copies of the pages it touches
    // would otherwise spill to a temporary file once they pass 64 KiB: some twenty extra writes
    // per event. In memory they are dropped when the savepoint is released.
    exec("PRAGMA temp_store=MEMORY");
    sqlite3_wal_autocheckpoint(g_db, kCheckpointPages);
    tune_reads(g_db);
    log_success("Database connection established");
    return 0;
}

void close_database() {
    close_read_connection();
    if (!g_db) return;
    if (g_batch) store_batch_commit();
    g_stmts = Statements{};
    close_rule_statements();
    close_query_statements(g_db);
    sqlite3_close(g_db);
    g_db = nullptr;
    log_info("Database connection closed");
}

int store_batch_begin() {
    if (!g_db) return -1;
    if (g_batch) return 0;
    if (!exec("BEGIN")) return -1;
    g_batch = true;
    return 0;
}

bool store_batch_open() { return g_batch; }

ReadTransaction::ReadTransaction(sqlite3 *on) : db(on) {
    open = db && !(db == g_db && g_batch) && sqlite3_get_autocommit(db) &&
           sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
}

void ReadTransaction::end() {
    if (open) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    open = false;
}

int open_read_connection() {
    if (g_read_db) return 0;
    if (sqlite3_open_v2(g_database_path, &g_read_db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(g_read_db);
        g_read_db = nullptr;
        return -1;
    }
    tune_reads(g_read_db);
    sqlite3_exec(g_read_db, "PRAGMA query_only=1", nullptr, nullptr, nullptr);
    return 0;
}

void close_read_connection() {
    if (!g_read_db) return;
    g_read_stmts = ReadStatements{};
    close_query_statements(g_read_db);
    sqlite3_close(g_read_db);
    g_read_db = nullptr;
}

sqlite3 *query_db() { return g_read_db ? g_read_db : g_db; }

namespace {
bool run_once(StmtPtr &slot, const char *sql) {
    sqlite3_stmt *stmt = prepared(slot, sql);
    if (!stmt) return false;
    ResetOnExit reset{stmt};
    return sqlite3_step(stmt) == SQLITE_DONE;
}
} // namespace

int store_savepoint_begin() { return g_batch && run_once(g_stmts.savepoint, "SAVEPOINT event_changes") ? 0 : -1; }

void store_savepoint_end(bool keep) {
    if (!keep) run_once(g_stmts.rollback_to, "ROLLBACK TO event_changes");
    run_once(g_stmts.release, "RELEASE event_changes");
}

int store_batch_commit() {
    if (!g_batch) return 0;
    g_batch = false;
    // An error such as a full disk may already have rolled the transaction back; then COMMIT
    // fails too, and every event of the batch is lost rather than silently half-kept.
    if (sqlite3_get_autocommit(g_db) || !exec("COMMIT")) {
        if (!sqlite3_get_autocommit(g_db)) exec("ROLLBACK");
        return -1;
    }
    return 0;
}

int store_event(cJSON *event) {
    bool stored_new = false;
    return store_event_checked(event, &stored_new);
}

int store_event_checked(cJSON *event, bool *stored_new) {
    *stored_new = false;
    if (!g_db || !event) return -1;
    const cJSON *id = cJSON_GetObjectItem(event, "id");
    const cJSON *pubkey = cJSON_GetObjectItem(event, "pubkey");
    const cJSON *created_at = cJSON_GetObjectItem(event, "created_at");
    const cJSON *kind = cJSON_GetObjectItem(event, "kind");
    const cJSON *content = cJSON_GetObjectItem(event, "content");
    const cJSON *sig = cJSON_GetObjectItem(event, "sig");
    const cJSON *tags = cJSON_GetObjectItem(event, "tags");
    if (!id || !pubkey || !created_at || !kind || !content || !sig) {
        log_error("Invalid event - missing required fields");
        return -1;
    }
    sqlite3_stmt *stmt = prepared(g_stmts.insert_event,
                                  "INSERT INTO event (id, pubkey, created_at, kind, content, sig) VALUES (?, ?, ?, ?, ?, ?)");
    if (!stmt) {
        log_error("Failed to prepare event insert statement");
        return -1;
    }
    // Outside a batch the event and its tags still commit together, so a crash never
    // leaves an event without its tags.
    bool own_transaction = !g_batch;
    if (own_transaction && !exec("BEGIN")) {
        char message[256];
        std::snprintf(message, sizeof message, "Failed to insert event: %s", sqlite3_errmsg(g_db));
        log_error(message);
        return -1;
    }
    int rc;
    {
        ResetOnExit reset{stmt};
        bind_text_or_null(stmt, 1, id);
        bind_text_or_null(stmt, 2, pubkey);
        bind_number(stmt, 3, created_at);
        bind_number(stmt, 4, kind);
        bind_text_or_null(stmt, 5, content);
        bind_text_or_null(stmt, 6, sig);
        rc = sqlite3_step(stmt);
    }
    if (rc == SQLITE_DONE) {
        write_tag_rows(id, tags);
        if (own_transaction && !exec("COMMIT")) {
            char message[256];
            std::snprintf(message, sizeof message, "Failed to insert event: %s", sqlite3_errmsg(g_db));
            exec("ROLLBACK");
            log_error(message);
            return -1;
        }
        log_success("Event stored in database");
        *stored_new = true;
        return 0;
    }
    if (rc == SQLITE_CONSTRAINT_PRIMARYKEY || rc == SQLITE_CONSTRAINT_UNIQUE) {
        if (own_transaction) exec("ROLLBACK");
        log_warning("Event already exists in database");
        return 0;
    }
    char message[256];
    std::snprintf(message, sizeof message, "Failed to insert event: %s", sqlite3_errmsg(g_db));
    if (own_transaction && !sqlite3_get_autocommit(g_db)) exec("ROLLBACK");
    log_error(message);
    return -1;
}

cJSON *retrieve_event(const char *event_id) { return retrieve_event_from(g_db, event_id); }

cJSON *retrieve_event_from(sqlite3 *db, const char *event_id) {
    if (!db || !event_id) return nullptr;
    bool reader = db == g_read_db;
    StmtPtr &event_slot = reader ? g_read_stmts.select_event : g_stmts.select_event;
    StmtPtr &tags_slot = reader ? g_read_stmts.select_tags : g_stmts.select_tags;
    sqlite3_stmt *stmt =
        prepared(event_slot, "SELECT id, pubkey, created_at, kind, content, sig FROM event WHERE id = ?", db);
    if (!stmt) return nullptr;
    ResetOnExit reset{stmt};
    sqlite3_bind_text(stmt, 1, event_id, -1, SQLITE_STATIC);
    if (sqlite3_step(stmt) != SQLITE_ROW) return nullptr;

    JsonPtr event(cJSON_CreateObject());
    if (!event) return nullptr;
    auto add_text = [&](const char *name, int column) {
        const unsigned char *text = sqlite3_column_text(stmt, column);
        if (text) cJSON_AddStringToObject(event.get(), name, reinterpret_cast<const char *>(text));
    };
    add_text("id", 0);
    add_text("pubkey", 1);
    cJSON_AddNumberToObject(event.get(), "created_at", static_cast<double>(sqlite3_column_int64(stmt, 2)));
    cJSON_AddNumberToObject(event.get(), "kind", static_cast<double>(sqlite3_column_int64(stmt, 3)));
    add_text("content", 4);
    add_text("sig", 5);

    cJSON *tags = cJSON_CreateArray();
    if (!tags) return nullptr;
    if (sqlite3_stmt *tag_stmt = prepared(tags_slot, "SELECT name, value, parameters FROM tag WHERE id = ? ORDER BY rowid", db)) {
        ResetOnExit tag_reset{tag_stmt};
        sqlite3_bind_text(tag_stmt, 1, event_id, -1, SQLITE_STATIC);
        while (sqlite3_step(tag_stmt) == SQLITE_ROW) {
            cJSON *tag = cJSON_CreateArray();
            if (!tag) break;
            for (int column = 0; column < 2; column++)
                if (const unsigned char *text = sqlite3_column_text(tag_stmt, column))
                    cJSON_AddItemToArray(tag, cJSON_CreateString(reinterpret_cast<const char *>(text)));
            const unsigned char *parameters = sqlite3_column_text(tag_stmt, 2);
            if (parameters && *parameters) {
                JsonPtr parsed(cJSON_Parse(reinterpret_cast<const char *>(parameters)));
                if (cJSON_IsArray(parsed.get())) {
                    const cJSON *p = nullptr;
                    cJSON_ArrayForEach(p, parsed.get()) cJSON_AddItemToArray(tag, cJSON_Duplicate(p, 1));
                }
            }
            cJSON_AddItemToArray(tags, tag);
        }
    }
    cJSON_AddItemToObject(event.get(), "tags", tags);
    return event.release();
}
