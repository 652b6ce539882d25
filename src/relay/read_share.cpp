#include "relay/read_share.h"

#include <chrono>
#include <functional>
#include <unordered_map>

#include "app/log.h"
#include "relay/budget.h"
#include "relay/metrics.h"
#include "relay/rate_limit.h"

namespace {

struct Share {
    size_t in_flight = 0;
    double warned = -1e18; // when its refusal was last logged
};

std::unordered_map<std::string, Share> g_shares; // the service thread's; by share_key
double g_last_sweep = 0;                         // the service thread's

// What an address's share is kept under: the one place that decides which connections share. An
// IPv6 client shares with its whole prefix, as for every other per-address limit.
std::string share_key(const std::string &address) { return address_limit_key(address); }

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

uint64_t read_source(const std::string &address, uint64_t connection) {
    if (address_exempt(address)) return connection;
    // A connection's id is its address in memory, whose top bit is clear: an address's source
    // has it set, so that the two never meet.
    return std::hash<std::string>()(share_key(address)) | (uint64_t{1} << 63);
}

std::string read_share_refusal(const std::string &address) {
    const size_t cap = g_budget.max_reads_per_address;
    if (cap == 0 || address_exempt(address)) return {};
    auto found = g_shares.find(share_key(address));
    if (found == g_shares.end() || found->second.in_flight < cap) return {};
    g_metrics.rate_limited["req"]++;
    const double now = now_seconds();
    if (now - found->second.warned >= 60) {
        found->second.warned = now;
        log_warning(("Rate limited: " + found->first + " reads in flight").c_str());
    }
    return "rate-limited: too many reads in flight from this address";
}

std::string read_began(const std::string &address) {
    if (address_exempt(address)) return {};
    std::string key = share_key(address);
    g_shares[key].in_flight++;
    return key;
}

void read_ended(const std::string &key) {
    if (key.empty()) return;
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

