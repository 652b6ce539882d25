#include "store/postgresql/pg_connection.h"

#include <algorithm>
#include <cstring>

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

// Waits for the server's reply (and, when sending, for room to send), at most kPollMs and never
// past the deadline, and reads what came. False when the connection failed.
bool wait_reply(PGconn *conn, const PgWait &wait, bool sending) {
    int ms = kPollMs;
    if (wait.deadline != std::chrono::steady_clock::time_point::max()) {
        const auto left = wait.deadline - std::chrono::steady_clock::now();
        ms = static_cast<int>(std::clamp<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1, 0, kPollMs));
    }
    bool readable = false;
    return wait_socket(conn, sending ? POLLIN | POLLOUT : POLLIN, ms, readable) && (!readable || PQconsumeInput(conn)) &&
           PQstatus(conn) == CONNECTION_OK;
}

bool send_statement(PGconn *conn, const PgStatement &s) {
    std::vector<const char *> values;
    std::vector<int> lengths;
    for (size_t i = 0; i < s.values.size(); i++) {
        values.push_back(s.null[i] ? nullptr : s.values[i].c_str());
        lengths.push_back(static_cast<int>(s.values[i].size()));
    }
    return PQsendQueryParams(conn, s.sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), lengths.data(),
                             nullptr, 0) != 0;
}

// Hands on the statements' results that are complete; sets ended once the pipeline's end came.
// False when libpq's results do not follow the statements sent.
bool take_results(PGconn *conn, PgStream &stream, const std::function<void(size_t, PgResultPtr)> &sink, bool &ended) {
    // Only while a result is due: between statements libpq answers null at once.
    while (stream.received < stream.sent || stream.synced) {
        if (PQisBusy(conn)) return true;
        PgResultPtr result(PQgetResult(conn));
        if (stream.received == stream.sent) {
            ended = true;
            return result && PQresultStatus(result.get()) == PGRES_PIPELINE_SYNC;
        }
        if (result) {
            // One result per statement, then the null that ends it.
            if (!stream.current) stream.current = std::move(result);
            continue;
        }
        if (!stream.current) return false;
        sink(stream.received++, std::move(stream.current));
    }
    return true;
}

// Runs the pipeline on: sends statements while fewer than window are unanswered and the deadline
// has not passed, then its end, and hands on results as they come, until the end came back
// (Done), the deadline passed (Cut) or the connection failed (Broken).
PgStreamEnd pump(PGconn *conn, std::span<const PgStatement> statements, size_t window, PgWait &wait, PgStream &stream,
                 const std::function<void(size_t, PgResultPtr)> &sink, std::string &error) {
    auto lost = [&] {
        error = "database connection lost: " + one_line(PQerrorMessage(conn));
        return PgStreamEnd::Broken;
    };
    for (;;) {
        bool ended = false;
        if (!take_results(conn, stream, sink, ended)) return lost();
        if (ended) {
            if (!PQexitPipelineMode(conn)) return lost();
            return PgStreamEnd::Done;
        }
        if (check_abandon(wait)) {
            cancel(conn);
            error = "abandoned";
            return PgStreamEnd::Broken;
        }
        if (std::chrono::steady_clock::now() >= wait.deadline) wait.timed_out = true;
        // A statement is sent only with time left: what runs past the deadline is what was
        // already sent, at most window statements.
        while (!wait.timed_out && stream.sent < statements.size() && stream.sent - stream.received < window) {
            if (!send_statement(conn, statements[stream.sent])) return lost();
            stream.sent++;
            // Without a flush request the server holds small results until its buffer fills or
            // the Sync comes, and a window that waits for them would stall.
            if (window < statements.size() && stream.sent < statements.size() && !PQsendFlushRequest(conn)) return lost();
        }
        if (!stream.synced && (stream.sent == statements.size() || wait.timed_out)) {
            if (!PQpipelineSync(conn)) return lost();
            stream.synced = true;
        }
        const int flushed = PQflush(conn);
        if (flushed < 0) return lost();
        if (wait.timed_out) return PgStreamEnd::Cut;
        if (!wait_reply(conn, wait, flushed == 1)) return lost();
    }
}

} // namespace

