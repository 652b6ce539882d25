/*
 * Gives every submitted event and queued read a ticket, passes the work to the store's threads,
 * and collects the completions that answer it. Events and reads draw on one ticket counter, so a
 * ticket names one or the other, never both. Queueing raises outstanding_ and push lowers it,
 * while take empties the list push fills. wait sleeps on these same fields, which is why they
 * change under state_.
 */
#include "store/store_core.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

#include "base/log.h"
#include "store/sqlite/query.h" // filters_shape

// Zero readers is raised to one before the per-source bound is worked out.
StoreCore::StoreCore(unsigned readers) : read_queue_(jobs_out_per_source(std::max(1u, readers))) {}

// The waits re-check their conditions under state_, so a thread is woken after the lock is let
// go: woken under it, it would only block again on the lock and need a second wake-up.
uint64_t StoreCore::submit(std::vector<EventPtr> events) {
    uint64_t first;
    {
        std::lock_guard<std::mutex> lock(state_);
        // Tickets of one call are consecutive under the lock: with next_ticket_ at 7, three events
        // get 7, 8 and 9, and 7 is returned. An empty call returns a number that the next
        // submission or read will get.
        first = next_ticket_;
        for (EventPtr &event : events) {
            write_queue_.push_back({next_ticket_++, std::move(event)});
            outstanding_++;
        }
        // Moving the pointers out left the vector's length as it was, so size() still counts the
        // whole submission.
        writes_pending_.fetch_add(events.size(), std::memory_order_relaxed);
    }
    write_work_.notify_one();
    return first;
}

uint64_t StoreCore::negentropy_keys_for(uint64_t source, Filter filter, size_t max_keys) {
    std::vector<Filter> filters;
    filters.push_back(std::move(filter));
    return queue_read(source, StoreCompletion::Kind::Keys, std::move(filters), max_keys);
}

uint64_t StoreCore::queue_read(uint64_t source, StoreCompletion::Kind kind, std::vector<Filter> filters, size_t max_keys,
                               std::function<void(StoreCompletion &)> prepare) {
    std::condition_variable *reader = nullptr;
    uint64_t ticket;
    {
        std::lock_guard<std::mutex> lock(state_);
        ticket = next_ticket_++;
        outstanding_++;
        read_queue_.push(source, {kind, ticket, std::move(filters), max_keys, std::move(prepare)});
        reader = reader_for_new_read();
    }
    if (reader) reader->notify_one();
    return ticket;
}

bool StoreCore::finish_start(bool ok, std::string &error) {
    // Set even when ok is false, before stop runs, since some threads may already be running.
    started_ = true;
    if (ok) return true;
    error = "cannot start the store's threads";
    stop();
    return false;
}

std::vector<StoreCompletion> StoreCore::take() {
    std::lock_guard<std::mutex> lock(state_);
    std::vector<StoreCompletion> out;
    out.swap(completions_);
    // Cleared in the same locked section as the swap: a completion pushed later finds no wake owed
    // and can claim a new one.
    wake_pending_.store(false);
    return out;
}

void StoreCore::wait() {
    std::unique_lock<std::mutex> lock(state_);
    // With nothing outstanding no completion may ever come, so that ends the wait too, as do a
    // stopped and a failed store.
    completed_.wait(lock, [this] { return !completions_.empty() || outstanding_ == 0 || !started_ || failed_; });
}

void StoreCore::push(StoreCompletion completion) {
    completions_.push_back(std::move(completion));
    // Must run once per ticket: the count is unsigned, and a second push would wrap it below zero
    // and keep wait from seeing it empty.
    outstanding_--;
}

void StoreCore::push_verdict(uint64_t ticket, StoreVerdict verdict, EventPtr event, uint32_t batch_events) {
    StoreCompletion c;
    c.kind = StoreCompletion::Kind::Verdict;
    c.ticket = ticket;
    c.verdict = std::move(verdict);
    c.event = std::move(event);
    c.batch_events = batch_events;
    push(std::move(c));
}

// Leaves outstanding_ alone, as no ticket was counted for it.
void StoreCore::push_unticketed(StoreCompletion completion) { completions_.push_back(std::move(completion)); }

void StoreCore::note_moderation_change() {
    {
        std::lock_guard<std::mutex> lock(state_);
        moderation_changed_ = true;
    }
    write_work_.notify_one();
}

void StoreCore::guarded(const char *thread, const std::function<void()> &body) {
    // Nothing may escape a thread body: an uncaught exception would end the process without the
    // verdicts that committed events are owed. The store stops taking writes, and the relay,
    // told through writable(), refuses them instead.
    try {
        body();
        return;
    } catch (const std::exception &e) {
        log_error((std::string("Store ") + thread + " thread stopped: " + e.what()).c_str());
    } catch (...) {
        log_error((std::string("Store ") + thread + " thread stopped").c_str());
    }
    fail();
}

void StoreCore::fail() {
    writable_ = false;
    {
        std::lock_guard<std::mutex> lock(state_);
        // Set under the lock so that wait cannot test its condition, miss the change and then
        // sleep through the notification.
        failed_ = true;
    }
    completed_.notify_all();
    // Goes past claim_wake, so the failure is announced even while an earlier wake is still
    // pending.
    wake_now();
}

std::chrono::steady_clock::time_point read_deadline(StoreCompletion::Kind kind, std::chrono::milliseconds query_budget,
                                                    std::chrono::milliseconds keys_budget) {
    const std::chrono::milliseconds budget = kind == StoreCompletion::Kind::Keys ? keys_budget : query_budget;
    return budget.count() > 0 ? std::chrono::steady_clock::now() + budget : std::chrono::steady_clock::time_point::max();
}

void log_purged_expired(int purged) {
    if (purged <= 0) return;
    char message[64];
    std::snprintf(message, sizeof message, "Purged %d expired events", purged);
    log_info(message);
}

void log_deleted_banned(int deleted) {
    if (deleted <= 0) return;
    char message[96];
    std::snprintf(message, sizeof message, "Deleted %d events of banned pubkeys or banned events", deleted);
    log_info(message);
}

void settle_cut_read(StoreCompletion &c, bool abandoned, const std::vector<Filter> &filters) {
    if (abandoned) {
        c.failed = true;
        c.truncated = false;
    } else if (c.truncated) {
        // A cut Events read keeps its partial result: failed stays as it was, and truncated stays
        // true.
        c.failed = c.failed || c.kind != StoreCompletion::Kind::Events;
        c.shape = filters_shape(filters);
    }
}
