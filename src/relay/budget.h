// What one client, and all of them together, may make the relay hold: every figure is a key of
// the configuration's [limits] section, the constants below are its defaults, and the document
// the relay advertises (NIP-11) is read from the same values, so that what it says is what it does.
// The functions are pure: they read g_budget and nothing else, and any thread may call them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/address.h"
#include "nostr/filter.h"

inline constexpr size_t kMaxMessageLength = 131072;        // bytes of one client message
inline constexpr size_t kMaxSubscriptions = 200;           // open subscriptions per connection
inline constexpr size_t kMaxFilters = 200;                 // filters per REQ or COUNT
inline constexpr size_t kMaxFilterValues = 1000;           // values of one filter
inline constexpr size_t kMaxConnectionValues = 20000;      // values of one connection's open subscriptions
inline constexpr size_t kMaxSubscriptionBytes = 8 << 20;   // filter bytes one connection's subscriptions hold
inline constexpr size_t kMaxSubscriptionBytesTotal = size_t{1} << 30; // the same, of all connections
// What a filter costs beyond the text of its strings (filter_bytes), as measured: a filter in
// the index's list of unfiled ones, 230 bytes, and in a subscription of its own (its id, its
// record and their map entries) 400; a value, the string that holds it and its entry in the
// live index (hash node, posting, bucket), 180 bytes for an author and 190 for a filed tag value.
// Rounded up, so that what is counted is never much below what is held.
inline constexpr size_t kFilterOverheadBytes = 448;
inline constexpr size_t kValueOverheadBytes = 192;
inline constexpr size_t kMaxSubscriptionIdLength = 64;     // characters of a subscription id
inline constexpr size_t kMaxEventTags = 2000;              // tags per event
inline constexpr size_t kMaxQueuedBytes = 8 * 1024 * 1024; // unsent bytes before a connection is cut off
inline constexpr size_t kReadPauseBytes = 1024 * 1024;     // unsent bytes past which a connection is not read
inline constexpr size_t kMaxEventsInFlight = 1000;         // one connection's events not yet answered
inline constexpr size_t kMaxStoreQueue = 20000;            // events of all connections waiting for the store

