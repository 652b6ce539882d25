/*
 * Runs statement lists as transactions and builds on that the moderation lists, relay settings,
 * used authorizations and bulk deletes. pg_run_transaction is the common path, used by the
 * membership calls as well: it adds BEGIN and COMMIT, applies the time limit and turns a bad
 * result into one error line. List and setting writes read the change counter as their last
 * statement, so they return its value from inside their own transaction. The deletes leave the
 * work to functions in the database and return the count these give.
 */
#include "store/postgresql/pg_moderation.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "store/postgresql/pg_connection.h"
#include "store/postgresql/pg_query.h"

namespace {

// Inside a writing transaction this must stay the last statement: there it sees what the
// statements before it did, and counter_of looks for it at the end of the results.
constexpr const char *kCounter = "SELECT counter FROM moderation_change WHERE id = 1";

// The relay's management API makes the list and setting calls on its service thread: a server
// that does not answer must not hold every connection longer than the SQLite store's busy wait
// would. The deletes run in the writer and the admin tool, where a large batch may take longer.
constexpr auto kListCallLimit = std::chrono::seconds(5);

std::string text_at(const PGresult *r, int row, int column) {
    return std::string(PQgetvalue(r, row, column), static_cast<size_t>(PQgetlength(r, row, column)));
}

} // namespace

bool pg_run_transaction(PGconn *conn, std::vector<PgStatement> statements, std::vector<PgResultPtr> &results,
                        std::string &error, const char *begin, std::optional<std::chrono::steady_clock::duration> limit) {
    statements.insert(statements.begin(), PgStatement(begin));
    statements.emplace_back("COMMIT");
    std::vector<PgResultPtr> all;
    PgWait wait;
    // Abandoned rather than only cancelled: a server that is gone answers no cancel either.
    const auto end = limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
    // The wait holds a pointer to this function object, which therefore has to outlive the pg_run
    // call. Without a limit the pointer is not set and the deadline is never consulted.
    const std::function<bool()> late = [end] { return std::chrono::steady_clock::now() >= end; };
    if (limit) wait.abandon = &late;
    if (!pg_run(conn, statements, all, wait, error)) {
        // The text names 5 seconds outright, which matches kListCallLimit here and kCallLimit of
        // the membership calls; a caller with another limit would need another text.
        if (wait.abandoned) error = "the database did not answer within 5 seconds";
        return false;
    }
    // Every result is checked, not just COMMIT's. The first bad one in statement order is
    // reported, because statements after a failure fail merely as its consequence.
    for (const PgResultPtr &r : all)
        if (!pg_ok(r.get())) {
            error = "database error: " + pg_message(r.get());
            return false;
        }
    results.clear();
    // Drops the first and last results. For two statements all holds four, and indexes 1 and 2 are
    // moved, so results[i] answers the caller's statement i. After a failure results keeps what it
    // held before.
    for (size_t i = 1; i + 1 < all.size(); i++) results.push_back(std::move(all[i]));
    return true;
}

namespace {

// With no limit given, the call waits as long as the server takes. The two delete functions rely
// on this; the other callers pass kListCallLimit.
bool run_transaction(PGconn *conn, std::vector<PgStatement> statements, std::vector<PgResultPtr> &results,
                     std::string &error, const char *begin = "BEGIN",
                     std::optional<std::chrono::steady_clock::duration> limit = std::nullopt) {
    return pg_run_transaction(conn, std::move(statements), results, error, begin, limit);
}

// The counter a transaction's last statement (kCounter) read.
int64_t counter_of(const std::vector<PgResultPtr> &results) {
    // Needs at least one result. When the counter row is absent the caller gets -1 although its
    // write has been committed.
    const PGresult *r = results.back().get();
    return PQntuples(r) == 1 ? std::strtoll(PQgetvalue(r, 0, 0), nullptr, 10) : -1;
}

} // namespace

bool pg_write_moderation(PGconn *conn, ModerationList list, const std::string &value, bool add, const std::string &reason,
                         int64_t created_at, int64_t &counter, std::string &error) {
    std::vector<PgStatement> statements;
    if (add) {
        // A reason given again changes no row, and so moves no counter.
        statements.push_back(std::move(PgStatement("INSERT INTO moderation (list, value, reason, created_at) "
                                                   "VALUES ($1, $2, $3, $4::int8) ON CONFLICT (list, value) DO UPDATE "
                                                   "SET reason = excluded.reason "
                                                   "WHERE moderation.reason IS DISTINCT FROM excluded.reason")
                                           .add(moderation_list_name(list))
                                           .add(value)
                                           .add(reason)
                                           .add(created_at)));
    } else {
        // Removing a value that is not listed deletes no row and still succeeds.
        statements.push_back(std::move(
            PgStatement("DELETE FROM moderation WHERE list = $1 AND value = $2").add(moderation_list_name(list)).add(value)));
    }
    statements.emplace_back(kCounter);
    std::vector<PgResultPtr> results;
    if (!run_transaction(conn, std::move(statements), results, error, "BEGIN", kListCallLimit)) return false;
    counter = counter_of(results);
    return true;
}

