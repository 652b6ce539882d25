// What every event store does around its own database work, kept in one place so that a rule of
// who is answered what, and when, holds for both stores alike: the tickets of submitted events
// and reads, the completions that answer them and the wake calls that announce them, the queue
// of reads taken in turns by source, and the failure state. A store derives from StoreCore,
// starts its threads on what is here, and keeps only its connections and what it reads with them.
//
// One lock, state_, guards the queues and completions below and whatever the store keeps beside
// them that its writer, syncer and readers hand each other (its held rows: held_rows.h), so that
// a verdict and the release of its rows are seen together.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "store/event_store.h"
#include "store/fair_queue.h"
#include "nostr/search.h"

class StoreCore : public EventStore {
public:
    struct Submitted {
        uint64_t ticket;
        EventPtr event;
    };
    struct ReadJob {
        StoreCompletion::Kind kind;
        uint64_t ticket;
        std::vector<Filter> filters;
        size_t max_keys = 0;                            // Kind::Keys
        std::function<void(StoreCompletion &)> prepare; // Kind::Events, from query_prepared
    };

    uint64_t submit(std::vector<EventPtr> events) override;
    uint64_t query(std::vector<Filter> filters) override { return query_for(0, std::move(filters)); }
    uint64_t count(std::vector<Filter> filters) override { return count_for(0, std::move(filters)); }
    uint64_t query_for(uint64_t source, std::vector<Filter> filters) override {
        return queue_read(source, StoreCompletion::Kind::Events, std::move(filters));
    }
    uint64_t count_for(uint64_t source, std::vector<Filter> filters) override {
        return queue_read(source, StoreCompletion::Kind::Count, std::move(filters));
    }
    uint64_t negentropy_keys(Filter filter, size_t max_keys) override {
        return negentropy_keys_for(0, std::move(filter), max_keys);
    }
    uint64_t negentropy_keys_for(uint64_t source, Filter filter, size_t max_keys) override;
    std::vector<StoreCompletion> take() override;
    void wait() override;
    size_t writes_pending() const override { return writes_pending_.load(std::memory_order_relaxed); }
    bool writable() const override { return writable_.load(std::memory_order_relaxed); }
    bool searches() const override { return !g_search.kinds.empty(); }
    bool failed() const override { return failed_.load(std::memory_order_relaxed); }

protected:
    /** readers: the store's reader threads, which bound how many reads one source has out. */
    explicit StoreCore(unsigned readers);

    /** Queues a read behind its source's others and wakes the reader reader_for_new_read names;
     *  returns its ticket. Any thread. */
    uint64_t queue_read(uint64_t source, StoreCompletion::Kind kind, std::vector<Filter> filters, size_t max_keys = 0,
                        std::function<void(StoreCompletion &)> prepare = {});
    /** Called with state_ held once a read is queued: the waiting reader to notify (after state_
     *  is let go) so that it takes it, or null when none is to be woken. */
    virtual std::condition_variable *reader_for_new_read() = 0;

    /** Ends start once the threads are made (ok: all of them): the store counts as started, so
     *  that stop joins what did start, and when one could not be made it is stopped again, with
     *  the line in error. Returns ok. The starting thread. */
    bool finish_start(bool ok, std::string &error);

    /** Adds the completion of a ticket to what take() returns; state_ held. */
    void push(StoreCompletion completion);
    /** push for one submitted event's verdict; batch_events on the last of a batch (its size). */
    void push_verdict(uint64_t ticket, StoreVerdict verdict, EventPtr event, uint32_t batch_events = 0);
    /** Adds a completion that answers no ticket (an event another process committed); state_ held. */
    void push_unticketed(StoreCompletion completion);

    /** The moderation lists changed (here, or in another process): wakes the writer to delete
     *  what they ban now. Any thread, without state_ held. */
    void note_moderation_change();

    /** Runs a thread's body; an exception that escapes it is logged as the thread's stop and
     *  fails the store. The store's threads. */
    void guarded(const char *thread, const std::function<void()> &body);
    /** A thread of the store stopped: no more writes, and the relay is told. Any thread. */
    void fail();

    /** Whether the caller is to call wake_now: false while a wake is owed to a take() already
     *  (one wake serves every completion pushed before the service thread takes). Any thread. */
    bool claim_wake() { return wake_ && !wake_pending_.exchange(true); }
    void wake_now() {
        if (wake_) wake_();
    }
    void wake_service() {
        if (claim_wake()) wake_();
    }

    std::function<void()> wake_; // set by start before the threads; theirs to call after
    std::atomic<bool> started_{false}; // set and cleared by the starting thread
    // False once writes are refused for good (a failed sync of the log, or a failed store).
    std::atomic<bool> writable_{true};
    std::atomic<bool> failed_{false};
    std::atomic<size_t> writes_pending_{0};
    // Set by the threads that called wake_ through claim_wake and cleared by take(), under state_:
    // a wake is a pipe write, and on few cores a switch of threads each time.
    std::atomic<bool> wake_pending_{false};

    // Guards everything below, and the store's own state beside it.
    std::mutex state_;
    // write_work_: the writer's, notified on each submit; completed_: wait()'s.
    std::condition_variable write_work_, completed_;
    uint64_t next_ticket_ = 1;
    size_t outstanding_ = 0; // tickets without a completion
    std::deque<Submitted> write_queue_;
    // Taken in turns by the client that asked, which keeps one reader from the others: one sending
    // many expensive REQs neither holds up the others' by all of its own nor takes every reader.
    FairQueue<ReadJob> read_queue_;
    std::vector<StoreCompletion> completions_;
    bool moderation_changed_ = false; // the lists changed: the writer deletes what they ban now
};

/** The time a read of kind may take from now: keys_budget for a key set, query_budget for the
 *  rest; none (time_point::max) for a budget of 0. */
std::chrono::steady_clock::time_point read_deadline(StoreCompletion::Kind kind, std::chrono::milliseconds query_budget,
                                                    std::chrono::milliseconds keys_budget);

/** Log what a writer's step between batches took away, when it took any: expired events
 *  purged, events of banned pubkeys and banned events deleted. */
void log_purged_expired(int purged);
void log_deleted_banned(int deleted);

/** Settles a read that did not run to its end: abandoned, it failed and is no cut answer; cut
 *  short at its budget (c.truncated), a Count or Keys fails too, since part of either means
 *  nothing, and c.shape names what filters asked by, for the log. */
void settle_cut_read(StoreCompletion &c, bool abandoned, const std::vector<Filter> &filters);
