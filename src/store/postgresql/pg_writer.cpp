// The writer: each batch of submitted events as one transaction in one pipeline, and between
// batches the purge of expired and banned events.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>

#include "nostr/deletion.h"
#include "store/postgresql/pg_moderation.h"
#include "store/postgresql/pg_query.h"
#include "store/postgresql/pg_search.h"
#include "store/postgresql/pg_store_impl.h"
#include "nostr/search.h"

namespace pg_store {

namespace {

// batch_verdicts picks between the first two: the server answered but the batch did not commit, or
// the connection was missing or broke on the way.
constexpr const char *kStoreFailed = "error: failed to store event";
constexpr const char *kUnavailable = "error: database unavailable";
constexpr const char *kNotUtf8 = "invalid: text that is not UTF-8";
// Events of one author that the rules relate (versions at an address, deletion requests) are
// written by one process at a time: their batches take a lock per author bucket, in ascending
// order so that two batches never wait for each other in a cycle. Few buckets keep the locks a
// batch holds far below the server's lock table.
constexpr uint32_t kLockBuckets = 256;

// Decodes each sequence and checks its value as well as its shape. PostgreSQL refuses malformed
// UTF-8 in a UTF-8 database, and one refused statement would fail the transaction for the whole
// batch, so such events are found before anything is sent.
bool valid_utf8(std::string_view text) {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            i++;
            continue;
        }
        size_t len = 0;
        uint32_t code = 0;
        if ((c & 0xe0) == 0xc0) len = 2, code = c & 0x1f;
        else if ((c & 0xf0) == 0xe0) len = 3, code = c & 0x0f;
        else if ((c & 0xf8) == 0xf0) len = 4, code = c & 0x07;
        else return false;
        // Checked before the continuation bytes are read, so a sequence cut off at the end of the
        // text is refused without reading past it.
        if (i + len > n) return false;
        for (size_t k = 1; k < len; k++) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xc0) != 0x80) return false;
            code = (code << 6) | (cc & 0x3f);
        }
        // Refuses values written longer than needed, values above U+10FFFF and surrogates. C0 80
        // decodes to 0, which is below 0x80 for a two-byte sequence; ED A0 80 decodes to 0xD800,
        // the first surrogate.
        if ((len == 2 && code < 0x80) || (len == 3 && code < 0x800) || (len == 4 && (code < 0x10000 || code > 0x10ffff)) ||
            (code >= 0xd800 && code < 0xe000))
            return false;
        i += len;
    }
    return true;
}

bool event_is_utf8(const EventRecord &event) {
    if (!valid_utf8(event.content)) return false;
    for (const auto &tag : event.tags)
        for (const std::string &element : tag)
            if (!valid_utf8(element)) return false;
    return true;
}

// A 32-bit FNV-1a hash, written out so that every process maps a pubkey to the same bucket,
// without which their locks would not meet. Two authors may share a bucket; their batches then
// wait for each other needlessly, but nothing else changes.
uint32_t author_bucket(std::string_view pubkey) {
    uint32_t hash = 2166136261u;
    for (char c : pubkey) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    return hash % kLockBuckets;
}

int kind_class_code(KindClass kind_class) {
    switch (kind_class) {
    case KindClass::Replaceable: return 1;
    case KindClass::Addressable: return 3;
    default: return 0;
    }
}

