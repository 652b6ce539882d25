// The settings the relay's stages (relay/, net/) are given by main, so that none of them reads the
// configuration: the network's as one value when serving starts, and the ones a reload may change
// as the records in force, which the first service thread sets again while the others wait.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/address.h"

// What needs a connection authenticated (NIP-42) before the relay does it.
enum class AuthRequired { None, Writes, Reads, All };
// Whom pubkey_allow is checked against: the event's author, the pubkey the connection
// authenticated as (any of them), or both.
enum class AllowChecks { Author, Authenticated, Both };

// Who may use the relay by membership (NIP-43): anyone; anyone reads, members and admins write;
// members and admins alone read and write.
enum class Access { Open, MembersWrite, Members };
// Who gets an invite code by asking for one (a REQ for kind 28935).
enum class InviteRequests { None, Admins, Members, Anyone };

struct WritePolicy {
    std::set<std::string> pubkey_allow; // when not empty, only these pubkeys may write
    std::set<std::string> pubkey_block;
    std::set<int64_t> kind_allow;       // when not empty, only these kinds are accepted
    std::set<int64_t> kind_block;
    AuthRequired auth_required = AuthRequired::None;
    AllowChecks pubkey_allow_checks = AllowChecks::Author;
    // Kinds served only to a connection authenticated as their author or a pubkey they `p`-tag.
    std::set<int64_t> private_kinds = {4, 1059};
    Access access = Access::Open;
    InviteRequests invite_requests = InviteRequests::Members;
    // Leading zero bits an event's id must have, with a nonce tag committing to at least as many,
    // from keys outside the web of trust (from every key when no trust is configured); 0: off.
    int min_pow = 0;
    bool operator==(const WritePolicy &) const = default;
};

// Who may write under the web of trust: anyone; the trusted alone; the trusted, and others whose
// events carry [policy] min_pow.
enum class TrustWrites { Anyone, Trusted, TrustedOrPow };

// The web of trust: the roots, the keys their newest follow lists (kind 3) name, and at depth 2
// the keys those name, computed from the store in the background (relay/trust.h).
struct TrustSettings {
    std::vector<std::string> roots; // hex pubkeys, in the order configured
    int depth = 1;                  // 1 or 2
    TrustWrites writes = TrustWrites::Anyone;
    size_t max_trusted = 1000000;   // the set stops growing here: roots first, then depth 1, then 2
    int refresh_seconds = 3600;     // computed again this often, besides whenever a source's list changes
    bool operator==(const TrustSettings &) const = default;
};

// Whose gift wraps the inbox keeps: anyone's; members' and administrators'; or the trusted's
// (relay/trust.h, which counts members and administrators too).
enum class InboxRecipients { Any, Members, Trusted };

// The rules for gift wraps (kind 1059): who may hand them over and for whom they are kept.
struct InboxSettings {
    bool auth_to_write = false;         // only from a connection that authenticated (as anyone)
    bool single_recipient = true;       // one `p` tag, naming the one recipient
    int recipient_events_per_minute = 60; // per recipient, from every sender together; 0: no limit
    InboxRecipients recipients = InboxRecipients::Any;
    bool operator==(const InboxSettings &) const = default;
};

// A quota of stored bytes per author: authors past it are refused at arrival until their
// events take less (relay/quota.h).
struct QuotaSettings {
    int64_t author_bytes = 0;     // 0: no quota
    int64_t max_stored_bytes = 0; // the store's events together; past it the writer evicts (0: no cap)
    int refresh_seconds = 60;     // how often every author's bytes are counted again
    std::set<std::string> protected_keys; // never evicted for the cap: [trust] roots, [admin] pubkeys
    bool operator==(const QuotaSettings &) const = default;
};

// Idle WebSocket connections: a ping after ping_seconds without anything read, and the connection
// closed after idle_timeout_seconds without anything read (a pong counts); 0 turns either off.
struct KeepAlive {
    int ping_seconds = 60;
    int idle_timeout_seconds = 180;
    bool operator==(const KeepAlive &) const = default;
};

// permessage-deflate: accepted from clients that offer it when enabled; window_bits sizes the
// relay's compressor (what it sends), never the window of what clients send it. Off by default:
// the decompressor of the libwebsockets release Debian 12 ships aborts the process on some
// large compressed client messages.
struct CompressionSettings {
    bool enabled = false;
    int window_bits = 15;
    bool operator==(const CompressionSettings &) const = default;
};

struct MetricsSettings {
    bool enabled = false;
    std::vector<IpRange> allow; // when set, exactly these addresses and ranges may read /metrics (else loopback)
    bool operator==(const MetricsSettings &) const = default;
};

// The relay's page for browsers at / and the console at /admin.
struct WebSettings {
    bool enabled = true;
    bool stats_allow_set = false; // [web] stats_allow given: it, not [metrics] allow, says who reads the live figures
    std::vector<IpRange> stats_allow;
    bool operator==(const WebSettings &) const = default;
};

// What the relay is served with from its start to its end.
struct NetworkSettings {
    int port = 8888;
    unsigned threads = 1;      // service threads
    std::string bind_address;  // empty (all interfaces) or a numeric address
    // The address clients reach the relay by ("wss://relay.example.org"), which signed requests
    // name; empty when not configured.
    std::string public_url;
    std::vector<IpRange> trusted_proxies; // peers whose X-Forwarded-For and X-Real-IP are believed
    KeepAlive keepalive;
    CompressionSettings compression;
    std::string database_path; // [database] path: the file whose size (and its log's) /metrics reports
};

/** The settings serving started with (defaults before). Any thread once serving. */
const NetworkSettings &network_settings();
/** Puts settings in force for the whole of serving. The main thread, before any service thread
 *  starts (and the tests, before they serve). */
void set_network_settings(NetworkSettings settings);

// The records in force that a reload may change. Each is written by main before serving, and by
// the first service thread on a reload while every other one waits between passes
// (start_websocket_relay); read by the service threads.
extern WritePolicy g_policy;
extern TrustSettings g_trust;
extern InboxSettings g_inbox;
extern QuotaSettings g_quota;
extern MetricsSettings g_metrics_settings;
extern WebSettings g_web_settings;
// The pubkeys whose signed requests the management API obeys; empty: the API is off.
extern std::set<std::string> g_admin_pubkeys;
