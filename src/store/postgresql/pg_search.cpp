/*
 * Keeps the words of searchable events in a table beside event, one row per event, for search
 * filters to match and rank by. The words come from search_document as one space-separated text,
 * which the SQL splits into an array; an event that yields none gets no row. Rows are added one at
 * a time as events are stored, or all together when the table is rebuilt from event. Deleting an
 * event removes its row through the foreign key.
 */
#include "store/postgresql/pg_search.h"

#include <cstdlib>

#include "store/postgresql/pg_query.h"
#include "nostr/search.h"

// The event table must exist first, as event_id references it. The GIN index serves the words @>
// condition of search filters.
const char *const kPgSearchTableSql =
    "CREATE TABLE IF NOT EXISTS event_search (\n"
    "    event_id text COLLATE \"C\" PRIMARY KEY REFERENCES event (id) ON DELETE CASCADE,\n"
    "    words    text[] NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS event_search_words ON event_search USING gin (words);\n";

namespace {

// A word holds no space (nostr/search.h), so the document splits back into its words.
constexpr const char *kInsertRows =
    "INSERT INTO event_search (event_id, words) SELECT i, string_to_array(w, ' ') "
    "FROM unnest($1::text[], $2::text[]) AS t(i, w) WHERE EXISTS (SELECT 1 FROM event WHERE id = t.i) "
    "ON CONFLICT DO NOTHING";

constexpr size_t kFillBatch = 1000;

// On a null result error is left as it is, since pg_run_one was handed the same string.
bool check(const PgResultPtr &r, std::string &error) {
    if (!r) return false;
    if (pg_ok(r.get())) return true;
    error = pg_message(r.get());
    return false;
}

} // namespace

// Must run after the event's insert and in the same transaction, or the xid condition finds no row
// and nothing is indexed.
std::optional<PgStatement> pg_search_index_statement(const EventRecord &event, const std::vector<int64_t> &kinds) {
    std::optional<std::string> document = search_document(event, kinds);
    if (!document || document->empty()) return std::nullopt;
    // Only a row this transaction wrote: a refused event has none (and the foreign key would
    // fail the whole batch on it), and one stored before may be deleted by another process
    // meanwhile, with the same effect.
    PgStatement s("INSERT INTO event_search (event_id, words) SELECT $1, string_to_array($2, ' ') "
                  "WHERE EXISTS (SELECT 1 FROM event WHERE id = $1 AND xid = pg_current_xact_id()) "
                  "ON CONFLICT DO NOTHING");
    s.add(event.id).add(*document);
    return s;
}

// Empties the table, then refills it page by page. It opens no transaction of its own, so unless
// the caller holds one, a failure midway leaves the pages already written; a new run starts over.
bool pg_fill_search_index(PGconn *conn, const std::vector<int64_t> &kinds, std::string &error,
                          const std::function<void(int64_t, int64_t)> &progress) {
    if (!check(pg_run_one(conn, PgStatement("DELETE FROM event_search"), error), error)) return false;
    const std::string kind_list = pg_array(kinds);
    PgResultPtr total_result =
        pg_run_one(conn, std::move(PgStatement("SELECT count(*) FROM event WHERE kind = ANY ($1::int[])").add(kind_list)), error);
    if (!check(total_result, error)) return false;
    const int64_t total = std::strtoll(PQgetvalue(total_result.get(), 0, 0), nullptr, 10);
    int64_t done = 0, reported = 0;
    std::string after; // ids ascend: each batch starts past the last one
    for (;;) {
        PgStatement select(std::string("SELECT ") + kPgEventColumns +
                           " FROM event WHERE kind = ANY ($1::int[]) AND id > $2 ORDER BY id LIMIT $3::int8");
        select.add(kind_list).add(after).add(static_cast<int64_t>(kFillBatch));
        PgResultPtr rows = pg_run_one(conn, select, error);
        if (!check(rows, error)) return false;
        const int n = PQntuples(rows.get());
        if (n == 0) break;
        std::vector<std::string> ids, documents;
        for (int row = 0; row < n; row++) {
            EventRecord event;
            // Moved on before any row is skipped; otherwise a page with nothing to index would be
            // read again forever.
            after.assign(PQgetvalue(rows.get(), row, 0), static_cast<size_t>(PQgetlength(rows.get(), row, 0)));
            if (!pg_event_from_row(rows.get(), row, 0, event)) continue; // the writer stores none such
            std::optional<std::string> document = search_document(event, kinds);
            if (!document || document->empty()) continue;
            ids.push_back(event.id);
            documents.push_back(std::move(*document));
        }
        // An event deleted since the page was read is left out by the EXISTS in kInsertRows, which
        // keeps the foreign key from failing the batch.
        if (!ids.empty() &&
            !check(pg_run_one(conn, std::move(PgStatement(kInsertRows).add(pg_array(ids)).add(pg_array(documents))), error), error))
            return false;
        // Counts rows read, indexed or not, to match what total counts.
        done += n;
        if (progress && done - reported >= 10000) {
            progress(done, total);
            reported = done;
        }
    }
    // Reports the remainder: 12500 events give calls at 10000 and 12500, while exactly 10000 give
    // only the one in the loop.
    if (progress && done != reported) progress(done, total);
    return true;
}