// The values are bound by position, so the order of the add calls must follow $1 to $17 in the
// SQL. A value that does not apply is sent as null, never skipped, or all the later ones would
// shift.
PgStatement store_statement(const EventRecord &event, int64_t origin) {
    PgStatement s("SELECT pellmire_store_event($1, $2, $3::int8, $4::int, $5, $6, $7, $8, $9::int8, $10::int8, "
                  "$11::int, $12::text[], $13::text[], $14::text[], $15::text[], $16::int[], $17::text[])");
    s.add(event.id).add(event.pubkey).add(event.created_at).add(event.kind).add(event.content).add(event.sig);
    s.add(pg_tags_text(event));
    if (event.kind_class == KindClass::Addressable) s.add(event.d_value);
    else s.add_null();
    if (event.expiration) s.add(*event.expiration);
    else s.add_null();
    s.add(origin).add(static_cast<int64_t>(kind_class_code(event.kind_class)));
    std::vector<std::string> names, values;
    for (const auto &tag : event.tags) {
        // Only tags with a one-letter ASCII name and a value are sent for lookup, with their first
        // value alone. ["t","cats","x"] gives the name t and the value cats, while ["t"] and
        // ["title","x"] are left out. names and values stay parallel: entry i of both comes from
        // the same tag.
        if (tag.size() < 2 || tag[0].size() != 1) continue;
        const char letter = tag[0][0];
        if (!((letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z'))) continue;
        names.push_back(tag[0]);
        values.push_back(tag[1]);
    }
    s.add(pg_array(names)).add(pg_array(values));
    DeletionTargets targets;
    // Only a deletion request (kind 5) names targets; for other events the four arrays below are
    // sent empty. addresses, kinds and ds are parallel, one entry per address.
    if (event.kind == 5) targets = deletion_targets(event);
    std::vector<std::string> addresses, ds;
    std::vector<int64_t> kinds;
    for (const DeletionTargets::Address &a : targets.addresses) {
        addresses.push_back(a.text);
        kinds.push_back(a.kind);
        ds.push_back(a.d);
    }
    s.add(pg_array(targets.ids)).add(pg_array(addresses)).add(pg_array(kinds)).add(pg_array(ds));
    return s;
}


// The verdicts of the events the pipeline held, as its run decides them (each logged); returns
// how many events are durable.
uint32_t batch_verdicts(const BatchPipeline &pipeline, const BatchRun &run, std::vector<StoreVerdict> &verdicts) {
    // Counts events already in the database as well as new ones, since both are on record once the
    // batch has committed.
    uint32_t durable = 0;
    for (size_t i = 0; i < verdicts.size(); i++) {
        if (pipeline.statement_of[i] == SIZE_MAX) {
            log_warning((std::string("Event refused: ") + verdicts[i].reason).c_str());
            continue;
        }
        StoreVerdict &v = verdicts[i];
        // When the connection breaks during the COMMIT, the events may have been stored all the
        // same. They are still refused here; a client that sends one again then gets the "exists"
        // outcome, which is an OK true.
        if (!run.committed) {
            // Unknown or failed: never OK true for what may not be on the disk.
            const char *reason = run.ran && run.reached ? kStoreFailed : kUnavailable;
            v = {false, false, reason, reason};
            continue;
        }
        // run.results starts after the BEGIN, so statement n has its result at n - 1: in a batch
        // without locks the first event is statement 1 and its result is at 0.
        const PGresult *r = run.results[pipeline.statement_of[i] - 1].get();
        std::string outcome = PQntuples(r) == 1 ? PQgetvalue(r, 0, 0) : "error";
        // An empty outcome means the event was stored, and "exists" that it was there before.
        // Other text is the refusal itself and goes to the client as the reason.
        if (outcome.empty()) {
            log_success("Event stored in database");
            v = {true, true, "", ""};
            durable++;
        } else if (outcome == "exists") {
            log_warning("Event already exists in database");
            v = {true, false, "", ""};
            durable++;
        } else {
            log_warning(("Event refused: " + outcome).c_str());
            v = {false, false, outcome, outcome};
        }
    }
    return durable;
}

} // namespace

// state_ is held while the queue and flags are looked at and released for all database work, so
// that submitters and readers do not wait for the server.
void PgStore::run_writer() {
    std::unique_lock<std::mutex> lock(state_);
    for (;;) {
        // The wait also ends after the retention pause with nothing queued, which is what keeps
        // the purges and the retention steps going on an idle relay.
        write_work_.wait_for(lock, retention_pause(retention_),
                             [this] { return stopping_writer_ || !write_queue_.empty() || moderation_changed_; });
        if (write_queue_.empty()) {
            // Looked at only when the queue is empty, so a stop first drains the writes still
            // waiting.
            if (stopping_writer_) return;
            lock.unlock();
            purge_when_due();
            retention_when_due();
            log_flush();
            lock.lock();
            continue;
        }
        std::vector<Submitted> batch;
        // What exceeds batch_events stays queued, and the next wait returns at once because the
        // queue is not empty.
        while (!write_queue_.empty() && batch.size() < options_.batch_events) {
            batch.push_back(std::move(write_queue_.front()));
            write_queue_.pop_front();
        }
        lock.unlock();
        write_batch(batch);
        purge_when_due();
        log_flush();
        wake_now();
        // After the verdicts are out: a step never holds up the batch before it.
        retention_when_due();
        lock.lock();
    }
}

// verdicts has one entry per event, at the same index as in batch. Publishing happens whatever the
// run's outcome, so events of a failed batch get an answer too.
void PgStore::write_batch(std::vector<Submitted> &batch) {
    std::vector<StoreVerdict> verdicts(batch.size());
    BatchPipeline pipeline = batch_pipeline(batch, verdicts);
    BatchRun run = run_batch(pipeline, batch.size());
    const uint32_t durable = batch_verdicts(pipeline, run, verdicts);
    publish_batch(batch, verdicts, run, durable);
}

// Take an addressable event without words, a searchable plain note and an event with bad text. The
// statements are 0 BEGIN, 1 the locks, 2 the first event, 3 the note, 4 its words, 5 COMMIT and 6
// NOTIFY. So first_event is 2, commit_at is 5 and statement_of is 2, 3, SIZE_MAX.
BatchPipeline PgStore::batch_pipeline(const std::vector<Submitted> &batch, std::vector<StoreVerdict> &verdicts) const {
    BatchPipeline pipeline;
    std::vector<PgStatement> &statements = pipeline.statements;
    pipeline.statement_of.assign(batch.size(), SIZE_MAX);
    statements.emplace_back("BEGIN");
    std::vector<int64_t> buckets;
    for (const Submitted &s : batch)
        if (s.event->kind == 5 || s.event->kind_class == KindClass::Replaceable ||
            s.event->kind_class == KindClass::Addressable)
            buckets.push_back(author_bucket(s.event->pubkey));
    // unnest yields the array in its own order, so this sort decides the order in which the locks
    // are taken. The server releases them when the transaction ends.
    std::sort(buckets.begin(), buckets.end());
    buckets.erase(std::unique(buckets.begin(), buckets.end()), buckets.end());
    if (!buckets.empty())
        statements.push_back(
            std::move(PgStatement("SELECT pg_advisory_xact_lock(b) FROM unnest($1::int8[]) AS b").add(pg_array(buckets))));
    pipeline.first_event = statements.size();
    for (size_t i = 0; i < batch.size(); i++) {
        if (!event_is_utf8(*batch[i].event)) {
            verdicts[i] = {false, false, kNotUtf8, kNotUtf8};
            continue;
        }
        // Points at the event's own statement, not at the insert of its words, because the verdict
        // is read from that result.
        pipeline.statement_of[i] = statements.size();
        statements.push_back(store_statement(*batch[i].event, origin_));
        // Must come after the event's statement in the same transaction: it adds words only for a
        // row that this transaction wrote.
        if (std::optional<PgStatement> index = pg_search_index_statement(*batch[i].event, g_search.kinds))
            statements.push_back(std::move(*index));
    }
    pipeline.commit_at = statements.size();
    statements.emplace_back("COMMIT");
    // After the COMMIT, in a transaction of its own: a NOTIFY inside the write transaction would
    // hold the server's notification lock until the commit is on the disk.
    statements.emplace_back(std::string("NOTIFY ") + kChannel);
    return pipeline;
}

// Takes two exchanges with the server: one opens the transaction and learns its id, the other
// sends all the rest. A connection that broke is dropped, so the next batch gets a new one; a
// statement the server refused leaves it in place.
BatchRun PgStore::run_batch(BatchPipeline &pipeline, size_t events) {
    BatchRun run;
    // Compares positions rather than counting statements, since BEGIN, COMMIT, NOTIFY and perhaps
    // the locks are there even when every event was left out.
    if (pipeline.commit_at == pipeline.first_event) {
        run.ran = true; // nothing to write
        return run;
    }
    PGconn *conn = writer_link_.get();
    if (!conn) return run;
    run.reached = true;
    std::string error;
    PgWait wait;
    run.ran = begin_held_transaction(conn, pipeline, run, wait, error);
    // Starts after the BEGIN, which begin_held_transaction has already moved out and sent.
    std::span<const PgStatement> rest(pipeline.statements.begin() + 1, pipeline.statements.end());
    if (run.ran && run.xid) run.ran = pg_run(conn, rest, run.results, wait, error);
    if (!run.ran) {
        writer_link_.drop(error);
    } else if (!run.xid) {
        // When BEGIN itself succeeded, the failure is in the second result, the query for the
        // transaction id.
        log_error(("Failed to begin transaction: " + pg_message(run.results[pg_ok(run.results[0].get()) ? 1 : 0].get())).c_str());
        // If only the id query failed, the transaction is open but aborted, and the next batch
        // could not begin on this connection without ending it.
        pg_run_one(conn, PgStatement("ROLLBACK"), error);
    } else {
        // results now hold the statements after BEGIN.
        run.committed = pg_ok(run.results[pipeline.commit_at - 1].get());
        // After a failed statement the server skips the rest of the pipeline, so the COMMIT fails
        // as well. The first failed result is the one that holds the cause.
        if (!run.committed) {
            std::string why;
            for (const PgResultPtr &r : run.results)
                if (!pg_ok(r.get())) {
                    why = pg_message(r.get());
                    break;
                }
            char message[512];
            // Events left out for bad text are not counted: a batch of 10 with 2 of them logs 8.
            const size_t written =
                events - static_cast<size_t>(std::count(pipeline.statement_of.begin(), pipeline.statement_of.end(), SIZE_MAX));
            std::snprintf(message, sizeof message, "Failed to commit %zu events: %s", written, why.c_str());
            log_error(message);
        }
    }
    return run;
}

bool PgStore::begin_held_transaction(PGconn *conn, BatchPipeline &pipeline, BatchRun &run, PgWait &wait,
                                     std::string &error) {
    // The transaction is known, and its rows held back, before anything is written: a reader
    // that sees the commit must see them held.
    std::vector<PgStatement> begin;
    begin.push_back(std::move(pipeline.statements[0]));
    begin.emplace_back("SELECT pg_current_xact_id()::text");
    const bool ran = pg_run(conn, begin, run.results, wait, error);
    if (ran && pg_ok(run.results[0].get()) && pg_ok(run.results[1].get())) {
        // Asking for the id makes the server assign one at once, although nothing has been written
        // yet.
        run.xid = std::strtoull(PQgetvalue(run.results[1].get(), 0, 0), nullptr, 10);
        std::lock_guard<std::mutex> lock(state_);
        held_xids_.hold(*run.xid);
    }
    // True even when the server refused the transaction, as the connection still works; the caller
    // tells that case by the unset xid.
    return ran;
}

void PgStore::publish_batch(std::vector<Submitted> &batch, std::vector<StoreVerdict> &verdicts, const BatchRun &run,
                            uint32_t durable) {
    // One lock covers the release and all the verdicts, so a reader cannot see the batch's rows as
    // free while some of its verdicts are still missing.
    std::lock_guard<std::mutex> lock(state_);
    if (run.xid) held_xids_.release(*run.xid);
    // The batch's durable count goes with the last verdict only, and 0 with the others, so it is
    // passed on just once.
    for (size_t i = 0; i < batch.size(); i++)
        push_verdict(batch[i].ticket, std::move(verdicts[i]), std::move(batch[i].event),
                     i + 1 == batch.size() && run.committed ? durable : 0);
    writes_pending_.fetch_sub(batch.size(), std::memory_order_relaxed);
    completed_.notify_all();
}

void PgStore::purge_when_due() {
    purge_banned();
    auto now = std::chrono::steady_clock::now();
    if (!more_to_purge_ && now < next_purge_) return;
    // Set before the connection is tried, so while the database is away the next attempt waits for
    // purge_every.
    next_purge_ = now + options_.purge_every;
    more_to_purge_ = false;
    PGconn *conn = writer_link_.get();
    if (!conn) return;
    std::string error;
    PgResultPtr r = pg_run_one(conn, std::move(PgStatement("SELECT pellmire_purge_expired($1::int8, $2::int)")
                                                   .add(unix_now())
                                                   .add(int64_t{kPurgeBatch})),
                               error);
    if (!r) {
        writer_link_.drop(error);
        return;
    }
    if (!pg_ok(r.get())) {
        log_error(("Failed to purge expired events: " + pg_message(r.get())).c_str());
        return;
    }
    int purged = std::atoi(PQgetvalue(r.get(), 0, 0));
    // A full chunk suggests that more is left, so the next call goes on without waiting: 500
    // purged continues, 120 rests until next_purge_.
    more_to_purge_ = purged == kPurgeBatch;
    log_purged_expired(purged);
}

// Stored events of banned pubkeys and banned events go in small transactions between batches,
// as soon as the lists change (here, or in another process: the listener sees the counter move),
// so that a ban of a prolific author does not hold up the writes of everyone else.
void PgStore::purge_banned() {
    bool changed;
    {
        std::lock_guard<std::mutex> lock(state_);
        // The flag is taken and cleared in one step under the lock. A change that arrives during
        // the deletion below sets it again and leads to another pass.
        changed = std::exchange(moderation_changed_, false);
    }
    auto now = std::chrono::steady_clock::now();
    if (!changed && !more_banned_ && now < next_ban_scan_) return;
    PGconn *conn = writer_link_.get();
    if (!conn) {
        // The flag was cleared above, so the change has to be remembered here or it would be
        // forgotten until the next timed scan.
        more_banned_ = more_banned_ || changed; // once the database is back
        return;
    }
    next_ban_scan_ = now + options_.purge_every;
    std::string error;
    int deleted = pg_delete_banned(conn, kPurgeBatch, error);
    if (deleted < 0) {
        if (pg_connection_bad(conn)) {
            writer_link_.drop(error);
            more_banned_ = true;
        } else {
            log_error(("Failed to delete the events of banned pubkeys: " + error).c_str());
            // An error from the server itself is not retried at once; the next pass comes with a
            // new change or at next_ban_scan_.
            more_banned_ = false;
        }
        return;
    }
    more_banned_ = deleted == kPurgeBatch;
    log_deleted_banned(deleted);
}

void PgStore::note_counter(int64_t counter) {
    // A negative counter means that the reading failed, so the last known value stays.
    if (counter < 0) return;
    // The exchange lets only one of several threads bringing the same new number go on. If the
    // counter is 7 and two threads report 8, the first sees 7 and notes the change, and the second
    // sees 8 and returns.
    if (moderation_counter_.exchange(counter) == counter) return;
    note_moderation_change();
}

} // namespace pg_store