struct Budget {
    size_t max_message_length = kMaxMessageLength;
    size_t max_subscriptions = kMaxSubscriptions;
    size_t max_filters = kMaxFilters;
    size_t max_filter_values = kMaxFilterValues;
    size_t max_connection_values = kMaxConnectionValues;
    // Bytes of filters (filter_bytes) one connection's subscriptions hold, open or waiting for the
    // store, and those of all connections together: values alone leave a long tag value as cheap
    // as a kind.
    size_t max_subscription_bytes = kMaxSubscriptionBytes;
    size_t max_subscription_bytes_total = kMaxSubscriptionBytesTotal;
    size_t max_subscription_id_length = kMaxSubscriptionIdLength;
    int max_limit = kMaxLimit;
    int default_limit = kDefaultLimit;
    size_t max_event_tags = kMaxEventTags;
    size_t max_queued_bytes = kMaxQueuedBytes;
    size_t read_pause_bytes = kReadPauseBytes;
    size_t max_events_in_flight = kMaxEventsInFlight;
    size_t max_store_queue = kMaxStoreQueue;
    // An event dated far ahead would sit at the top of every feed until its time: 15 minutes
    // covers clocks that are off, not events that are.
    int64_t max_future_seconds = 900; // 0: no bound
    int64_t max_past_seconds = 0;   // 0: no bound
    // Token buckets (rate a second, burst); a rate of 0 turns one off. Far above what a client
    // that follows people and posts ever asks, they stop the floods of one address or one key.
    size_t events_per_second = 50;          // EVENTs of one client address
    size_t events_burst = 500;
    size_t pubkey_events_per_second = 20;   // EVENTs of one author, from wherever they come
    size_t pubkey_events_burst = 200;
    size_t reqs_per_second = 20;            // REQs and COUNTs of one client address
    size_t reqs_burst = 200;
    size_t connections_per_second = 10;     // new WebSocket connections of one client address
    size_t connections_burst = 50;
    size_t max_connections_per_address = 200; // open at once; 0: no cap
    // REQs and COUNTs of one address queued for the store's readers or being read: a client's
    // burst of subscriptions on connecting stays far below it; 0: no cap.
    size_t max_reads_per_address = 100;
    // Sockets of one address accepted and not yet upgraded (a request under way, or one never
    // finished): each holds a header slot, so one peer may not take many of them; 0: no cap.
    size_t max_half_open_per_address = 32;
    // The bits of an IPv6 address that name one client for every per-address limit and count:
    // a customer or a machine is given a whole /64 and may take any address of it.
    int ipv6_prefix_length = 64;
    // Loopback by default: behind a reverse proxy without [network] trusted_proxies every client
    // is the proxy, and limiting them all as one would shut everyone out together.
    std::vector<IpRange> rate_exempt_addresses = {*parse_ip_range("127.0.0.0/8"), *parse_ip_range("::1")};
    std::set<std::string> rate_exempt_pubkeys;
    // Milliseconds one REQ or COUNT may read the store: a REQ past it is answered with what was
    // read (and EOSE), a COUNT is refused. Fixed at start: the store's readers hold it.
    int64_t max_query_ms = 200; // 0: no bound
    // NIP-77: each open session holds the keys of its filter's events (40 bytes a key) until it
    // is closed; the frame is the most bytes of one message before it is hex-encoded.
    size_t max_negentropy_sessions = 4;    // per connection; 0: NIP-77 is not served
    size_t max_negentropy_items = 1000000; // keys of one session
    // Keys all sessions of all connections hold together (a set that sessions share counts once):
    // without it, many connections each at their session cap could hold gigabytes.
    size_t max_negentropy_items_total = 8000000;
    // 2 MB of hex: a million keys of an empty client in some 35 rounds instead of 500.
    size_t negentropy_frame_bytes = 1000000;
    // Milliseconds the keys of one NEG-OPEN may be read for; a million take some 300 ms from the
    // index, which a REQ's budget does not cover. Fixed at start, as max_query_ms.
    int64_t max_negentropy_ms = 5000; // 0: no bound
    bool operator==(const Budget &) const = default;
};

// Written by main (the configuration) before the service starts, and by the first service thread
// when SIGHUP reloads it, while every other one waits between passes; read by the service threads
// (no other thread reads it once serving).
extern Budget g_budget;

// The values a filter holds: its ids, authors and kinds and the values of every tag condition,
// counted as parsed, that is after duplicates and values that can never match (malformed ids and
// authors, kinds outside 0..65535) were dropped. Counted also when `matches_nothing` is set, since
// what the filter holds still takes memory while it is open.
size_t filter_value_count(const Filter &filter);

// The values of all of `filters` together.
size_t filters_value_count(std::span<const Filter> filters);

// The bytes the relay counts a filter as holding: the text of its strings (ids, authors, tag
// values, search terms), a tag value's twice since the live index keys it by a copy, plus
// kValueOverheadBytes a value or term and kFilterOverheadBytes. Within 10 per cent of what an
// author or a filed tag value costs in the live index, above what other values cost (a kind, a
// tag value that is not filed). A filter waiting for the store, which has no index entries,
// holds less and is counted the same.
size_t filter_bytes(const Filter &filter);

// The bytes of all of `filters` together.
size_t filters_bytes(std::span<const Filter> filters);

