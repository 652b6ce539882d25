// Work that waits for one of a few workers, taken in turns by whoever asked for it: a source (one
// client address, or one connection) with many jobs waiting gets one job per round, so it delays
// the others by at most one job each instead of by all of its own.
//
// Turns alone do not keep a worker for the others: a source that keeps every worker busy with
// long jobs makes a newcomer wait for one of them to end, and workers that took their jobs
// together end them together, so the wait is a whole job. With a bound on the jobs one source
// has out at once (below the number of workers), a worker stays free for the other sources
// whatever one source asks, at the cost of that worker idling while only that source has work.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>

template <typename Job> class FairQueue {
public:
    /** most_out: the jobs of one source that may be out (taken by pop, not yet finished) at once;
     *  0: no bound (finished need not be called then). */
    explicit FairQueue(size_t most_out = 0) : most_out_(most_out) {}

    /** Queues job behind source's own earlier jobs; a source with nothing waiting joins the end of
     *  the round (once it is under its bound). */
    void push(uint64_t source, Job job) {
        Source &s = by_source_[source];
        if (s.jobs.empty() && under_bound(s)) turns_.push_back(source);
        s.jobs.push_back(std::move(job));
        size_++;
    }

    /** Jobs waiting, whether or not they may be taken now. */
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    /** Whether pop may be called: a source under its bound has a job waiting. */
    bool ready() const { return !turns_.empty(); }

    /** The oldest job of the source whose turn it is, and that source; the source, if it has more
     *  and is still under its bound, goes to the end of the round. Must be called only when ready. */
    std::pair<uint64_t, Job> pop() {
        uint64_t source = turns_.front();
        turns_.pop_front();
        auto found = by_source_.find(source);
        Source &s = found->second;
        Job job = std::move(s.jobs.front());
        s.jobs.pop_front();
        if (most_out_ > 0) s.out++;
        if (!s.jobs.empty() && under_bound(s))
            turns_.push_back(source);
        else if (s.jobs.empty() && s.out == 0)
            by_source_.erase(found);
        size_--;
        return {source, std::move(job)};
    }

    /** A job that pop gave for source is done: the source may have another out. */
    void finished(uint64_t source) {
        if (most_out_ == 0) return;
        auto found = by_source_.find(source);
        if (found == by_source_.end() || found->second.out == 0) return;
        Source &s = found->second;
        s.out--;
        if (s.jobs.empty()) {
            if (s.out == 0) by_source_.erase(found);
        } else if (s.out + 1 == most_out_) {
            turns_.push_back(source); // it was held back at its bound
        }
    }

private:
    struct Source {
        std::deque<Job> jobs;
        size_t out = 0; // taken and not finished (counted only under a bound)
    };
    bool under_bound(const Source &s) const { return most_out_ == 0 || s.out < most_out_; }

    size_t most_out_;
    std::unordered_map<uint64_t, Source> by_source_;
    std::deque<uint64_t> turns_; // sources with jobs waiting and under their bound, the next one first
    size_t size_ = 0;
};

/** The bound on one source's jobs out at once that keeps one of `workers` for the other sources;
 *  0 (none) for a single worker, which one source may not be kept from. */
inline size_t jobs_out_per_source(size_t workers) { return workers > 1 ? workers - 1 : 0; }
