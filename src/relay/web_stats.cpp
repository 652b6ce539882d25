/*
 * Answers the live page with a JSON text of the current counters and a ring of past samples. A
 * sampler thread adds to the ring at a fixed interval, and a request copies the ring out oldest
 * first. The metrics are read directly on each request, but the database size comes from the
 * newest sample, so a request never touches the file system. Refusal counts and the ring have
 * separate locks, and neither is held while taking the other.
 */
#include "relay/web_stats.h"

#include <array>
#include <chrono>
#include <ctime>
#include <sys/stat.h>

#include "base/address.h"
#include "base/background_thread.h"
#include "relay/metrics.h"
#include "relay/settings.h"

namespace {
constexpr int kSampleSeconds = 10;
// 3600 / 10 gives 360 slots, so a full ring spans about an hour.
constexpr size_t kSamples = 3600 / kSampleSeconds;

struct Sample {
    int64_t t = 0;
    int64_t connections = 0;
    uint64_t accepted = 0;
    uint64_t refused = 0;
    uint64_t database_bytes = 0;
};

// Written by the sampler's thread, read by the service thread that answers the page.
struct History {
    std::mutex lock;
    std::array<Sample, kSamples> ring; // under lock
    size_t next = 0, count = 0;        // under lock
    uint64_t database_bytes = 0;       // under lock: the last sample's
};
History g_history;

uint64_t file_size(const std::string &path) {
    struct stat st;
    // A file that cannot be read counts as 0, so a missing "-wal" file adds nothing to the sum in
    // take_sample.
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

uint64_t refused_total() {
    std::lock_guard lock(g_metrics.refused_lock);
    uint64_t total = 0;
    for (const auto &[reason, count] : g_metrics.events_refused) total += count;
    return total;
}

void take_sample(const std::string &database_path) {
    Sample s;
    s.t = static_cast<int64_t>(std::time(nullptr));
    s.connections = g_metrics.connections_open.load(std::memory_order_relaxed);
    s.accepted = g_metrics.events_accepted.load(std::memory_order_relaxed);
    s.refused = refused_total();
    s.database_bytes = database_path.empty() ? 0 : file_size(database_path) + file_size(database_path + "-wal");
    // Locked only once the sample is complete, so a request never waits behind the file lookups.
    std::lock_guard lock(g_history.lock);
    g_history.ring[g_history.next] = s;
    g_history.next = (g_history.next + 1) % kSamples;
    // Stops at 360; from then on each new sample overwrites the oldest.
    if (g_history.count < kSamples) g_history.count++;
    g_history.database_bytes = s.database_bytes;
}

std::string quoted(const std::string &text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20) {
            static const char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}
} // namespace

bool web_stats_allowed(const std::string &address) {
    if (g_web_settings.stats_allow_set) return in_any_range(address, g_web_settings.stats_allow);
    return metrics_allowed(address);
}

std::string web_stats_json(int64_t now) {
    std::string out = "{\"now\":" + std::to_string(now);
    out += ",\"connections\":" + std::to_string(g_metrics.connections_open.load(std::memory_order_relaxed));
    out += ",\"subscriptions\":" + std::to_string(g_metrics.subscriptions_open.load(std::memory_order_relaxed));
    out += ",\"service_threads\":" + std::to_string(g_metrics.service_threads.load(std::memory_order_relaxed));
    out += ",\"events_accepted\":" + std::to_string(g_metrics.events_accepted.load(std::memory_order_relaxed));
    uint64_t refused = 0;
    std::string by_reason;
    {
        std::lock_guard lock(g_metrics.refused_lock);
        for (const auto &[reason, count] : g_metrics.events_refused) {
            // Summed in the same locked pass as the breakdown, so the total always equals its
            // parts.
            refused += count;
            by_reason += (by_reason.empty() ? "" : ",") + quoted(reason) + ":" + std::to_string(count);
        }
    }
    out += ",\"events_refused\":" + std::to_string(refused) + ",\"refused_by_reason\":{" + by_reason + "}";
    std::lock_guard lock(g_history.lock);
    out += ",\"database_bytes\":" + std::to_string(g_history.database_bytes) + ",\"sample_seconds\":" + std::to_string(kSampleSeconds) +
           ",\"series\":[";
    for (size_t i = 0; i < g_history.count; i++) {
        // Steps back count slots from next to the oldest sample; adding kSamples first keeps the
        // unsigned subtraction from wrapping. With next 3 and count 3, i = 0 gives 360 % 360 =
        // slot 0; with a full ring and next 5 it gives slot 5.
        const Sample &s = g_history.ring[(g_history.next + kSamples - g_history.count + i) % kSamples];
        out += (i ? ",{" : "{") + std::string("\"t\":") + std::to_string(s.t) + ",\"connections\":" + std::to_string(s.connections) +
               ",\"accepted\":" + std::to_string(s.accepted) + ",\"refused\":" + std::to_string(s.refused) +
               ",\"database_bytes\":" + std::to_string(s.database_bytes) + "}";
    }
    return out + "]}";
}

WebStatsSampler::WebStatsSampler(std::string database_path) : database_path_(std::move(database_path)) {
    take_sample(database_path_);
    // Without the thread the page still shows the current figures; only its charts stay empty.
    start_background_thread(thread_, [this] {
        std::unique_lock lock(lock_);
        // wait_for returns false on a timeout, which runs the body, and true once stopping_ is
        // set, which ends the loop.
        while (!wake_.wait_for(lock, std::chrono::seconds(kSampleSeconds), [this] { return stopping_; })) {
            // Released while sampling so the destructor can set stopping_ meanwhile; the predicate
            // is checked before the next wait, so that stop is not missed.
            lock.unlock();
            take_sample(database_path_);
            lock.lock();
        }
    }, "web-stats");
}

WebStatsSampler::~WebStatsSampler() {
    {
        // Setting the flag under the lock keeps it from falling between the thread's check and its
        // sleep, where the notification would be lost for a whole interval.
        std::lock_guard lock(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Not joinable when the thread never started; otherwise the join must finish before the
    // members the thread uses are destroyed.
    if (thread_.joinable()) thread_.join();
}