// For a REQ or COUNT whose filters hold `bytes` (filters_bytes): "" when they fit beside the
// `connection_held` bytes that the connection's subscriptions hold (open ones, without the one a
// REQ of the same id replaces, and REQs and COUNTs waiting for the store) and the `relay_held`
// bytes those of every connection hold; else the reason for the CLOSED reply, the first of
//   "invalid: too many bytes held in subscriptions"      past max_subscription_bytes;
//   "invalid: the relay holds too many subscription bytes; try again later"
//                                                        past max_subscription_bytes_total.
std::string subscription_bytes_refusal(size_t bytes, size_t connection_held, size_t relay_held);

// For a REQ or COUNT: "" when `id` (the subscription id as the client sent it, UTF-8) is 1 to
// max_subscription_id_length characters (code points, not bytes), else the reason for the
// CLOSED reply: "invalid: subscription id must be 1 to <max_subscription_id_length> characters".
std::string subscription_id_refusal(std::string_view id);

// For the parsed filters of a REQ or COUNT: "" when they fit the budget, else the reason for the
// CLOSED reply, the first that applies of:
//   "invalid: too many filters"                       more than max_filters filters;
//   "invalid: too many values in a filter"            a filter over max_filter_values values;
//   "invalid: too many values held in subscriptions"  their values plus values_held_elsewhere
//                                                     over max_connection_values.
// values_held_elsewhere: the values of the connection's other open subscriptions, without the one
// that a REQ of the same id replaces; 0 for a COUNT, which holds nothing once answered.
// A refused REQ ends the subscription of its id when one is open: CLOSED tells the client so.
std::string filters_refusal(std::span<const Filter> filters, size_t values_held_elsewhere);

// NIP-77 frames, in bytes before hex: negentropy_frame_bytes, never under the protocol's floor of
// 4096. The relay's own messages stay within it; a client's longer ones are refused (and one longer
// than max_message_length never arrives).
size_t negentropy_frame_limit();

// For a NEG-OPEN on a connection with `open` sessions (not counting one of the same id that it
// replaces): "" when one more may open, else the NEG-ERR reason, the first that applies of
//   "blocked: negentropy is not served here"              max_negentropy_sessions is 0;
//   "blocked: too many open negentropy sessions"          open reaches max_negentropy_sessions.
std::string negentropy_open_refusal(size_t open);

// For a session's set of `items` keys: "" when it fits, else
// "blocked: more than <max_negentropy_items> events match this filter".
std::string negentropy_items_refusal(size_t items);

// For a set of `items` keys that would join the `held` keys every open session holds: "" when the
// total stays within max_negentropy_items_total, else
// "blocked: the relay holds too many negentropy sets; try again later".
std::string negentropy_total_refusal(size_t items, size_t held);

// Unsent bytes past which a connection is not read: read_pause_bytes, but at most half of
// max_queued_bytes, so that a client that only reads slowly is slowed down rather than cut off.
size_t read_pause_mark();

// Unsent bytes at or below which a paused connection is read again: half the pause mark.
size_t read_resume_mark();

// Bytes of stored events one REQ answer may queue before it ends early with EOSE (NIP-01 allows
// fewer events than asked for): half of max_queued_bytes, so that an answer alone never cuts off
// a client that reads.
size_t answer_byte_cap();

// What decides whether a connection is read.
struct ReadLoad {
    size_t unsent_bytes = 0;     // queued for the client and not yet written
    size_t events_in_flight = 0; // this connection's events read and not yet answered
    size_t store_queue = 0;      // events of all connections waiting for the store
};

// Whether reads of a connection should be paused, given whether they are now. Reads pause when
//   unsent_bytes is over read_pause_mark(), or
//   events_in_flight reaches max_events_in_flight, or
//   the connection has events in flight (it publishes) and store_queue reaches max_store_queue;
// once paused they resume only when each of these is at or below half of its mark (the store queue
// only while the connection has events in flight), so that a connection on the edge is not switched on and off for every message. Each connection reads at
// most one more read's worth after a mark is reached, which bounds how far past it a figure goes.
bool reads_paused_next(const ReadLoad &load, bool paused_now);
