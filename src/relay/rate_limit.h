// Token buckets for what one client address, or one author, may ask of the relay in a while:
// EVENTs, REQs and COUNTs, new connections; and the count of each address's open connections.
// An IPv6 client is one address per prefix ([limits] ipv6_prefix_length).
// The rates and exemptions are [limits] keys (g_budget). The buckets and counts are shared by the service threads
// (under a lock of their own): the functions below may be called from any of them.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

// `rate` tokens a second up to `burst`; one taken per request. A new bucket is full.
struct TokenBucket {
    double tokens = -1; // below 0: not yet used, full
    double stamp = 0;   // seconds of the last refill

    /** Refills for the time since the last call, then takes a token if there is one. */
    bool take(double rate, double burst, double now);
    /** Whether it would be full at now: then it is as good as a new one and may be forgotten. */
    bool full(double rate, double burst, double now) const;
};

// Buckets by key (an address, a pubkey). Its memory is bounded: a bucket that has filled up again
// is forgotten, and past `capacity` keys a new key is let through untracked rather than shut out,
// so that a flood of addresses cannot make the relay refuse the clients it already knows.
class RateTable {
public:
    explicit RateTable(size_t capacity = 100000) : capacity_(capacity) {}
    bool take(const std::string &key, double rate, double burst, double now);
    /** True at most once a minute per key (the warning line for an offender). */
    bool should_warn(const std::string &key, double now);
    size_t size() const { return entries_.size(); }

private:
    struct Entry {
        TokenBucket bucket;
        double warned = -1e18;
    };
    void sweep(double rate, double burst, double now);
    size_t capacity_;
    std::unordered_map<std::string, Entry> entries_;
    double last_sweep_ = 0;
};

/** The key of address for every per-address limit and count: address_key under [limits]
 *  ipv6_prefix_length. Computed once for a connection, at its upgrade (Connection::address_key),
 *  so that a reload that changes the prefix cannot part a count from its key. Any service thread. */
std::string address_limit_key(std::string_view address);
/** Whether no rate limit or cap applies to address (rate_exempt_addresses, matched against the
 *  address itself, not its key). */
bool address_exempt(const std::string &address);

// Each takes the client's address (for the exemptions) and its key (address_limit_key), which
// the buckets, the counts and the warning lines go by.

/** For an EVENT whose signature is good: "" when its address and author may publish now (an
 *  exempt address or pubkey always may), else the reason for the OK false reply. Counts and logs what it refuses. */
std::string event_rate_refusal(const std::string &address, const std::string &key, const std::string &pubkey);
/** For a REQ or COUNT: "" or the reason for the CLOSED reply. */
std::string read_rate_refusal(const std::string &address, const std::string &key);
/** For a new WebSocket connection, before the upgrade: whether it may open (the per-address rate
 *  and the cap on open connections). Counts and logs what it refuses. */
bool connection_allowed(const std::string &address, const std::string &key);
/** The open connections of each key, for the cap. */
void connection_opened(const std::string &key);
void connection_gone(const std::string &key);
