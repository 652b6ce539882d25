// Prepared statements of one connection, kept for reuse: preparing per use costs more than most
// statements' work. Each connection of the store has one cache, used by the one thread that owns
// the connection; this is the store's only owner of prepared statements.
#pragma once
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/handles.h"

class StatementCache {
public:
    /** A cache for db (borrowed; it must outlive the cache or see clear() first). Past capacity
     *  statements the least recently used is finalized, so a statement from get() stays valid
     *  while fewer than capacity other statements are got after it. */
    explicit StatementCache(sqlite3 *db = nullptr, size_t capacity = 256);
    StatementCache(const StatementCache &) = delete;
    StatementCache &operator=(const StatementCache &) = delete;

    sqlite3 *db() const { return db_; }
    /** The statement for sql (one statement), reset and with its bindings cleared; prepared on
     *  first use. Null when it does not prepare ("Failed to prepare statement: <sqlite message>"
     *  logged; tried again next time). */
    sqlite3_stmt *get(std::string_view sql);
    /** Finalizes every statement (before the connection closes). */
    void clear();
    /** How many statements are prepared now. */
    size_t size() const { return entries_.size(); }

private:
    struct Entry {
        StmtPtr statement;
        uint64_t last_use = 0;
    };
    // Lookups by string_view, without building a std::string per use.
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    sqlite3 *db_;
    size_t capacity_;
    uint64_t clock_ = 0;
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
};

// Resets a statement when the scope ends, so that it holds no read lock or bound pointers.
struct StatementReset {
    sqlite3_stmt *stmt;
    ~StatementReset() {
        if (stmt) {
            sqlite3_reset(stmt);
            sqlite3_clear_bindings(stmt);
        }
    }
};