bool pg_write_relay_setting(PGconn *conn, const std::string &name, const std::string &value, int64_t &counter,
                            std::string &error) {
    std::vector<PgStatement> statements;
    // Unlike the list insert above, this updates the row even when the value is the same as
    // before.
    statements.push_back(std::move(PgStatement("INSERT INTO relay_setting (name, value) VALUES ($1, $2) "
                                               "ON CONFLICT (name) DO UPDATE SET value = excluded.value")
                                       .add(name)
                                       .add(value)));
    statements.emplace_back(kCounter);
    std::vector<PgResultPtr> results;
    if (!run_transaction(conn, std::move(statements), results, error, "BEGIN", kListCallLimit)) return false;
    counter = counter_of(results);
    return true;
}

bool pg_record_authorization(PGconn *conn, const std::string &id, int64_t created_at, int64_t forget_before, bool &fresh,
                             std::string &error) {
    // The order counts twice: results[1] below must be the insert, and an id whose old row has
    // just been forgotten can be inserted afresh. With forget_before 1000, a row created at 999
    // goes and one created at 1000 stays.
    std::vector<PgStatement> statements;
    // Skipping locked rows: two processes forgetting the same rows would otherwise wait on each
    // other, in an order that could deadlock.
    statements.push_back(std::move(PgStatement("DELETE FROM used_authorization WHERE id IN (SELECT id FROM "
                                               "used_authorization WHERE created_at < $1::int8 FOR UPDATE SKIP LOCKED)")
                                       .add(forget_before)));
    statements.push_back(std::move(PgStatement("INSERT INTO used_authorization (id, created_at) VALUES ($1, $2::int8) "
                                               "ON CONFLICT (id) DO NOTHING")
                                       .add(id)
                                       .add(created_at)));
    std::vector<PgResultPtr> results;
    if (!run_transaction(conn, std::move(statements), results, error, "BEGIN", kListCallLimit)) return false;
    // The insert reports "1" for a new id and "0" when the conflict clause skipped it.
    fresh = std::string_view(PQcmdTuples(results[1].get())) == "1";
    return true;
}

int64_t pg_read_moderation_counter(PGconn *conn) {
    std::string error;
    PgResultPtr r = pg_run_one(conn, PgStatement(kCounter), error);
    // A failed query and a missing row both give -1, so a caller such as the listener has to ask
    // pg_connection_bad to learn whether the connection broke.
    if (!r || !pg_ok(r.get()) || PQntuples(r.get()) != 1) return -1;
    return std::strtoll(PQgetvalue(r.get(), 0, 0), nullptr, 10);
}

bool pg_read_moderation(PGconn *conn, ModerationState &out, std::string &error) {
    // Cleared before the query, so a failed read leaves out empty rather than with its former
    // contents.
    out = {};
    std::vector<PgStatement> statements;
    statements.emplace_back("SELECT list, value, reason FROM moderation ORDER BY list, value");
    statements.emplace_back("SELECT name, value FROM relay_setting");
    std::vector<PgResultPtr> results;
    if (!run_transaction(conn, std::move(statements), results, error, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY",
                         kListCallLimit))
        return false;
    const PGresult *lists = results[0].get();
    for (int row = 0; row < PQntuples(lists); row++) {
        std::optional<ModerationList> list = moderation_list_named(text_at(lists, row, 0));
        // An unknown list name gives no value either, so one test skips both kinds of bad row.
        // What is stored is the value moderation_value returned, not the raw column.
        std::optional<std::string> value = list ? moderation_value(*list, text_at(lists, row, 1)) : std::nullopt;
        if (!value) continue;
        out.lists[static_cast<size_t>(*list)].push_back({std::move(*value), text_at(lists, row, 2)});
    }
    const PGresult *settings = results[1].get();
    for (int row = 0; row < PQntuples(settings); row++) {
        std::string name = text_at(settings, row, 0);
        // Settings whose name is not valid are skipped without an error.
        if (relay_setting_name_valid(name)) out.settings[name] = text_at(settings, row, 1);
    }
    return true;
}

int pg_delete_banned(PGconn *conn, int batch, std::string &error) {
    std::vector<PgStatement> statements;
    statements.push_back(std::move(PgStatement("SELECT pellmire_delete_banned($1::int)").add(int64_t{batch})));
    std::vector<PgResultPtr> results;
    if (!run_transaction(conn, std::move(statements), results, error)) return -1;
    // The function's single integer is the count, so 0 means that nothing was deleted, while a
    // failure has already returned -1.
    return std::atoi(PQgetvalue(results[0].get(), 0, 0));
}

int pg_delete_matching(PGconn *conn, const Filter &filter, int64_t now, int batch, std::string &error) {
    // Answered without asking the server; this is 0, not a failure, and error is left alone.
    if (filter.matches_nothing || batch <= 0) return 0;
    Filter bounded = filter;
    bounded.limit = batch;
    PgStatement select = pg_filter_statement(bounded, now);
    std::vector<PgStatement> statements;
    statements.push_back(std::move(select));
    // The filter's query is wrapped as text after its parameters were bound. That works because
    // the wrapper adds no parameter, so the $n numbers still fit, and it needs the query to yield
    // a column named id. With no match array_agg gives null, and coalesce passes an empty array
    // instead.
    statements.back().sql = "WITH matched AS (" + statements.back().sql +
                            ") SELECT pellmire_delete_events(coalesce(array_agg(id), '{}')) FROM matched";
    std::vector<PgResultPtr> results;
    if (!run_transaction(conn, std::move(statements), results, error)) return -1;
    return std::atoi(PQgetvalue(results[0].get(), 0, 0));
}
