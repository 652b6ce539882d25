/*
 * Drives a throwaway PostgreSQL server through a helper script and counts the rows stored in one
 * of its databases. start() has the script bring up a server in a directory named after the
 * process id, create_database() has it add a database and passes on the URL it prints, and the
 * destructor has it stop the server. A caller can feed that URL to postgresql_toml() and later to
 * count_stored_postgresql().
 */
#include "ingest/pg_server.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "store/postgresql/pg_connection.h"

namespace {

// Runs the helper with arguments; its first line of output, or nullopt when it fails.
std::optional<std::string> helper(const std::string &arguments) {
    std::FILE *pipe = ::popen((std::string(PELLMIRE_PG_SERVER_SCRIPT) + " " + arguments).c_str(), "r");
    if (!pipe) return std::nullopt;
    char line[1024];
    std::string out;
    if (std::fgets(line, sizeof line, pipe)) out = line;
    // The rest of the output is drained, because closing the pipe early could kill the script with
    // SIGPIPE and turn a success into a failure.
    while (std::fgets(line, sizeof line, pipe)) {}
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return ::pclose(pipe) == 0 ? std::optional<std::string>(out) : std::nullopt;
}

} // namespace

std::unique_ptr<PgServer> PgServer::start(const std::string &base_dir, std::string &error) {
    std::string dir = base_dir + "/pellmire-bench-pg-" + std::to_string(::getpid());
    if (!helper("start " + dir)) {
        error = "cannot start a PostgreSQL server (is the postgresql package installed?)";
        // No PgServer exists yet whose destructor would clean up after a half-finished start.
        helper("stop " + dir);
        return nullptr;
    }
    return std::unique_ptr<PgServer>(new PgServer(dir));
}

PgServer::~PgServer() { helper("stop " + dir_); }

std::string PgServer::create_database() {
    std::string name = "bench_" + std::to_string(++databases_);
    return helper("createdb " + dir_ + " " + name + " " PELLMIRE_PG_SCHEMA_PATH).value_or("");
}

std::string postgresql_toml(const std::string &url) {
    return "[database]\nbackend = \"postgresql\"\nurl = \"" + url + "\"\n";
}

std::optional<StoredCounts> count_stored_postgresql(const std::string &url) {
    std::string error;
    PgConnPtr conn = pg_connect(url, error);
    if (!conn) return std::nullopt;
    PgResultPtr r = pg_run_one(conn.get(), PgStatement("SELECT (SELECT count(*) FROM event), (SELECT count(*) FROM tag)"), error);
    if (!r || !pg_ok(r.get())) return std::nullopt;
    StoredCounts counts;
    counts.events = std::atoll(PQgetvalue(r.get(), 0, 0));
    counts.tags = std::atoll(PQgetvalue(r.get(), 0, 1));
    return counts;
}
