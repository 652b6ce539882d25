// The readers: each takes the next read of the fair queue and answers it from one snapshot of
// its own connection, leaving out the rows held back.
#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "nostr/hll.h"
#include "store/sqlite/query.h"
#include "store/sqlite/rows.h"
#include "store/sqlite/sqlite_store_impl.h"
#include "utils.h"

namespace sqlite_store {

namespace {

constexpr int kReaderSpinMicroseconds = 50;

bool run_cached(StatementCache &cache, std::string_view sql) {
    sqlite3_stmt *statement = cache.get(sql);
    if (!statement) return false;
    StatementReset reset{statement};
    const int rc = sqlite3_step(statement);
    return rc == SQLITE_DONE || rc == SQLITE_ROW;
}

// A reader's snapshot, fixed by its first read, from statements prepared once per connection:
// sqlite3_exec would parse the three for every request.
bool begin_snapshot(StatementCache &cache) {
    return run_cached(cache, "BEGIN") && run_cached(cache, "SELECT 1 FROM sqlite_schema LIMIT 1");
}

void end_snapshot(StatementCache &cache) {
    if (!run_cached(cache, "COMMIT") && !sqlite3_get_autocommit(cache.db())) exec(cache.db(), "ROLLBACK");
}

int watch_read(void *context) {
    auto &watch = *static_cast<ReadWatch *>(context);
    if (watch.abandon->load(std::memory_order_relaxed) || (*watch.abandon_reads && (*watch.abandon_reads)())) {
        watch.abandoned = true;
        return 1;
    }
    if (std::chrono::steady_clock::now() >= watch.deadline) {
        watch.over_budget = true;
        return 1;
    }
    return 0;
}

int64_t single_value(StatementCache &cache, const char *sql, int64_t bound, int64_t absent) {
    sqlite3_stmt *statement = cache.get(sql);
    if (!statement) return -1;
    StatementReset reset{statement};
    if (bound != INT64_MIN) sqlite3_bind_int64(statement, 1, bound);
    if (sqlite3_step(statement) != SQLITE_ROW) return -1;
    return sqlite3_column_type(statement, 0) == SQLITE_NULL ? absent : sqlite3_column_int64(statement, 0);
}

// Whether the reader's snapshot holds the event of this id. A failed lookup says it does.
bool row_in_snapshot(StatementCache &cache, const std::string &id) {
    sqlite3_stmt *statement = cache.get("SELECT 1 FROM event WHERE id = ?");
    if (!statement) return true;
    StatementReset reset{statement};
    sqlite3_bind_text(statement, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    const int step = sqlite3_step(statement);
    return step != SQLITE_DONE;
}

// After a read: settles what its budget cut, ends its snapshot and takes state_, under which the
// held rows are left out of the answer.
void end_read(StatementCache &cache, ReadWatch &watch, const StoreCore::ReadJob &job, StoreCompletion &c,
              std::unique_lock<std::mutex> &lock) {
    settle_cut_read(c, watch.abandoned, job.filters);
    watch.deadline = std::chrono::steady_clock::time_point::max();
    end_snapshot(cache);
    lock.lock();
}

// The key set without the held rows, which are still held (state_ held): whatever this
// snapshot holds of them is still held now. Each is looked up by its time and id; only a set that
// holds one is copied without them.
std::shared_ptr<const std::vector<EventKey>> without_held_keys(const HeldRows<std::string> &held_rows,
                                                               std::shared_ptr<const std::vector<EventKey>> keys) {
    std::vector<EventKey> held;
    held_rows.for_each([&](const std::string &id, const EventPtr &event) {
        EventKey key;
        key.created_at = event->created_at;
        if (nostr_hex_to_bytes(id.c_str(), key.id.data(), key.id.size()) != 0) return;
        if (std::binary_search(keys->begin(), keys->end(), key, key_less)) held.push_back(key);
    });
    if (held.empty()) return keys;
    std::sort(held.begin(), held.end(), key_less);
    auto kept = std::make_shared<std::vector<EventKey>>();
    kept->reserve(keys->size() - held.size());
    for (const EventKey &key : *keys)
        if (!std::binary_search(held.begin(), held.end(), key, key_less)) kept->push_back(key);
    return kept;
}

} // namespace

std::condition_variable *SqliteStore::reader_for_new_read() {
    queued_reads_.store(read_queue_.ready());
    // A job its source may not have out yet waits for one of that source's to end, whose
    // reader takes it.
    if (idle_readers_.empty() || reader_spinning_.load() || !read_queue_.ready()) return nullptr;
    std::condition_variable *idle = reader_wake_[idle_readers_.back()].get();
    idle_readers_.pop_back();
    return idle;
}

void SqliteStore::answer(StatementCache &cache, ReadWatch &watch, ReadJob &job, size_t reader,
                         std::unique_lock<std::mutex> &lock) {
    StoreCompletion c;
    c.kind = job.kind;
    c.ticket = job.ticket;
    const int64_t now = unix_now();
    watch.over_budget = watch.abandoned = false;
    watch.deadline = read_deadline(job.kind, options_.query_budget, options_.keys_budget);
    if (job.kind == StoreCompletion::Kind::Events)
        answer_events(cache, watch, job, now, c, lock);
    else if (job.kind == StoreCompletion::Kind::Keys)
        answer_keys(cache, watch, job, reader, now, c, lock);
    else if (const std::optional<int> registers_at = hll_offset(job.filters))
        answer_count_with_registers(cache, watch, job, *registers_at, now, c, lock);
    else
        answer_count(cache, watch, job, now, c, lock);
    if (job.prepare && job.kind == StoreCompletion::Kind::Events && !c.failed) {
        // Outside the lock, so that the readers prepare their answers side by side. What was
        // held back stays left out: its verdict, ahead or behind, brings it live.
        lock.unlock();
        job.prepare(c);
        lock.lock();
    }
    push(std::move(c));
    completed_.notify_all();
}

bool SqliteStore::begin_counting_snapshot(StatementCache &cache, std::vector<EventPtr> &held_in_snapshot,
                                          std::unique_lock<std::mutex> &lock) {
    // A count cannot leave rows out one by one: it subtracts the held rows its snapshot holds,
    // so that snapshot is fixed (by its first read) while no commit changes what is held.
    lock.lock();
    const bool open = begin_snapshot(cache);
    held_in_snapshot = held_.committed_events();
    lock.unlock();
    return open;
}

void SqliteStore::answer_events(StatementCache &cache, ReadWatch &watch, const ReadJob &job, int64_t now,
                                StoreCompletion &c, std::unique_lock<std::mutex> &lock) {
    // Rows are held back before their commit makes them visible, and released only with their
    // verdicts: so whatever this snapshot holds is either still held when the answer is pushed,
    // or its verdict is ahead of the answer. The snapshot needs no lock.
    std::vector<EventPtr> found;
    if (!begin_snapshot(cache)) {
        c.failed = true;
    } else {
        bool interrupted = false;
        const int expired = any_expired(cache, now, &interrupted);
        std::optional<std::vector<FoundEvent>> rows;
        if (expired >= 0) rows = query_events(cache, job.filters, now, &interrupted, expired == 0);
        if (!rows) {
            c.failed = true;
        } else {
            found.reserve(rows->size());
            for (FoundEvent &row : *rows) {
                auto event = std::make_shared<EventRecord>();
                if (!row.text.empty()) event->text = std::move(row.text);
                if (!event->text.empty() || (load_event_text(cache, row.rowid, event->text) && !event->text.empty())) {
                    // The answer needs only the text and what orders and holds back the events.
                    event->id = std::move(row.id);
                    event->created_at = row.created_at;
                    found.push_back(std::move(event));
                } else if (load_event(cache, row.id, *event)) {
                    found.push_back(std::move(event));
                } else if (watch.over_budget || watch.abandoned) {
                    // The ids are sorted: the events loaded so far are a prefix of them.
                    interrupted = true;
                    break;
                }
            }
        }
        c.truncated = interrupted;
    }
    end_read(cache, watch, job, c, lock);
    take_unheld(held_, found, c.events, [](const EventPtr &event) -> const std::string & { return event->id; },
                [](EventPtr &event) -> EventPtr & { return event; });
}

void SqliteStore::answer_count(StatementCache &cache, ReadWatch &watch, const ReadJob &job, int64_t now,
                               StoreCompletion &c, std::unique_lock<std::mutex> &lock) {
    std::vector<EventPtr> held_in_snapshot;
    if (!begin_counting_snapshot(cache, held_in_snapshot, lock)) {
        c.failed = true;
    } else {
        bool interrupted = false;
        c.count = count_events(cache, job.filters, now, &interrupted);
        c.failed = c.count < 0;
        c.truncated = interrupted;
        // Only a held row that this snapshot counted may be taken off again: an event that a
        // later one of its batch replaced or deleted is held with the batch, but its row is gone,
        // and taking it off as well counted too few (below zero on an empty answer).
        // Those the filters do not match are let go first, so that a count beside a large batch
        // looks up only what it might take off.
        if (!c.failed) std::erase_if(held_in_snapshot, [&](const EventPtr &event) {
            const bool matches = std::any_of(job.filters.begin(), job.filters.end(),
                                             [&](const Filter &filter) { return filter_matches(filter, *event); });
            return !matches || !row_in_snapshot(cache, event->id);
        });
    }
    end_read(cache, watch, job, c, lock);
    if (c.failed) return;
    // Each matches and was counted; synced meanwhile, its verdict came first and it stays.
    for (const EventPtr &event : held_in_snapshot)
        if (held_.holds(event->id)) c.count--;
}

void SqliteStore::answer_count_with_registers(StatementCache &cache, ReadWatch &watch, const ReadJob &job,
                                              int registers_at, int64_t now, StoreCompletion &c,
                                              std::unique_lock<std::mutex> &lock) {
    std::vector<EventPtr> held_in_snapshot;
    HllRegisters registers{};
    std::vector<std::pair<std::string, std::string>> held_rows; // (id, pubkey)
    if (!begin_counting_snapshot(cache, held_in_snapshot, lock)) {
        c.failed = true;
    } else {
        // The registers cannot subtract what the snapshot holds of the held rows, as the count
        // does: those rows are set aside, and added at the end if they are no longer held.
        std::unordered_set<std::string_view> held_ids;
        for (const EventPtr &event : held_in_snapshot) held_ids.insert(event->id);
        bool interrupted = false;
        int64_t counted = 0;
        const bool visited = visit_matching_authors(cache, job.filters[0], now, [&](std::string_view id, std::string_view pubkey) {
            if (held_ids.contains(id)) {
                held_rows.emplace_back(std::string(id), std::string(pubkey));
                return;
            }
            ++counted;
            hll_add(registers, registers_at, pubkey);
        }, &interrupted);
        c.count = counted;
        c.failed = !visited;
        c.truncated = interrupted;
    }
    end_read(cache, watch, job, c, lock);
    if (c.failed) return;
    for (const auto &[id, pubkey] : held_rows) {
        if (held_.holds(id)) continue;
        c.count++;
        hll_add(registers, registers_at, pubkey);
    }
    c.hll = hll_hex(registers);
}

void SqliteStore::answer_keys(StatementCache &cache, ReadWatch &watch, const ReadJob &job, size_t reader, int64_t now,
                              StoreCompletion &c, std::unique_lock<std::mutex> &lock) {
    // As for events, the snapshot needs no lock: what it holds of the held rows is taken out below.
    if (!begin_snapshot(cache)) {
        c.failed = true;
    } else {
        const int64_t version = single_value(cache, "PRAGMA data_version", INT64_MIN, -1);
        const std::string key = filter_key(job.filters[0], job.max_keys);
        {
            std::lock_guard<std::mutex> lock(key_cache_lock_);
            if (version >= 0 && key_cache_.reader == reader && key_cache_.data_version == version &&
                key_cache_.filter == key && now < key_cache_.valid_until)
                c.keys = key_cache_.keys;
        }
        if (!c.keys) {
            bool interrupted = false;
            std::optional<std::vector<EventKey>> keys = query_event_keys(cache, job.filters[0], now, job.max_keys, &interrupted);
            c.failed = !keys;
            c.truncated = interrupted;
            if (keys) c.keys = std::make_shared<const std::vector<EventKey>>(std::move(*keys));
            const int64_t next_expiry =
                single_value(cache, "SELECT MIN(expires_at) FROM expiration WHERE expires_at > ?", now, INT64_MAX);
            // A set cut short by the read's budget is not the answer, only as much of it as was read.
            if (c.keys && !interrupted && version >= 0 && next_expiry >= 0 && c.keys->size() >= kCachedKeys) {
                std::lock_guard<std::mutex> lock(key_cache_lock_);
                key_cache_ = {reader, version, next_expiry, key, c.keys};
            }
        }
    }
    end_read(cache, watch, job, c, lock);
    if (c.keys && !held_.empty()) c.keys = without_held_keys(held_, std::move(c.keys));
}

void SqliteStore::run_reader(sqlite3 *db, size_t index) {
    StatementCache cache(db);
    ReadWatch watch;
    watch.abandon = &abandon_reads_;
    watch.abandon_reads = &options_.abandon_reads;
    sqlite3_progress_handler(db, kProgressSteps, watch_read, &watch);
    // Only with cores to spare for it beside the service thread and another reader.
    const bool may_spin = reader_dbs_.size() >= 3;
    std::unique_lock<std::mutex> lock(state_);
    for (;;) {
        if (!read_queue_.ready() && !stopping_readers_ && may_spin && !reader_spinning_.exchange(true)) {
            lock.unlock();
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kReaderSpinMicroseconds);
            while (queued_reads_.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < until)
                __builtin_ia32_pause();
            // Cleared before the queue is looked at under the lock: a job pushed meanwhile either
            // is seen here or sees no spinner and wakes a sleeping reader.
            reader_spinning_.store(false);
            lock.lock();
        }
        if (!read_queue_.ready() && !stopping_readers_) {
            idle_readers_.push_back(index);
            reader_wake_[index]->wait(lock, [&] {
                return stopping_readers_ || std::find(idle_readers_.begin(), idle_readers_.end(), index) == idle_readers_.end();
            });
        }
        if (!read_queue_.ready()) {
            // What waits past its source's bound is taken by the readers of that source's jobs.
            if (stopping_readers_) break;
            continue;
        }
        auto [source, job] = read_queue_.pop();
        queued_reads_.store(read_queue_.ready());
        lock.unlock();
        answer(cache, watch, job, index, lock);
        read_queue_.finished(source);
        queued_reads_.store(read_queue_.ready());
        // Under load a wake is already owed, and the lock need not be let go and taken again.
        if (claim_wake()) {
            lock.unlock();
            wake_now();
            lock.lock();
        }
    }
    lock.unlock();
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    cache.clear();
}

} // namespace sqlite_store
