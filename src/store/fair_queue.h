// Work that waits for one of a few workers, taken in turns by whoever asked for it: a source (one
// client connection) with many jobs waiting gets one job per round, so it delays the others by
// at most one job each instead of by all of its own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>

template <typename Job> class FairQueue {
public:
    /** Queues job behind source's own earlier jobs; a source with nothing waiting joins the end of
     *  the round. */
    void push(uint64_t source, Job job) {
        std::deque<Job> &jobs = by_source_[source];
        if (jobs.empty()) turns_.push_back(source);
        jobs.push_back(std::move(job));
        size_++;
    }

    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }

    /** The oldest job of the source whose turn it is; that source, if it has more, goes to the end
     *  of the round. Must not be called when empty. */
    Job pop() {
        uint64_t source = turns_.front();
        turns_.pop_front();
        auto found = by_source_.find(source);
        Job job = std::move(found->second.front());
        found->second.pop_front();
        if (found->second.empty())
            by_source_.erase(found);
        else
            turns_.push_back(source);
        size_--;
        return job;
    }

private:
    std::unordered_map<uint64_t, std::deque<Job>> by_source_;
    std::deque<uint64_t> turns_; // sources with jobs waiting, the next one first
    size_t size_ = 0;
};
