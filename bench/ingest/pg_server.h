// A throwaway PostgreSQL server for the benchmarks, through tests/postgresql/server.sh: its own
// cluster in a temporary directory, reached by a Unix socket there, fsync on; stopped and removed
// when the owner goes.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "ingest/relay_process.h"

class PgServer {
public:
    /** Null with a reason in error when no server can be started (PostgreSQL not installed). */
    static std::unique_ptr<PgServer> start(const std::string &base_dir, std::string &error);
    ~PgServer();
    /** A fresh database holding db/schema-postgresql.sql; its URL, or "" on failure. */
    std::string create_database();

private:
    explicit PgServer(std::string dir) : dir_(std::move(dir)) {}
    std::string dir_;
    int databases_ = 0;
};

/** The [database] section of a relay on url. */
std::string postgresql_toml(const std::string &url);

/** Rows in the event and tag tables of the PostgreSQL database at url; nullopt when unreadable. */
std::optional<StoredCounts> count_stored_postgresql(const std::string &url);
