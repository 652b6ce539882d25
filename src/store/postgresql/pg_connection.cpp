/*
 * Drives libpq connections in non-blocking mode, so that waiting for results can be ended by a
 * deadline or a callback. pg_run queues its statements, closes them with a Sync and collects the
 * results in order through next_result, which polls the socket and feeds libpq. pg_run_script uses
 * the same waiting with the simple protocol. PgWait carries the limits in and the reason for
 * stopping out. A failed or abandoned run can leave results unread, so that connection must not be
 * reused.
 */
#include "store/postgresql/pg_connection.h"

#include <poll.h>

namespace {

// Without a processor of its own, libpq prints notices to stderr.
void ignore_notice(void *, const char *) {}

// Makes libpq's messages fit one log line: "a\nb\n" becomes "a b", and null becomes an empty
// string.
std::string one_line(const char *text) {
    std::string out = text ? text : "";
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    for (char &c : out)
        if (c == '\n') c = ' ';
    return out;
}

// Waits for the socket to become ready for events, at most ms; false when poll fails.
bool wait_socket(PGconn *conn, short events, int ms, bool &readable) {
    pollfd fd{PQsocket(conn), events, 0};
    int rc = poll(&fd, 1, ms);
    // A signal that interrupts the poll is no failure; readable keeps the caller's false, and the
    // caller's loop polls again.
    if (rc < 0) return errno == EINTR;
    // Hang-ups and errors count as readable so that PQconsumeInput runs and finds the failure.
    readable = rc > 0 && (fd.revents & (POLLIN | POLLHUP | POLLERR));
    return true;
}

// Sends what libpq holds, reading what the server sends meanwhile (so that neither side blocks
// the other on a full socket buffer).
bool flush_all(PGconn *conn) {
    for (;;) {
        int rc = PQflush(conn);
        if (rc == 0) return true;
        if (rc < 0) return false;
        bool readable = false;
        // The second bounds a single wait, not the whole sending; the loop then tries the flush
        // again.
        if (!wait_socket(conn, POLLIN | POLLOUT, 1000, readable)) return false;
        if (readable && !PQconsumeInput(conn)) return false;
    }
}

constexpr int kPollMs = 20;

bool check_abandon(PgWait &wait) {
    if (wait.abandon && *wait.abandon && (*wait.abandon)()) {
        // Recorded so that pg_run can tell giving up from a lost connection.
        wait.abandoned = true;
        return true;
    }
    return false;
}

void cancel(PGconn *conn) {
    if (PGcancel *handle = PQgetCancel(conn)) {
        char buffer[256];
        PQcancel(handle, buffer, sizeof buffer);
        PQfreeCancel(handle);
    }
}

// The next result, waiting for input as needed; null at the end of a statement's results.
// Sets broken when the connection failed.
PGresult *next_result(PGconn *conn, PgWait &wait, bool &broken) {
    // Once PQisBusy is false, PQgetResult returns without blocking.
    while (PQisBusy(conn)) {
        if (check_abandon(wait)) {
            cancel(conn);
            // Results are still outstanding at this point, so the connection is given up along
            // with the work.
            broken = true;
            return nullptr;
        }
        auto now = std::chrono::steady_clock::now();
        // The cancel is sent once. The loop then goes on reading, because the cancelled statement
        // still answers with an error result and the pipeline has to stay in step.
        if (!wait.timed_out && now >= wait.deadline) {
            wait.timed_out = true;
            cancel(conn);
        }
        int ms = kPollMs;
        // After a timeout the remaining time would be negative, which poll takes as waiting
        // forever, so the plain interval is used then.
        if (!wait.timed_out && wait.deadline != std::chrono::steady_clock::time_point::max()) {
            // The added 1 rounds up: with 0.4 ms left the wait is 1 ms instead of a spin on 0.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wait.deadline - now).count() + 1;
            if (left < ms) ms = static_cast<int>(left);
        }
        bool readable = false;
        if (!wait_socket(conn, POLLIN, ms, readable) || (readable && !PQconsumeInput(conn)) ||
            PQstatus(conn) != CONNECTION_OK) {
            broken = true;
            return nullptr;
        }
    }
    return PQgetResult(conn);
}

} // namespace

PgConnPtr pg_connect(const std::string &url, std::string &error, const char *application) {
    // The URL's own settings come last, so they win over these defaults.
    const char *keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char *values[] = {"5", application, url.c_str(), nullptr};
    // The final 1 makes libpq expand dbname as a connection string, whose settings override the
    // keys before it.
    PgConnPtr conn(PQconnectdbParams(keys, values, 1));
    // A null connection means memory ran out; other failures return an object that holds the
    // message and is freed by PgConnPtr.
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
        error = "cannot connect to the database: " + one_line(conn ? PQerrorMessage(conn.get()) : "out of memory");
        // libpq's message names host and port, never the password.
        return nullptr;
    }
    PQsetNoticeProcessor(conn.get(), ignore_notice, nullptr);
    if (PQsetnonblocking(conn.get(), 1) != 0) {
        error = "cannot use the database connection: " + one_line(PQerrorMessage(conn.get()));
        return nullptr;
    }
    return conn;
}

