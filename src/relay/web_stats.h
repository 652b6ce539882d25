// The live figures of the relay's page: what /metrics counts, sampled every ten seconds for the
// last hour so that the page can draw its charts the moment it opens.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

/** Whether address may read the live figures: [web] stats_allow when given, else as /metrics
 *  ([metrics] allow, or loopback). Any service thread. */
bool web_stats_allowed(const std::string &address);

/** The figures as JSON: the current counters and gauges (connections, subscriptions, events
 *  accepted and refused with the refusals by reason, database bytes, service threads) and the
 *  samples of the last hour, oldest first, each {"t", "connections", "accepted", "refused",
 *  "database_bytes"} with the counters cumulative. Any thread. */
std::string web_stats_json(int64_t now);

// Takes a sample every ten seconds on a thread of its own while it lives. The database's size is
// read from database_path (its file and its log; 0 for a PostgreSQL store). Made by main before
// serving and ended after.
class WebStatsSampler {
public:
    explicit WebStatsSampler(std::string database_path);
    ~WebStatsSampler();
    WebStatsSampler(const WebStatsSampler &) = delete;
    WebStatsSampler &operator=(const WebStatsSampler &) = delete;

private:
    std::string database_path_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false; // under lock_
    std::thread thread_;
};
