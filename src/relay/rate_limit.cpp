#include "relay/rate_limit.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/log.h"
#include "base/address.h"
#include "relay/budget.h"
#include "relay/metrics.h"

bool TokenBucket::take(double rate, double burst, double now) {
    if (tokens < 0) {
        tokens = burst;
    } else if (now > stamp) {
        tokens = std::min(burst, tokens + (now - stamp) * rate);
    }
    stamp = std::max(stamp, now);
    if (tokens < 1) return false;
    tokens -= 1;
    return true;
}

bool TokenBucket::full(double rate, double burst, double now) const {
    return tokens < 0 || tokens + (now - stamp) * rate >= burst;
}

bool RateTable::take(const std::string &key, double rate, double burst, double now) {
    auto found = entries_.find(key);
    if (found == entries_.end()) {
        if (entries_.size() >= capacity_) sweep(rate, burst, now);
        if (entries_.size() >= capacity_) return true;
        found = entries_.emplace(key, Entry{}).first;
    }
    const bool ok = found->second.bucket.take(rate, burst, now);
    // Now and then, not on every call: a sweep walks the whole table.
    if (now - last_sweep_ >= 60) sweep(rate, burst, now);
    return ok;
}

bool RateTable::should_warn(const std::string &key, double now) {
    auto found = entries_.find(key);
    if (found == entries_.end()) return false;
    if (now - found->second.warned < 60) return false;
    found->second.warned = now;
    return true;
}

void RateTable::sweep(double rate, double burst, double now) {
    last_sweep_ = now;
    // An offender warned within the minute is kept, or it would be warned about again at once.
    std::erase_if(entries_, [&](const auto &item) {
        return item.second.bucket.full(rate, burst, now) && now - item.second.warned >= 60;
    });
}

namespace {

struct Limiter {
    RateTable event_addresses, event_pubkeys, read_addresses, connection_addresses;
    std::unordered_map<std::string, size_t> open; // address key -> open connections
    std::unordered_map<std::string, double> cap_warned; // key at the cap -> its last warning
};
// Shared by the service threads, under g_limiter_lock: a client's connections may land on
// different threads, and its limits are the address's, not a thread's.
Limiter g_limiter;
std::mutex g_limiter_lock;

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}


// Takes a token from table's bucket for key, when the rate is on; counts a refusal, and logs it
// naming the client by its address key.
// Under g_limiter_lock.
bool allowed(RateTable &table, const std::string &key, const std::string &client, size_t rate, size_t burst,
             const char *what, double now) {
    if (rate == 0) return true;
    if (table.take(key, static_cast<double>(rate), static_cast<double>(std::max(burst, rate)), now)) return true;
    count_rate_limited(what[0] == 'e' ? Limited::Event : what[0] == 'r' ? Limited::Req : Limited::Connection);
    if (table.should_warn(key, now)) log_warning(("Rate limited: " + client + " " + what).c_str());
    return false;
}

} // namespace

std::string address_limit_key(std::string_view address) { return address_key(address, g_budget.ipv6_prefix_length); }

// An unknown peer (a connection a test made) has nothing to key on.
bool address_exempt(const std::string &address) {
    return address.empty() || in_any_range(address, g_budget.rate_exempt_addresses);
}

std::string event_rate_refusal(const std::string &address, const std::string &key, const std::string &pubkey) {
    // An exempt address is exempt from its authors' limits too: behind a proxy that is not
    // trusted, every author would otherwise share the proxy's exemption and still be cut off.
    if (g_budget.rate_exempt_pubkeys.count(pubkey) || address_exempt(address)) return {};
    const double now = now_seconds();
    std::lock_guard lock(g_limiter_lock);
    if (!allowed(g_limiter.event_addresses, key, key, g_budget.events_per_second, g_budget.events_burst, "event", now))
        return "rate-limited: too many events from this address";
    if (!allowed(g_limiter.event_pubkeys, pubkey, key, g_budget.pubkey_events_per_second,
                                     g_budget.pubkey_events_burst, "event", now))
        return "rate-limited: too many events from this pubkey";
    return {};
}

std::string read_rate_refusal(const std::string &address, const std::string &key) {
    if (address_exempt(address)) return {};
    std::lock_guard lock(g_limiter_lock);
    if (!allowed(g_limiter.read_addresses, key, key, g_budget.reqs_per_second, g_budget.reqs_burst, "req", now_seconds()))
        return "rate-limited: too many requests from this address";
    return {};
}

bool connection_allowed(const std::string &address, const std::string &key) {
    if (address_exempt(address)) return true;
    const size_t cap = g_budget.max_connections_per_address;
    std::lock_guard lock(g_limiter_lock);
    if (cap > 0) {
        auto open = g_limiter.open.find(key);
        if (open != g_limiter.open.end() && open->second >= cap) {
            count_rate_limited(Limited::Connection);
            const double now = now_seconds();
            auto [warned, first] = g_limiter.cap_warned.try_emplace(key, now);
            if (first || now - warned->second >= 60) {
                warned->second = now;
                log_warning(("Rate limited: " + key + " connection").c_str());
            }
            return false;
        }
    }
    return allowed(g_limiter.connection_addresses, key, key, g_budget.connections_per_second,
                   g_budget.connections_burst, "connection", now_seconds());
}

void connection_opened(const std::string &key) {
    if (key.empty()) return;
    std::lock_guard lock(g_limiter_lock);
    g_limiter.open[key]++;
}

void connection_gone(const std::string &key) {
    std::lock_guard lock(g_limiter_lock);
    auto open = g_limiter.open.find(key);
    if (open == g_limiter.open.end()) return;
    if (--open->second > 0) return;
    g_limiter.open.erase(open);
    g_limiter.cap_warned.erase(key);
}
