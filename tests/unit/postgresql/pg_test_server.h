// The PostgreSQL server the store tests run against: the one ctest's fixture started
// (PELLMIRE_TEST_PG_DIR), else one this process starts through tests/postgresql/server.sh and
// stops at exit. Each test takes a fresh database of its own.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace pgtest {

inline const std::string kScript = std::string(TEST_DATA_DIR) + "/postgresql/server.sh";

// Runs the helper; returns its standard output's first line and its exit status.
inline int run(const std::string &arguments, std::string &out) {
    std::FILE *pipe = ::popen((kScript + " " + arguments + " 2>/dev/null").c_str(), "r");
    if (!pipe) return -1;
    char line[1024];
    out.clear();
    if (std::fgets(line, sizeof line, pipe)) out = line;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    char rest[1024];
    while (std::fgets(rest, sizeof rest, pipe)) {}
    int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Server {
    std::string dir;
    bool owned = false;
    std::string skip_reason; // not empty: no server can be had here
    ~Server() {
        std::string ignored;
        if (owned) run("stop " + dir, ignored);
    }
};

inline Server &server() {
    static Server s = [] {
        Server made;
        const char *shared = std::getenv("PELLMIRE_TEST_PG_DIR");
        if (shared && std::filesystem::exists(std::string(shared) + "/.s.PGSQL.5432")) {
            made.dir = shared;
            return made;
        }
        std::string out;
        if (run("probe", out) == 77) {
            made.skip_reason = "PostgreSQL is not installed: skipping";
            return made;
        }
        made.dir = (std::filesystem::temp_directory_path() / ("pellmire-pg-unit-" + std::to_string(::getpid()))).string();
        if (run("start " + made.dir, out) != 0) {
            made.skip_reason = "cannot start a PostgreSQL server";
            made.dir.clear();
            return made;
        }
        made.owned = true;
        return made;
    }();
    return s;
}

// A fresh database holding db/schema-postgresql.sql; empty when there is no server.
inline std::string fresh_database(bool schema = true) {
    static int counter = 0;
    Server &s = server();
    if (s.dir.empty()) return {};
    std::string name = "unit_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    std::string url;
    if (run("createdb " + s.dir + " " + name + (schema ? " " SCHEMA_PG_PATH : ""), url) != 0) return {};
    return url;
}

} // namespace pgtest

// A test on a fresh database of its own (url); skipped when no PostgreSQL server can be had.
class PgTest : public ::testing::Test {
protected:
    void SetUp() override {
        url = pgtest::fresh_database();
        if (!pgtest::server().skip_reason.empty()) GTEST_SKIP() << pgtest::server().skip_reason;
        ASSERT_FALSE(url.empty()) << "cannot create a database";
    }
    std::string url;
};
