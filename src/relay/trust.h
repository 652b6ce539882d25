// The web of trust and the write checks that follow from it: who is trusted (the roots, the
// keys their newest follow lists name, and at depth 2 the keys those name; members and
// administrators too), and the refusal of an outsider's event under [trust] writes and
// [policy] min_pow.
//
// The set is computed from the store on a thread of its own, never on a service thread, and
// published as one immutable snapshot that every service thread reads.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "nostr/event.h"
#include "relay/settings.h"
#include "store/event_store.h"

struct Connection;

// A pubkey as its 32 bytes: a million of them take a third of the memory hex would.
using PubkeyBytes = std::array<unsigned char, 32>;
struct PubkeyBytesHash {
    // Over every byte: followed keys are whatever a list's author wrote, and keys sharing a prefix
    // must not share a bucket.
    size_t operator()(const PubkeyBytes &key) const noexcept {
        return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char *>(key.data()), key.size()));
    }
};
using PubkeySet = std::unordered_set<PubkeyBytes, PubkeyBytesHash>;

/** hex (64 lowercase hex digits) as bytes; false, out untouched, for anything else. */
bool pubkey_bytes(std::string_view hex, PubkeyBytes &out);

struct TrustSnapshot {
    PubkeySet trusted;
    // The keys whose follow lists make the set (the roots, and at depth 2 the depth-1 keys): a
    // new list from one of them has the set computed again.
    PubkeySet sources;
    int depth_reached = 0; // 0 before the first computation
};

// Reads the stored follow lists (kind 3) of authors, handing each to sink; false with a line in
// error when reading fails.
using FollowListSource = std::function<bool(const std::vector<std::string> &authors,
                                            const std::function<void(const EventRecord &)> &sink, std::string &error)>;

/** The trusted set under settings from the follow lists source gives: the roots, then the keys
 *  the newest list of each root names, then at depth 2 the keys the newest lists of those name,
 *  up to max_trusted keys; `p` values that are not hex pubkeys are skipped. False with a line in
 *  error when source fails (out untouched). Blocks on the source: not for a service thread. */
bool compute_trust(const TrustSettings &settings, const FollowListSource &source, TrustSnapshot &out, std::string &error);
/** The follow lists of store, read in bounded groups of authors. Blocks: not for a service thread. */
FollowListSource store_follow_lists(EventStore &store);

/** The snapshot in force (never null: an empty one before anything is computed). Any thread. */
std::shared_ptr<const TrustSnapshot> trust_snapshot();
/** Puts snapshot in force. Any thread (the trust thread, the tests). */
void publish_trust(std::shared_ptr<const TrustSnapshot> snapshot);

/** Whether pubkey (hex) is trusted: in the snapshot in force, a member or an administrator. */
bool is_trusted(std::string_view pubkey);

/** The refusal of event from conn under [trust] writes and [policy] min_pow ("restricted: ..."
 *  or "pow: ..."), "" when it may be stored. Gift wraps (kind 1059) are left to the inbox's
 *  rules: their authors are throwaway keys by design; requests to vanish (62) always pass. A
 *  service thread. */
std::string trust_refusal(const Connection &conn, const EventRecord &event);

/** Starts the thread that computes the set from store under settings, at once and then whenever
 *  asked or refresh_seconds pass. With no roots it publishes an empty set and waits. False when
 *  no thread could be made. Main thread, after the store has started. */
bool start_trust(EventStore &store, const TrustSettings &settings);
/** Ends that thread (waiting for a computation under way). Main thread, before the store stops. */
void stop_trust();
/** New settings for the thread (a reload), and the set computed again with them. Any thread. */
void configure_trust(const TrustSettings &settings);
/** A follow list by pubkey was stored: computed again when pubkey is a source. Any thread. */
void trust_follow_list_stored(std::string_view pubkey);
