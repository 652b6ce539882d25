// The PostgreSQL search index from pellmire-admin: its upgrade step and reindex.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "admin.h"
#include "nostr/search.h"
#ifdef PELLMIRE_POSTGRESQL
#include "store/postgresql/pg_search.h"
#include "store/postgresql/pg_store.h"
#endif

#ifdef PELLMIRE_POSTGRESQL
namespace {

void report_progress(int64_t done, int64_t total) {
    std::fprintf(stderr, "indexed %lld of %lld events for search\n", static_cast<long long>(done),
                 static_cast<long long>(total));
}

// Runs fill inside one transaction: the relay goes on answering from the old rows until the commit.
bool in_transaction(PGconn *conn, const std::string &before, const std::string &after, std::string &error) {
    if (!pg_run_script(conn, "BEGIN;\n" + before, error)) {
        pg_run_script(conn, "ROLLBACK", error);
        return false;
    }
    if (!pg_fill_search_index(conn, g_search.kinds, error, report_progress) ||
        !pg_run_script(conn, after + "\nCOMMIT;", error)) {
        std::string ignored;
        pg_run_script(conn, "ROLLBACK", ignored);
        return false;
    }
    return true;
}

} // namespace

bool pg_upgrade_search_step(PGconn *conn, std::string &error) {
    return in_transaction(conn, kPgSearchTableSql,
                          "UPDATE pellmire_meta SET value = '2' WHERE key = 'schema_version';", error);
}

int run_reindex_postgresql(const std::string &url) {
    std::string error;
    PgConnPtr conn = pg_connect(url, error);
    if (!conn) {
        admin_error(error);
        return 1;
    }
    PgResultPtr r = pg_run_one(conn.get(), PgStatement("SELECT value FROM pellmire_meta WHERE key = 'schema_version'"), error);
    if (!r || !pg_ok(r.get()) || PQntuples(r.get()) != 1 || std::atoi(PQgetvalue(r.get(), 0, 0)) != kPgSchemaVersion) {
        admin_error("cannot reindex: " + (r && !pg_ok(r.get()) ? pg_message(r.get())
                                          : !r ? error : std::string("upgrade it first (pellmire-admin upgrade)")));
        return 1;
    }
    // Beside a running relay: an event stored meanwhile is indexed by its writer (the emptying
    // is done by then), one deleted meanwhile is skipped.
    if (!in_transaction(conn.get(), "", "", error)) {
        admin_error("cannot reindex: " + error);
        return 1;
    }
    std::printf("reindexed the PostgreSQL database for search\n");
    return std::fflush(stdout) == 0 ? 0 : 1;
}
#else
int run_reindex_postgresql(const std::string &) {
    admin_error("this build has no PostgreSQL store (it was built without libpq)");
    return 1;
}
#endif
