#include "relay/read_share.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "base/log.h"
#include "relay/budget.h"
#include "relay/metrics.h"
#include "relay/rate_limit.h"

namespace {

struct Share {
    size_t in_flight = 0;
    double warned = -1e18; // when its refusal was last logged
};

// By address key; shared by the service threads, whose connections of one address read from one
// share, under g_shares_lock (as is g_last_sweep).
std::unordered_map<std::string, Share> g_shares;
double g_last_sweep = 0;
std::mutex g_shares_lock;

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

uint64_t read_source(const Connection &conn) {
    // A connection's id is its address in memory, whose top bit is clear: an address's source
    // has it set, so that the two never meet.
    if (address_exempt(conn.address)) return reinterpret_cast<uintptr_t>(&conn);
    return std::hash<std::string>()(conn.address_key) | (uint64_t{1} << 63);
}

std::string read_share_refusal(const Connection &conn) {
    const size_t cap = g_budget.max_reads_per_address;
    if (cap == 0 || address_exempt(conn.address)) return {};
    std::lock_guard lock(g_shares_lock);
    auto found = g_shares.find(conn.address_key);
    if (found == g_shares.end() || found->second.in_flight < cap) return {};
    count_rate_limited(Limited::Req);
    const double now = now_seconds();
    if (now - found->second.warned >= 60) {
        found->second.warned = now;
        log_warning(("Rate limited: " + found->first + " reads in flight").c_str());
    }
    return "rate-limited: too many reads in flight from this address";
}

std::string read_began(const Connection &conn) {
    if (address_exempt(conn.address)) return {};
    std::lock_guard lock(g_shares_lock);
    g_shares[conn.address_key].in_flight++;
    return conn.address_key;
}

void read_ended(const std::string &key) {
    if (key.empty()) return;
    std::lock_guard lock(g_shares_lock);
    auto found = g_shares.find(key);
    if (found == g_shares.end()) return;
    const double now = now_seconds();
    // An address warned within the minute is kept, or it would be warned about again at once.
    if (--found->second.in_flight == 0 && now - found->second.warned >= 60) g_shares.erase(found);
    if (now - g_last_sweep >= 60) {
        g_last_sweep = now;
        std::erase_if(g_shares, [now](const auto &item) { return item.second.in_flight == 0 && now - item.second.warned >= 60; });
    }
}

