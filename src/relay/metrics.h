// Counters an operator watches, served as Prometheus text on GET /metrics.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

// Every service thread counts into the one set, and the thread that serves /metrics reads it:
// the counters are atomics (relaxed: each is a figure of its own, never read against another),
// and what is kept by a label that is not known beforehand is under a mutex.
struct Histogram {
    const double *bounds; // ascending upper bounds; +Inf is implicit
    size_t bucket_count;
    std::atomic<uint64_t> counts[16] = {}; // per bound, not cumulative; the last slot is +Inf
    std::atomic<double> sum{0};
    std::atomic<uint64_t> total{0};
    /** Any thread. */
    void observe(double value);
};

// The message types counted by name; anything else is "unknown", a message that is no JSON array
// with a type first "malformed".
inline constexpr std::array<std::string_view, 10> kMessageTypes = {
    "AUTH", "CLOSE", "COUNT", "EVENT", "NEG-CLOSE", "NEG-MSG", "NEG-OPEN", "REQ", "malformed", "unknown"};
// What a rate limit refuses.
enum class Limited { Event, Req, Connection };

struct Metrics {
    std::atomic<int64_t> connections_open{0};
    std::array<std::atomic<uint64_t>, kMessageTypes.size()> messages_received{}; // by kMessageTypes
    std::atomic<uint64_t> events_accepted{0};
    std::atomic<uint64_t> rate_limited[3] = {}; // by Limited
    std::atomic<int64_t> subscriptions_open{0};
    std::atomic<uint64_t> live_deliveries{0};
    std::atomic<uint64_t> accepts_paused{0}; // times the relay stopped accepting at its open-file limit
    std::atomic<int64_t> service_threads{0};
    Histogram query_seconds;
    Histogram commit_batch_events;
    std::mutex refused_lock;
    std::map<std::string, uint64_t> events_refused; // by reason; under refused_lock
    Metrics();
};

extern Metrics g_metrics; // shared by every service thread (see above)

/** Counts one message of type (an entry of kMessageTypes; anything else counts as unknown). Any thread. */
void count_message(std::string_view type);
/** Counts one refusal of a rate limit. Any thread. */
void count_rate_limited(Limited what);
/** Counts one event refused for cause. Any thread. */
void count_event_refused(const std::string &cause);

/** The metrics in the Prometheus text exposition format (version 0.0.4), with subscription_bytes
 *  (relay_subscription_bytes, which the caller reads: the counters sit below the handlers that
 *  hold the subscriptions) as its gauge. Any thread. */
std::string metrics_text(size_t subscription_bytes);

/** Whether a peer at address may read /metrics: loopback, or, when [metrics] allow names
 *  addresses and ranges, exactly those. Any thread. */
bool metrics_allowed(const std::string &address);
