// Prepared statements kept for reuse on the store's connection: preparing per use costs more than
// the statement's work.
#pragma once
#include <string>
#include <unordered_map>

#include "app/handles.h"

struct StatementCache {
    std::unordered_map<std::string, StmtPtr> statements;
};

/** The statement for sql on db, reset and with its bindings cleared; prepared on first use.
 *  Null when it does not prepare (then it is tried again next time). */
sqlite3_stmt *cached_statement(StatementCache &cache, sqlite3 *db, const std::string &sql);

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