PgConnPtr pg_connect(const std::string &url, std::string &error, const char *application) {
    // The URL's own settings come last, so they win over these defaults. A host cut off by the
    // network sends no reset: without a bound on unacknowledged data (tcp_user_timeout) and on an
    // idle link's silence (keepalives), a write or a LISTEN waits on a dead connection for as long
    // as the kernel retransmits, many minutes, and the relay's clients get no answer at all.
    const char *keys[] = {"connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval", "keepalives_count",
                          "tcp_user_timeout", "application_name", "dbname", nullptr};
    const char *values[] = {"3", "1", "3", "1", "3", "3000", application, url.c_str(), nullptr};
    PgConnPtr conn(PQconnectdbParams(keys, values, 1));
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

PgStreamEnd pg_stream(PGconn *conn, std::span<const PgStatement> statements, size_t window, PgWait &wait,
                      PgStream &stream, const std::function<void(size_t, PgResultPtr)> &sink, std::string &error) {
    stream = PgStream{};
    if (PQstatus(conn) != CONNECTION_OK || !PQenterPipelineMode(conn)) {
        error = "database connection lost: " + one_line(PQerrorMessage(conn));
        return PgStreamEnd::Broken;
    }
    const PgStreamEnd end = pump(conn, statements, std::max<size_t>(window, 1), wait, stream, sink, error);
    // A failed statement inside BEGIN leaves the transaction open and aborted past the Sync: it
    // is ended here, so that the connection's next work starts clean.
    if (end == PgStreamEnd::Done && PQtransactionStatus(conn) == PQTRANS_INERROR) {
        std::vector<PgResultPtr> ignored;
        PgWait plain;
        const PgStatement rollback("ROLLBACK");
        if (!pg_run(conn, std::span<const PgStatement>(&rollback, 1), ignored, plain, error)) return PgStreamEnd::Broken;
    }
    return end;
}

bool pg_settle(PGconn *conn, PgStream &stream, std::chrono::milliseconds limit, const std::function<bool()> *abandon) {
    // Something still runs, or waits to: the server is asked to stop it. Only now, once the
    // answer is out, since the request waits for the server to take it.
    const bool cancelled = stream.received < stream.sent;
    if (cancelled) cancel(conn);
    PgWait wait;
    wait.deadline = std::chrono::steady_clock::now() + limit;
    wait.abandon = abandon;
    bool landed = false;
    std::string error;
    const PgStreamEnd end = pump(conn, std::span<const PgStatement>(), 1, wait, stream,
                                 [&](size_t, PgResultPtr result) { landed = landed || pg_cancelled(result.get()); }, error);
    // A cancel that reached the server after the work it was meant for would fall on the next
    // statements: the connection is let go unless the cancel was seen to land.
    if (end != PgStreamEnd::Done || (cancelled && !landed)) return false;
    if (PQtransactionStatus(conn) == PQTRANS_IDLE) return true;
    // Cut before its COMMIT, or aborted by the cancel.
    std::vector<PgResultPtr> ignored;
    PgWait rest;
    rest.deadline = wait.deadline;
    rest.abandon = abandon;
    const PgStatement rollback("ROLLBACK");
    return pg_run(conn, std::span<const PgStatement>(&rollback, 1), ignored, rest, error) &&
           PQtransactionStatus(conn) == PQTRANS_IDLE;
}

bool pg_run(PGconn *conn, std::span<const PgStatement> statements, std::vector<PgResultPtr> &results,
            PgWait &wait, std::string &error) {
    results.clear();
    PgStream stream;
    const PgStreamEnd end = pg_stream(conn, statements, statements.size(), wait, stream,
                                      [&](size_t, PgResultPtr result) { results.push_back(std::move(result)); }, error);
    if (end == PgStreamEnd::Cut) error = "the database did not answer in time";
    return end == PgStreamEnd::Done;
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

bool pg_run_script(PGconn *conn, const std::string &script, std::string &error) {
    if (!PQsendQuery(conn, script.c_str()) || !flush_all(conn)) {
        error = "database connection lost: " + one_line(PQerrorMessage(conn));
        return false;
    }
    PgWait wait;
    bool ok = true;
    for (;;) {
        while (PQisBusy(conn))
            if (!wait_reply(conn, wait, false)) {
                error = "database connection lost: " + one_line(PQerrorMessage(conn));
                return false;
            }
        PgResultPtr result(PQgetResult(conn));
        if (!result) return ok;
        if (!pg_ok(result.get()) && ok) {
            error = pg_message(result.get());
            ok = false;
        }
    }
}

bool pg_cancelled(const PGresult *result) {
    const char *state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    return state && std::strcmp(state, "57014") == 0;
}
