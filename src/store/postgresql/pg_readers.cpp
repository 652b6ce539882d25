// The readers: each takes the next read of the fair queue and answers it from one snapshot on its
// own connection, cut short at the read's budget, leaving out the rows of held transactions.
#include <algorithm>
#include <unordered_set>

#include "store/postgresql/pg_query.h"
#include "store/postgresql/pg_store_impl.h"

namespace pg_store {

namespace {

// Filter statements of a read sent ahead of their results: enough to keep the server busy between
// round trips, few enough that what was sent before a cut adds little past the deadline.
constexpr size_t kReadWindow = 8;
// How long a reader, its answer out, waits for the server to end a cut read before it gives the
// connection up (the server then stops at the cancel, or once it finds the client gone).
constexpr std::chrono::milliseconds kSettleLimit{1000};

int hex_digit(char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; }

bool newer_first(const EventPtr &a, const EventPtr &b) {
    return a->created_at != b->created_at ? a->created_at > b->created_at : a->id < b->id;
}

// The events of result's rows (columns kPgEventColumns, then the transaction id) appended to into.
void add_found(const PGresult *result, std::vector<Found> &into) {
    for (int row = 0; row < PQntuples(result); row++) {
        auto event = std::make_shared<EventRecord>();
        if (pg_event_from_row(result, row, 0, *event))
            into.push_back({std::move(event), std::strtoull(PQgetvalue(result, row, 7), nullptr, 10)});
    }
}

} // namespace

std::condition_variable *PgStore::reader_for_new_read() {
    // One its source may not have out yet is taken by the reader of that source's job.
    return read_queue_.ready() ? &read_work_ : nullptr;
}

void PgStore::run_reader() {
    Link link(options_.read_url.empty() ? options_.url : options_.read_url, options_, "reader");
    std::unique_lock<std::mutex> lock(state_);
    for (;;) {
        read_work_.wait(lock, [this] { return stopping_readers_ || read_queue_.ready(); });
        if (!read_queue_.ready()) return;
        auto [source, job] = read_queue_.pop();
        lock.unlock();
        answer(link, job);
        wake_now();
        lock.lock();
        read_queue_.finished(source);
    }
}

void PgStore::answer(Link &link, ReadJob &job) {
    StoreCompletion c;
    c.kind = job.kind;
    c.ticket = job.ticket;
    const int64_t now = unix_now();
    PgRead read;
    read.wait.abandon = &abandon_;
    read.wait.deadline = read_deadline(job.kind, options_.query_budget, options_.keys_budget);
    std::unique_lock<std::mutex> lock(state_, std::defer_lock);
    if (job.kind == StoreCompletion::Kind::Events)
        answer_events(link, job, now, read, c, lock);
    else if (job.kind == StoreCompletion::Kind::Keys)
        answer_keys(link, job, now, read, c, lock);
    else
        answer_count(link, job, now, read, c, lock);
    push(std::move(c));
    lock.unlock();
    completed_.notify_all();
    // The answer is out; what the cut left running on the server is stopped now, so that the
    // REQ never waits on a busy server's reply to the cancel.
    if (read.end == PgStreamEnd::Cut && !pg_settle(read.conn, read.stream, kSettleLimit, &abandon_)) link.reset();
}

bool PgStore::run_read(Link &link, const std::vector<PgStatement> &statements,
                       const std::function<void(size_t, const PGresult *)> &rows, PgRead &read, StoreCompletion &c) {
    read.results.resize(statements.size());
    if (statements.size() <= 2) return false; // nothing to read: the answer is empty
    auto take = [&](size_t i, PgResultPtr r) {
        if (rows && i > 0 && i + 1 < statements.size() && PQresultStatus(r.get()) == PGRES_TUPLES_OK) {
            rows(i, r.get());
            return;
        }
        read.results[i] = std::move(r);
    };
    read.conn = link.get();
    if (!read.conn) {
        c.failed = true;
        return false;
    }
    std::string error;
    read.end = pg_stream(read.conn, statements, kReadWindow, read.wait, read.stream, take, error);
    if (read.end == PgStreamEnd::Broken) {
        c.failed = true;
        if (!read.wait.abandoned) log_error(("Failed to read events: " + error).c_str());
        link.drop(error);
        return false;
    }
    // A cut answer is the answer of a smaller request: the filters whose statements came.
    // Cut with all but the COMMIT in, it is whole.
    c.truncated = read.end == PgStreamEnd::Cut && read.stream.received + 1 < statements.size();
    if (const PGresult *r = read.failure(0)) {
        c.failed = true;
        log_error(("Failed to read events: " + pg_message(r)).c_str());
        return false;
    }
    return true;
}

void PgStore::answer_events(Link &link, ReadJob &job, int64_t now, PgRead &read, StoreCompletion &c,
                            std::unique_lock<std::mutex> &lock) {
    std::vector<PgStatement> statements;
    statements.emplace_back(kBeginSnapshot);
    std::vector<bool> ranked_at; // whether statements[i] is a search, by relevance
    for (Filter &f : job.filters)
        if (!f.matches_nothing && f.limit > 0) {
            ranked_at.resize(statements.size());
            ranked_at.push_back(!f.search.empty());
            statements.push_back(pg_filter_statement(f, now));
        }
    statements.emplace_back("COMMIT");
    std::vector<Found> found;
    std::vector<Found> ranked; // search filters' events, best first, filter after filter
    // A filter's events are taken as its result comes, so that a cut answer is ready at the deadline.
    const auto rows = [&](size_t i, const PGresult *r) { add_found(r, ranked_at[i] ? ranked : found); };
    if (run_read(link, statements, rows, read, c)) {
        for (size_t i = 1; i + 1 < statements.size(); i++)
            if (const PGresult *r = read.failure(i)) {
                log_error(("query: " + pg_message(r)).c_str());
                c.failed = true;
                break;
            }
        std::sort(found.begin(), found.end(), [](const Found &a, const Found &b) { return newer_first(a.event, b.event); });
        found.erase(std::unique(found.begin(), found.end(),
                                [](const Found &a, const Found &b) { return a.event->id == b.event->id; }),
                    found.end());
        if (!ranked.empty()) {
            // As the SQLite store answers: search filters' events first, each event once,
            // then the other filters' events, newest first, without those already given.
            std::unordered_set<std::string> seen;
            std::vector<Found> answer;
            for (Found &f : ranked)
                if (seen.insert(f.event->id).second) answer.push_back(std::move(f));
            for (Found &f : found)
                if (!seen.contains(f.event->id)) answer.push_back(std::move(f));
            found = std::move(answer);
        }
    }
    settle_cut_read(c, read.wait.abandoned, job.filters);
    lock.lock();
    take_unheld(held_xids_, found, c.events, [](const Found &f) { return f.xid; },
                [](Found &f) -> EventPtr & { return f.event; });
}

void PgStore::answer_keys(Link &link, ReadJob &job, int64_t now, PgRead &read, StoreCompletion &c,
                          std::unique_lock<std::mutex> &lock) {
    std::vector<PgStatement> statements;
    statements.emplace_back(kBeginSnapshot);
    if (!job.filters[0].matches_nothing) statements.push_back(pg_keys_statement(job.filters[0], now, job.max_keys));
    statements.emplace_back("COMMIT");
    std::vector<std::pair<EventKey, uint64_t>> keys; // with their transactions
    // A key set is whole or nothing: one cut short is refused.
    if (run_read(link, statements, {}, read, c) && !c.truncated) {
        const PGresult *r = read.results[1].get();
        if (!pg_ok(r)) {
            log_error(("keys: " + pg_message(r)).c_str());
            c.failed = true;
        } else {
            for (int row = 0; row < PQntuples(r); row++) {
                const char *id = PQgetvalue(r, row, 1);
                if (PQgetlength(r, row, 1) != 64) continue; // the writer stores none such
                EventKey key;
                key.created_at = std::strtoll(PQgetvalue(r, row, 0), nullptr, 10);
                bool hex = true;
                for (size_t i = 0; i < 32; i++) {
                    const int hi = hex_digit(id[2 * i]), lo = hex_digit(id[2 * i + 1]);
                    hex = hex && hi >= 0 && lo >= 0;
                    key.id[i] = static_cast<unsigned char>(hi << 4 | lo);
                }
                if (hex) keys.emplace_back(key, std::strtoull(PQgetvalue(r, row, 2), nullptr, 10));
            }
        }
    }
    settle_cut_read(c, read.wait.abandoned, job.filters);
    lock.lock();
    auto kept = std::make_shared<std::vector<EventKey>>();
    kept->reserve(keys.size());
    for (const auto &[key, xid] : keys)
        if (!held_xids_.holds(xid)) kept->push_back(key);
    if (!c.failed) c.keys = std::move(kept);
}

void PgStore::answer_count(Link &link, ReadJob &job, int64_t now, PgRead &read, StoreCompletion &c,
                           std::unique_lock<std::mutex> &lock) {
    std::vector<PgStatement> statements;
    statements.emplace_back(kBeginSnapshot);
    PgStatement count = pg_count_statement(job.filters, now);
    if (!count.sql.empty()) {
        statements.push_back(std::move(count));
        // The rows held back that this snapshot counts, so that those still held are taken off.
        std::vector<uint64_t> held_now;
        {
            std::lock_guard<std::mutex> guard(state_);
            held_now = held_xids_.keys();
        }
        std::vector<int64_t> xids(held_now.begin(), held_now.end());
        statements.push_back(std::move(PgStatement(std::string("SELECT ") + kPgEventColumns +
                                                   ", xid::text FROM event WHERE xid = ANY ($1::xid8[])")
                                           .add(pg_array(xids))));
    }
    statements.emplace_back("COMMIT");
    std::vector<Found> held_visible;
    // A count is whole or nothing: one cut short is refused.
    if (run_read(link, statements, {}, read, c) && !c.truncated) {
        const PGresult *r = read.results[1].get();
        const PGresult *visible = read.results[2].get();
        if (!pg_ok(r) || !pg_ok(visible)) {
            log_error(("count: " + pg_message(pg_ok(r) ? visible : r)).c_str());
            c.failed = true;
        } else {
            c.count = std::strtoll(PQgetvalue(r, 0, 0), nullptr, 10);
            add_found(visible, held_visible);
        }
    }
    settle_cut_read(c, read.wait.abandoned, job.filters);
    lock.lock();
    if (c.failed) return;
    for (const Found &f : held_visible) {
        if (!held_xids_.holds(f.xid)) continue; // answered meanwhile: its verdicts came first
        for (const Filter &filter : job.filters)
            if (filter_matches(filter, *f.event)) {
                c.count--;
                break;
            }
    }
}

} // namespace pg_store
