/*
 * Opens the store on a checked connection, then starts and stops its threads. open_pg_store
 * settles the session's commit setting, compares the schema version and hands the connection to
 * the new PgStore, whose writer goes on using it. start launches the writer, the readers and, when
 * options ask for it, the listener; stop ends them in an order that lets queued writes finish
 * first. The threads share the queues and the stop flags, which state_ guards.
 */
#include "store/postgresql/pg_store.h"

#include <algorithm>
#include <cstring>

#include "base/background_thread.h"
#include "store/postgresql/pg_moderation.h"
#include "store/postgresql/pg_store_impl.h"

namespace pg_store {

bool PgStore::start(std::function<void()> wake, std::string &error) {
    if (started_) return true;
    wake_ = std::move(wake);
    abandon_ = [this] {
        return abandon_reads_.load(std::memory_order_relaxed) || (options_.abandon_reads && options_.abandon_reads());
    };
    // Known before the relay first polls it, on the writer's connection while no writer runs.
    if (PGconn *conn = writer_link_.get()) moderation_counter_ = pg_read_moderation_counter(conn);
    bool ok = start_background_thread(writer_, [this] { guarded("writer", [this] { run_writer(); }); }, "store-writer");
    // At least one reader starts even when options_.readers is 0, and the first thread that fails
    // to start ends the loop.
    for (unsigned i = 0; ok && i < std::max(1u, options_.readers); i++) {
        std::thread thread;
        ok = start_background_thread(thread, [this] { guarded("reader", [this] { run_reader(); }); }, "store-reader");
        if (ok) readers_.push_back(std::move(thread));
    }
    if (ok && options_.listen)
        ok = start_background_thread(listener_, [this] { guarded("listener", [this] { run_listener(); }); }, "store-listener");
    return finish_start(ok, error);
}

void PgStore::stop() {
    // The destructor calls stop() too, so a second call must do nothing.
    if (!started_) return;
    started_ = false;
    {
        std::lock_guard<std::mutex> lock(state_);
        stopping_writer_ = true;
    }
    write_work_.notify_all();
    // The writer leaves only once write_queue_ is empty, so events already submitted still get
    // their verdicts. Reads are abandoned after that, not before.
    if (writer_.joinable()) writer_.join();
    abandon_reads_ = true;
    {
        std::lock_guard<std::mutex> lock(state_);
        stopping_readers_ = true;
        stopping_listener_ = true;
    }
    read_work_.notify_all();
    listener_wake_.notify_all();
    for (std::thread &t : readers_) t.join();
    readers_.clear();
    if (listener_.joinable()) listener_.join();
    completed_.notify_all();
}

} // namespace pg_store

std::unique_ptr<EventStore> open_pg_store(const PgStoreOptions &options, std::string &error) {
    using namespace pg_store;
    PgConnPtr conn = pg_connect(options.url, error, "pellmire writer");
    if (!conn) return nullptr;
    std::vector<PgStatement> setup;
    setup.emplace_back(kWriterSetup);
    setup.emplace_back("SELECT value FROM pellmire_meta WHERE key = 'schema_version'");
    std::vector<PgResultPtr> results;
    PgWait wait;
    if (!pg_run(conn.get(), setup, results, wait, error)) return nullptr;
    const PGresult *version = results[1].get();
    if (!pg_ok(version)) {
        const char *state = PQresultErrorField(version, PG_DIAG_SQLSTATE);
        // 42P01 is PostgreSQL's code for an undefined table: the server works but the schema was
        // never created.
        if (state && std::strcmp(state, "42P01") == 0)
            error = "the database lacks the tables of db/schema-postgresql.sql (create them with: pellmire-admin create)";
        else
            error = "cannot read the database: " + pg_message(version);
        return nullptr;
    }
    // A missing row or a value that is not a number gives 0, which is then reported as an older
    // schema.
    int found = PQntuples(version) == 1 ? std::atoi(PQgetvalue(version, 0, 0)) : 0;
    if (found < kPgSchemaVersion) {
        error = "the database was made by an older schema; upgrade it with: pellmire-admin upgrade";
        return nullptr;
    }
    if (found > kPgSchemaVersion) {
        error = "the database has schema " + std::to_string(found) + ", newer than this build's " +
                std::to_string(kPgSchemaVersion);
        return nullptr;
    }
    log_success("Database connection established");
    return std::make_unique<PgStore>(options, std::move(conn));
}
