// A fresh SQLite database for the in-process benchmarks, made from the schema file as an
// operator makes one (sqlite3 db < db/schema.sql).
#pragma once
#include <fstream>
#include <sstream>
#include <string>

#include <sqlite3.h>

/** Creates the database at path from the SQL in schema_path. False when either cannot be used;
 *  the file may then be left half made. Any thread. */
inline bool create_database_from_schema(const std::string &path, const char *schema_path) {
    std::ifstream in(schema_path);
    std::stringstream schema;
    schema << in.rdbuf();
    sqlite3 *db = nullptr;
    const bool made = in && sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                      sqlite3_exec(db, schema.str().c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return made;
}
