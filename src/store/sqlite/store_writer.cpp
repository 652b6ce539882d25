// The writer: each batch of submitted events in one transaction, and between batches the purge
// of expired and banned events and the deletions that requests to vanish ask for.
#include <algorithm>
#include <cstdio>
#include <string_view>
#include <unordered_set>

#include "nostr/search.h"
#include "store/sqlite/moderation_rows.h"
#include "store/sqlite/rows.h"
#include "store/sqlite/rules.h"
#include "store/sqlite/sqlite_store_impl.h"

namespace sqlite_store {

namespace {

constexpr int kVanishChunk = 200; // events a vanish step reads at a time, until its time is up

} // namespace

StoreVerdict SqliteStore::admit(const EventRecord &event, EventChanges changes, bool &new_row, int64_t &rowid,
                                bool &spoiled) {
    StoreVerdict verdict;
    verdict.reason = verdict.cause = kStoreFailed;
    new_row = false;
    if (!writable_) {
        verdict.reason = verdict.cause = kNotWritable;
        return verdict;
    }
    // An error such as a full disk may have rolled the whole transaction back. What came after
    // would then commit event by event, outside the batch, and be refused at its end all the same.
    if (sqlite3_get_autocommit(db_.get())) {
        spoiled = true;
        return verdict;
    }
    std::string refusal = banned_.counter >= 0 ? banned_refusal(banned_, event) : moderation_refusal(*cache_, event);
    if (refusal.empty()) refusal = refusal_before_store(*cache_, event, {vanish_requests_, deletion_requests_});
    if (!refusal.empty()) {
        if (refusal != kStoreFailed) log_warning(("Event refused: " + refusal).c_str());
        verdict.reason = verdict.cause = refusal;
        if (sqlite3_get_autocommit(db_.get())) spoiled = true;
        return verdict;
    }
    // The event, the versions it replaces and the events it deletes change together or not at all;
    // the rest of the batch stays.
    const bool savepoint = changes == EventChanges::InSavepoint;
    if (savepoint) {
        sqlite3_stmt *begin = cache_->get("SAVEPOINT event_changes");
        if (!begin || sqlite3_step(begin) != SQLITE_DONE) {
            log_error("Failed to begin transaction");
            return verdict;
        }
    }
    InsertResult inserted = insert_event_rows(*cache_, event, SearchRow::Later, &rowid);
    bool ok = inserted != InsertResult::Failed;
    if (inserted == InsertResult::Inserted && apply_after_store(*cache_, event) != 0) {
        log_error("Failed to apply replacement or deletion");
        ok = false;
    }
    if (savepoint) {
        if (!ok)
            if (sqlite3_stmt *rollback = cache_->get("ROLLBACK TO event_changes")) sqlite3_step(rollback);
        if (sqlite3_stmt *release = cache_->get("RELEASE event_changes")) sqlite3_step(release);
    }
    // Without a savepoint, part of a failed event's changes may be in the transaction.
    if ((!ok && !savepoint) || sqlite3_get_autocommit(db_.get())) spoiled = true;
    if (!ok) return verdict;
    verdict.accepted = true;
    verdict.reason.clear();
    verdict.cause.clear();
    verdict.stored_new = inserted == InsertResult::Inserted;
    new_row = verdict.stored_new;
    if (new_row && event.kind == 62) vanish_requests_ = true;
    if (new_row && event.kind == 5) deletion_requests_ = true;
    return verdict;
}

bool SqliteStore::begin_batch() {
    if (!exec(db_.get(), "BEGIN IMMEDIATE")) return false;
    // Once a transaction: the bans cannot change under it. When they cannot be read, admit looks
    // each event up, and answers its failure as it always did.
    refresh_banned(*cache_, banned_);
    // Most relays never store a request to vanish: then no event needs its author looked up.
    vanish_requests_ = any_vanish_request(*cache_) != 0;
    // Nor, until one stores a deletion request, its id or address looked up among their targets.
    deletion_requests_ = any_deletion_request(*cache_) != 0;
    return true;
}

Batch SqliteStore::write_batch(std::deque<Submitted> &events) {
    Batch batch;
    if (!admit_batch(events, batch)) {
        log_error((std::string("Failed to begin transaction: ") + sqlite3_errmsg(db_.get())).c_str());
        return batch;
    }
    const bool words = insert_batch_search_rows(batch);
    const size_t new_rows = hold_new_rows(batch);
    const bool committed = commit_batch(words, new_rows);
    settle_held_rows(batch, committed);
    return batch;
}

bool SqliteStore::admit_batch(std::deque<Submitted> &events, Batch &batch) {
    const auto deadline = std::chrono::steady_clock::now() + options_.batch_time;
    // Immediate: the write lock is taken (waiting out another process's write) before the rules
    // read, since a deferred transaction that has read cannot wait for the lock once another
    // writer has committed meanwhile; it would fail the whole batch at once.
    bool open = begin_batch();
    // First without a savepoint per event: each would copy every page its event touches first into
    // the statement journal, at a cost near that of the inserts. Almost every batch stands as it
    // is; once an event fails part-way, what the batch took is rolled back and stored again event
    // by event, as is the rest of the batch. Until then the lines of its events are kept, so that
    // each comes once, from the pass that stands.
    EventChanges changes = EventChanges::Together;
    bool spoiled = false; // with InSavepoint: SQLite rolled the transaction back
    const bool held = open;
    if (held) log_hold();
    while (!spoiled && !events.empty() && (batch.outcomes.empty() || std::chrono::steady_clock::now() < deadline)) {
        Submitted next = std::move(events.front());
        events.pop_front();
        Outcome outcome{next.ticket, std::move(next.event), {}, false};
        if (open) {
            outcome.verdict = admit(*outcome.event, changes, outcome.new_row, outcome.rowid, spoiled);
        } else {
            outcome.verdict.reason = outcome.verdict.cause = writable_ ? kStoreFailed : kNotWritable;
        }
        batch.outcomes.push_back(std::move(outcome));
        if (!spoiled || changes == EventChanges::InSavepoint) continue;
        changes = EventChanges::InSavepoint;
        spoiled = false;
        log_release_held(false);
        open = admit_again_one_by_one(batch, spoiled);
    }
    if (held && changes == EventChanges::Together) log_release_held(true);
    return open;
}

bool SqliteStore::admit_again_one_by_one(Batch &batch, bool &spoiled) {
    if (!sqlite3_get_autocommit(db_.get())) exec(db_.get(), "ROLLBACK");
    const bool open = begin_batch();
    // Once SQLite itself has rolled this one back, the events after are refused unwritten
    // (the commit fails, and refuses the batch), and the rest waits for the next batch.
    for (Outcome &o : batch.outcomes) {
        o.new_row = false;
        if (open && !spoiled) {
            o.verdict = admit(*o.event, EventChanges::InSavepoint, o.new_row, o.rowid, spoiled);
        } else {
            const char *reason = writable_ ? kStoreFailed : kNotWritable;
            o.verdict = {false, false, reason, reason};
        }
    }
    return open;
}

bool SqliteStore::insert_batch_search_rows(const Batch &batch) {
    // The search rows of the batch, after its last savepoint (see SearchRow): one flush of the
    // search table at the commit. A failure refuses the whole batch, as a failed commit does.
    // An event of the batch can have been deleted only by a later one of its author that replaces
    // or deletes (the rules touch no other author's events); only those are looked for again.
    std::vector<InsertedRow> inserted;
    std::unordered_set<std::string_view> deleting_later;
    for (auto o = batch.outcomes.rbegin(); o != batch.outcomes.rend(); ++o) {
        if (!o->new_row) continue;
        const EventRecord &event = *o->event;
        inserted.push_back({o->rowid, &event, deleting_later.contains(event.pubkey)});
        if (event.kind == 5 || event.kind_class == KindClass::Replaceable || event.kind_class == KindClass::Addressable)
            deleting_later.insert(event.pubkey);
    }
    std::reverse(inserted.begin(), inserted.end());
    const bool words = insert_search_rows(*cache_, inserted, g_search.kinds);
    if (!words) log_error("Failed to index events for search");
    return words;
}

size_t SqliteStore::hold_new_rows(const Batch &batch) {
    // Held back before they become visible: a reader that sees the commit must also see them held.
    size_t new_rows = 0;
    std::lock_guard<std::mutex> lock(state_);
    for (const Outcome &o : batch.outcomes)
        if (o.new_row) {
            held_.hold(o.event->id, o.event);
            new_rows++;
        }
    return new_rows;
}

bool SqliteStore::commit_batch(bool words, size_t new_rows) {
    // An error such as a full disk may already have rolled the transaction back; then COMMIT fails
    // too, and every event of the batch is refused rather than silently half-kept.
    const bool committed = words && !sqlite3_get_autocommit(db_.get()) && exec(db_.get(), "COMMIT");
    if (!committed) {
        char message[256];
        std::snprintf(message, sizeof message, "Failed to commit %zu events: %s", new_rows, sqlite3_errmsg(db_.get()));
        log_error(message);
        if (!sqlite3_get_autocommit(db_.get())) exec(db_.get(), "ROLLBACK");
    }
    return committed;
}

void SqliteStore::settle_held_rows(Batch &batch, bool committed) {
    std::lock_guard<std::mutex> lock(state_);
    for (Outcome &o : batch.outcomes) {
        if (!o.new_row) continue;
        if (committed) {
            held_.committed(o.event->id);
        } else {
            held_.release(o.event->id);
            o.new_row = false;
        }
    }
    if (!committed)
        for (Outcome &o : batch.outcomes)
            if (o.verdict.accepted) o.verdict = {false, false, kStoreFailed, kStoreFailed};
    batch.committed = committed;
}

// Expired events go in small batches on a schedule that load does not push back: a flood of
// events must not keep expired ones served.
void SqliteStore::purge_when_due() {
    purge_banned();
    auto now = std::chrono::steady_clock::now();
    if (!more_to_purge_ && now < next_purge_) return;
    next_purge_ = now + options_.purge_every;
    if (!exec(db_.get(), "BEGIN IMMEDIATE")) return;
    int purged = purge_expired_events(*cache_, unix_now(), kPurgeBatch);
    if (purged < 0 || !exec(db_.get(), "COMMIT")) {
        if (!sqlite3_get_autocommit(db_.get())) exec(db_.get(), "ROLLBACK");
        log_error("Failed to purge expired events");
        more_to_purge_ = false;
        return;
    }
    // A full batch means more are waiting: go on after the next batch instead of in 30 seconds.
    more_to_purge_ = purged == kPurgeBatch;
    log_purged_expired(purged);
}

// Stored events of banned pubkeys and banned events go in small transactions between batches,
// as soon as the counter shows a change, so that a ban of a prolific author does not hold up
// the writes of everyone else.
void SqliteStore::purge_banned() {
    auto now = std::chrono::steady_clock::now();
    int64_t counter = read_moderation_counter(*cache_);
    if (counter < 0 || (counter == moderation_seen_ && !more_banned_ && now < next_ban_scan_)) return;
    moderation_seen_ = counter;
    next_ban_scan_ = now + options_.purge_every;
    if (!exec(db_.get(), "BEGIN IMMEDIATE")) return;
    int deleted = delete_banned_events(*cache_, kPurgeBatch);
    if (deleted < 0 || !exec(db_.get(), "COMMIT")) {
        if (!sqlite3_get_autocommit(db_.get())) exec(db_.get(), "ROLLBACK");
        log_error("Failed to delete the events of banned pubkeys");
        more_banned_ = false;
        return;
    }
    more_banned_ = deleted == kPurgeBatch;
    log_deleted_banned(deleted);
}

void SqliteStore::run_writer() {
    std::unique_lock<std::mutex> lock(state_);
    for (;;) {
        write_work_.wait_for(lock, retention_pause(retention_),
                             [this] { return stopping_writer_ || !write_queue_.empty() || vanishing_ || moderation_changed_; });
        moderation_changed_ = false;
        if (write_queue_.empty()) {
            if (stopping_writer_) return;
            lock.unlock();
            // Woken for a vanish, the purge keeps its own schedule (its first after a second).
            if (vanishing_)
                vanish_step();
            else
                purge_when_due();
            retention_when_due();
            log_flush();
            lock.lock();
            continue;
        }
        std::deque<Submitted> events;
        while (!write_queue_.empty() && events.size() < options_.batch_events) {
            events.push_back(std::move(write_queue_.front()));
            write_queue_.pop_front();
        }
        lock.unlock();
        Batch batch = write_batch(events);
        purge_when_due();
        log_flush();
        lock.lock();
        // What the time bound left goes first into the next batch, in its order.
        while (!events.empty()) {
            write_queue_.push_front(std::move(events.back()));
            events.pop_back();
        }
        for (const Outcome &o : batch.outcomes)
            if (o.new_row && o.event->kind == 62) vanishing_ = true;
        // Every batch goes the same way, so that verdicts come back in the order of submission.
        unsynced_batches_.push_back(std::move(batch));
        sync_work_.notify_one();
        // A vanish goes on between batches, each step for at most a batch's time, after the
        // batch is on its way: writes keep being answered while a large author is deleted.
        if (vanishing_) {
            lock.unlock();
            vanish_step();
            lock.lock();
        }
        // Retention too, once the batch is on its way.
        lock.unlock();
        retention_when_due();
        lock.lock();
    }
}

void SqliteStore::vanish_step() {
    if (!vanishing_ || !writable_) return;
    // Without a write lock when nothing is pending (at every start, tools too).
    {
        sqlite3_stmt *pending = cache_->get("SELECT 1 FROM vanished WHERE pending = 1 LIMIT 1");
        if (!pending) {
            vanishing_ = false;
            return;
        }
        StatementReset reset{pending};
        if (sqlite3_step(pending) != SQLITE_ROW) {
            vanishing_ = false;
            return;
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + options_.batch_time;
    if (!exec(db_.get(), "BEGIN IMMEDIATE")) return;
    int64_t deleted = 0;
    bool done = false, failed = false;
    do {
        const int n = delete_vanished_events(*cache_, kVanishChunk, done);
        if (n < 0) {
            failed = true;
            break;
        }
        deleted += n;
    } while (!done && std::chrono::steady_clock::now() < deadline);
    if (failed || !exec(db_.get(), "COMMIT")) {
        if (!sqlite3_get_autocommit(db_.get())) exec(db_.get(), "ROLLBACK");
        // Left for the next start rather than tried again at every batch.
        log_error("Failed to delete the events of a pubkey that asked to vanish");
        vanishing_ = false;
        return;
    }
    vanish_deleted_ += deleted;
    vanish_steps_++;
    if (!done) return;
    vanishing_ = false;
    if (vanish_deleted_ > 0) {
        char message[96];
        std::snprintf(message, sizeof message, "Deleted %lld events of pubkeys that asked to vanish, in %lld steps",
                      static_cast<long long>(vanish_deleted_), static_cast<long long>(vanish_steps_));
        log_info(message);
    }
    vanish_deleted_ = vanish_steps_ = 0;
}

} // namespace sqlite_store
