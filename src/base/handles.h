// Owning pointers for the C handles the relay uses, so that release happens on every path.
#pragma once
#include <memory>

#include <cJSON.h>
#include <sqlite3.h>

struct JsonDeleter {
    void operator()(cJSON *p) const noexcept { cJSON_Delete(p); }
};
struct JsonTextDeleter {
    void operator()(char *p) const noexcept { cJSON_free(p); }
};
struct StmtDeleter {
    void operator()(sqlite3_stmt *p) const noexcept { sqlite3_finalize(p); }
};
struct SqliteTextDeleter {
    void operator()(char *p) const noexcept { sqlite3_free(p); }
};

using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;
using JsonTextPtr = std::unique_ptr<char, JsonTextDeleter>;
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtDeleter>;
using SqliteTextPtr = std::unique_ptr<char, SqliteTextDeleter>;
