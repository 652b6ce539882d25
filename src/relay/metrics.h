// Counters an operator watches, served as Prometheus text on GET /metrics.
#pragma once
#include <cstdint>
#include <map>
#include <string>

struct Histogram {
    const double *bounds; // ascending upper bounds; +Inf is implicit
    size_t bucket_count;
    uint64_t counts[16] = {}; // per bound, not cumulative; the last slot is +Inf
    double sum = 0;
    uint64_t total = 0;
    void observe(double value);
};

struct Metrics {
    int64_t connections_open = 0;
    std::map<std::string, uint64_t> messages_received; // by message type
    uint64_t events_accepted = 0;
    std::map<std::string, uint64_t> events_refused;    // by reason
    std::map<std::string, uint64_t> rate_limited;      // by what: event, req, connection
    int64_t subscriptions_open = 0;
    uint64_t live_deliveries = 0;
    uint64_t accepts_paused = 0; // times the relay stopped accepting at its open-file limit
    Histogram query_seconds;
    Histogram commit_batch_events;
    Metrics();
};

extern Metrics g_metrics; // the service thread's: only it counts and reads them

/** The metrics in the Prometheus text exposition format (version 0.0.4). The service thread. */
std::string metrics_text();

/** Whether a peer at address may read /metrics: loopback, or, when [metrics] allow names
 *  addresses and ranges, exactly those. Any thread. */
bool metrics_allowed(const std::string &address);
