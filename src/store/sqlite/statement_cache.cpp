#include "store/sqlite/statement_cache.h"

#include <algorithm>

#include "base/log.h"

StatementCache::StatementCache(sqlite3 *db, size_t capacity) : db_(db), capacity_(std::max<size_t>(capacity, 1)) {}

sqlite3_stmt *StatementCache::get(std::string_view sql) {
    auto found = entries_.find(sql);
    if (found != entries_.end()) {
        found->second.last_use = ++clock_;
        sqlite3_stmt *stmt = found->second.statement.get();
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        return stmt;
    }
    if (!db_) {
        log_error("Failed to prepare statement: no database connection");
        return nullptr;
    }
    sqlite3_stmt *raw = nullptr;
    // Persistent: the statements live as long as the connection, so SQLite keeps them out of
    // its lookaside memory, which is meant for short-lived allocations.
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw,
                           nullptr) != SQLITE_OK ||
        !raw) {
        std::string message = "Failed to prepare statement: ";
        message += sqlite3_errmsg(db_);
        log_error(message.c_str());
        sqlite3_finalize(raw);
        return nullptr;
    }
    if (entries_.size() >= capacity_) {
        // A linear walk, only when a new statement is prepared: cheaper than the prepare itself.
        auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto &a, const auto &b) {
            return a.second.last_use < b.second.last_use;
        });
        entries_.erase(oldest);
    }
    Entry &entry = entries_[std::string(sql)];
    entry.statement.reset(raw);
    entry.last_use = ++clock_;
    return raw;
}

void StatementCache::clear() { entries_.clear(); }
