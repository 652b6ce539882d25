// One libpq connection as the PostgreSQL store uses it: opened from a URL, in non-blocking mode,
// and statements sent as one pipeline (one round trip) whose results come back in order.
// A connection belongs to one thread at a time.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <libpq-fe.h>

struct PgConnCloser {
    void operator()(PGconn *conn) const noexcept { PQfinish(conn); }
};
struct PgResultCloser {
    void operator()(PGresult *result) const noexcept { PQclear(result); }
};
using PgConnPtr = std::unique_ptr<PGconn, PgConnCloser>;
using PgResultPtr = std::unique_ptr<PGresult, PgResultCloser>;

// One statement and its text parameters (NULL where `null` says so).
struct PgStatement {
    std::string sql;
    std::vector<std::string> values;
    std::vector<char> null;

    PgStatement() = default;
    explicit PgStatement(std::string text) : sql(std::move(text)) {}
    PgStatement &add(std::string_view value) {
        values.emplace_back(value);
        null.push_back(0);
        return *this;
    }
    PgStatement &add(int64_t value) { return add(std::string_view(std::to_string(value))); }
    PgStatement &add_null() {
        values.emplace_back();
        null.push_back(1);
        return *this;
    }
};

/** Opens a connection to url (a libpq URL or key=value string, one host or several), named
 *  application (pg_stat_activity) and bounded in time unless the URL says otherwise: at most 3
 *  seconds for each host to connect, 3 seconds for sent data to be acknowledged, and keepalives
 *  that find a silent link dead within about 6 seconds. Puts it in non-blocking mode with notices
 *  silenced. Null with one line in error when it cannot connect; the line never holds the URL (it
 *  may hold a password). */
PgConnPtr pg_connect(const std::string &url, std::string &error, const char *application = "pellmire");

// What a pipeline run waits for: it stops sending, and returns, at the deadline, and abandons the
// connection's work when abandon returns true (polled every 20 ms).
struct PgWait {
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    const std::function<bool()> *abandon = nullptr;
    bool timed_out = false; // set when the deadline passed
    bool abandoned = false; // set when abandon returned true
};

// How far a pipeline of pg_stream has come: statements sent, results handed on, whether its end
// (the Sync) was sent; the first result of the statement being read while the rest of it comes.
struct PgStream {
    size_t sent = 0, received = 0;
    bool synced = false;
    PgResultPtr current;
};

enum class PgStreamEnd { Done, Cut, Broken };

/** Runs statements as one pipeline, with at most window of them sent and unanswered, and hands
 *  each statement's result to sink (its index, the result) as soon as it is complete, in order.
 *  Done: every statement's result came (the connection is out of pipeline mode; a transaction
 *  that a failed statement aborted was rolled back). Cut: wait.deadline passed (wait.timed_out
 *  set): nothing is sent after it but the pipeline's end, and what was sent and not answered is
 *  left running: pg_settle must end it before the connection's next use. Broken: the connection
 *  failed or was abandoned (wait.abandoned), with a line in error: it must be reopened. The
 *  thread that owns conn; sink runs on it. */
PgStreamEnd pg_stream(PGconn *conn, std::span<const PgStatement> statements, size_t window, PgWait &wait,
                      PgStream &stream, const std::function<void(size_t, PgResultPtr)> &sink, std::string &error);

/** Ends the pipeline pg_stream cut: asks the server to cancel what is still unanswered, reads and
 *  drops its results up to the pipeline's end, and rolls back the transaction left open. True
 *  when the connection is ready for new statements; false when it broke, when the server did not
 *  end the pipeline within limit (or abandon returned true), or when a cancel sent was not seen
 *  to land (it could still fall on the next statements): the connection must then be closed.
 *  The thread that owns conn. */
bool pg_settle(PGconn *conn, PgStream &stream, std::chrono::milliseconds limit, const std::function<bool()> *abandon);

/** Sends statements as one pipeline and fills results with one result per statement, in order
 *  (a transaction that a failed statement aborted is rolled back after them)
 *  (PGRES_PIPELINE_ABORTED for those after a failed one). Returns false when the connection broke,
 *  was abandoned or the deadline passed (results then partial; the connection must be reopened),
 *  with a line in error. The thread that owns conn. */
bool pg_run(PGconn *conn, std::span<const PgStatement> statements, std::vector<PgResultPtr> &results,
            PgWait &wait, std::string &error);

/** Runs one statement (as a pipeline of one). Null when the connection broke. */
PgResultPtr pg_run_one(PGconn *conn, const PgStatement &statement, std::string &error);

/** Whether result is a success (a command done, or rows). */
bool pg_ok(const PGresult *result);

/** Whether result is a statement the server cancelled on request (false for null). */
bool pg_cancelled(const PGresult *result);

/** The server's message for a failed result, on one line. */
std::string pg_message(const PGresult *result);

/** The text of a PostgreSQL array literal of the values ({"a","b"}), quoted and escaped. */
std::string pg_array(std::span<const std::string> values);
std::string pg_array(std::span<const int64_t> values);

/** Whether a connection error (not a statement's) ended the work: the connection must be reopened. */
bool pg_connection_bad(PGconn *conn);

/** Runs a script of several statements (the simple protocol) to its end. False with a line in
 *  error when a statement failed (the server stops at it) or the connection broke. */
bool pg_run_script(PGconn *conn, const std::string &script, std::string &error);