bool pg_run(PGconn *conn, std::span<const PgStatement> statements, std::vector<PgResultPtr> &results,
            PgWait &wait, std::string &error) {
    results.clear();
    if (PQstatus(conn) != CONNECTION_OK || !PQenterPipelineMode(conn)) {
        error = "database connection lost: " + one_line(PQerrorMessage(conn));
        return false;
    }
    std::vector<const char *> values;
    std::vector<int> lengths;
    for (const PgStatement &s : statements) {
        values.clear();
        lengths.clear();
        for (size_t i = 0; i < s.values.size(); i++) {
            // A null pointer is how libpq is told SQL NULL; an empty string stays an empty value.
            values.push_back(s.null[i] ? nullptr : s.values[i].c_str());
            lengths.push_back(static_cast<int>(s.values[i].size()));
        }
        if (!PQsendQueryParams(conn, s.sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                               lengths.data(), nullptr, 0) ||
            !flush_all(conn)) {
            error = "database connection lost: " + one_line(PQerrorMessage(conn));
            return false;
        }
    }
    // The Sync makes the server answer everything queued, and is where it resumes after a failed
    // statement.
    if (!PQpipelineSync(conn) || !flush_all(conn)) {
        error = "database connection lost: " + one_line(PQerrorMessage(conn));
        return false;
    }
    bool broken = false;
    for (size_t i = 0; i < statements.size(); i++) {
        // A failed statement still yields a result here, so it does not end the loop; callers
        // check each one with pg_ok.
        PgResultPtr first(next_result(conn, wait, broken));
        if (broken || !first) {
            error = wait.abandoned ? "abandoned" : "database connection lost: " + one_line(PQerrorMessage(conn));
            return false;
        }
        // One result per statement, then the null that ends it.
        while (PGresult *extra = next_result(conn, wait, broken)) PQclear(extra);
        if (broken) {
            error = "database connection lost: " + one_line(PQerrorMessage(conn));
            return false;
        }
        results.push_back(std::move(first));
    }
    // The Sync has a result of its own with no null after it. It must be read before leaving
    // pipeline mode, which libpq refuses while results are pending.
    PgResultPtr sync(next_result(conn, wait, broken));
    if (broken || !sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) {
        error = "database connection lost: " + one_line(PQerrorMessage(conn));
        return false;
    }
    if (!PQexitPipelineMode(conn)) {
        error = "database connection lost: " + one_line(PQerrorMessage(conn));
        return false;
    }
    // A failed statement inside BEGIN leaves the transaction open and aborted past the Sync: it
    // is ended here, so that the connection's next work starts clean.
    if (PQtransactionStatus(conn) == PQTRANS_INERROR) {
        std::vector<PgResultPtr> ignored;
        // The rollback gets fresh limits, because the caller's deadline may already have passed
        // and would cancel it too.
        PgWait plain;
        const PgStatement rollback("ROLLBACK");
        return pg_run(conn, std::span<const PgStatement>(&rollback, 1), ignored, plain, error);
    }
    return true;
}

PgResultPtr pg_run_one(PGconn *conn, const PgStatement &statement, std::string &error) {
    std::vector<PgResultPtr> results;
    PgWait wait;
    if (!pg_run(conn, std::span<const PgStatement>(&statement, 1), results, wait, error)) return nullptr;
    // A true return promises one result per statement, so index 0 exists; it may still be a failed
    // one.
    return std::move(results[0]);
}

bool pg_ok(const PGresult *result) {
    ExecStatusType status = PQresultStatus(result);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

std::string pg_message(const PGresult *result) {
    // Such a result carries no server message, since its statement was never executed.
    if (PQresultStatus(result) == PGRES_PIPELINE_ABORTED) return "not run: an earlier statement failed";
    return one_line(PQresultErrorMessage(result));
}

// Quoting every element keeps commas, braces and the word NULL as plain data: a"b and NULL give
// {"a\"b","NULL"}, and no values give {}.
std::string pg_array(std::span<const std::string> values) {
    std::string out = "{";
    for (size_t i = 0; i < values.size(); i++) {
        if (i) out += ',';
        out += '"';
        for (char c : values[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    out += '}';
    return out;
}

std::string pg_array(std::span<const int64_t> values) {
    std::string out = "{";
    for (size_t i = 0; i < values.size(); i++) {
        if (i) out += ',';
        out += std::to_string(values[i]);
    }
    out += '}';
    return out;
}

bool pg_connection_bad(PGconn *conn) { return !conn || PQstatus(conn) != CONNECTION_OK; }

// The simple protocol is used because a parameterized query may hold only one statement. The
// connection must not be in pipeline mode.
bool pg_run_script(PGconn *conn, const std::string &script, std::string &error) {
    if (!PQsendQuery(conn, script.c_str()) || !flush_all(conn)) {
        error = "database connection lost: " + one_line(PQerrorMessage(conn));
        return false;
    }
    PgWait wait;
    bool broken = false, ok = true;
    while (PGresult *raw = next_result(conn, wait, broken)) {
        PgResultPtr result(raw);
        // The first error is kept while the loop reads on to the final null, without which libpq
        // would accept no further command.
        if (!pg_ok(result.get()) && ok) {
            error = pg_message(result.get());
            ok = false;
        }
    }
    if (broken) {
        error = "database connection lost: " + one_line(PQerrorMessage(conn));
        return false;
    }
    return ok;
}
