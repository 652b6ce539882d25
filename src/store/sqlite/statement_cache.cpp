#include "store/sqlite/statement_cache.h"

sqlite3_stmt *cached_statement(StatementCache &cache, sqlite3 *db, const std::string &sql) {
    if (!db) return nullptr;
    auto found = cache.statements.find(sql);
    if (found != cache.statements.end()) {
        sqlite3_reset(found->second.get());
        sqlite3_clear_bindings(found->second.get());
        return found->second.get();
    }
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return nullptr;
    }
    cache.statements.emplace(sql, StmtPtr(stmt));
    return stmt;
}
