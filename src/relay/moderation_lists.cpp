#include "relay/moderation_lists.h"
#include "relay/settings.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_set>
#include <vector>

#include "base/address.h"
#include "base/log.h"
#include "relay/membership.h"

namespace {

// What the store's lists say, in the forms the checks look up, with the relay settings kept beside
// them. Never changed once made: a refresh makes a new one.
struct Lists {
    int64_t version = -1;
    std::unordered_set<std::string> banned_pubkeys, allowed_pubkeys, banned_events;
    std::set<int64_t> allowed_kinds;
    std::vector<IpRange> blocked;
    std::map<std::string, std::string> settings;
};

// The lists in force, replaced under g_lists_lock by whichever thread refreshes them (one at a
// time: g_refresh_lock); g_generation counts the replacements.
std::mutex g_lists_lock, g_refresh_lock;
std::shared_ptr<const Lists> g_shared = std::make_shared<const Lists>();
std::atomic<uint64_t> g_generation{0};

// Each thread's copy of the pointer, taken again once the generation moved: a check costs one
// atomic load and no lock while nothing changes.
struct Seen {
    uint64_t generation = ~uint64_t{0};
    std::shared_ptr<const Lists> lists;
};
thread_local Seen t_seen;

const Lists &lists() {
    const uint64_t generation = g_generation.load(std::memory_order_acquire);
    if (generation != t_seen.generation) {
        std::lock_guard lock(g_lists_lock);
        t_seen.lists = g_shared;
        t_seen.generation = g_generation.load(std::memory_order_relaxed);
    }
    return *t_seen.lists;
}

} // namespace

bool refresh_moderation(EventStore &store, bool force) {
    std::lock_guard refreshing(g_refresh_lock);
    int64_t version = store.moderation_version();
    if (!force && version == lists().version) return false;
    ModerationState state;
    std::string error;
    if (!store.read_moderation(state, error)) {
        if (version >= 0) log_error(("Cannot read the moderation lists: " + error).c_str());
        if (!force) return false;
        state = {};
    }
    auto made = std::make_shared<Lists>();
    Lists &lists = *made;
    lists.version = version;
    for (const ModerationEntry &e : state.list(ModerationList::BannedPubkey)) lists.banned_pubkeys.insert(e.value);
    for (const ModerationEntry &e : state.list(ModerationList::AllowedPubkey)) lists.allowed_pubkeys.insert(e.value);
    for (const ModerationEntry &e : state.list(ModerationList::BannedEvent)) lists.banned_events.insert(e.value);
    for (const ModerationEntry &e : state.list(ModerationList::AllowedKind)) lists.allowed_kinds.insert(std::stoll(e.value));
    for (const ModerationEntry &e : state.list(ModerationList::BlockedIp))
        if (auto range = parse_ip_range(e.value)) lists.blocked.push_back(*range);
    lists.settings = std::move(state.settings);
    // The members move the same counter; read outside the lists' lock, which checks wait on.
    refresh_membership(store);
    std::lock_guard lock(g_lists_lock);
    g_shared = std::move(made);
    // The refreshing thread lets go of the lists it held now, rather than at its next check.
    t_seen = {g_generation.fetch_add(1, std::memory_order_release) + 1, g_shared};
    return true;
}

uint64_t moderation_generation() { return g_generation.load(std::memory_order_acquire); }

std::map<std::string, std::string> relay_settings_in_force() { return lists().settings; }

std::string publish_refusal(const std::string &pubkey, int64_t kind, const std::string &id) {
    // [policy] pubkey_allow may be meant for the authenticated pubkey alone (auth.h checks that).
    const bool config_allow = !g_policy.pubkey_allow.empty() && g_policy.pubkey_allow_checks != AllowChecks::Authenticated;
    const bool allow_listed = config_allow || !lists().allowed_pubkeys.empty();
    if (allow_listed && !g_policy.pubkey_allow.contains(pubkey) && !lists().allowed_pubkeys.contains(pubkey))
        return "blocked: pubkey not allowed";
    if (pubkey_banned(pubkey)) return "blocked: pubkey is blocked";
    const bool kinds_listed = !g_policy.kind_allow.empty() || !lists().allowed_kinds.empty();
    if (kinds_listed && !g_policy.kind_allow.contains(kind) && !lists().allowed_kinds.contains(kind))
        return "blocked: kind not allowed";
    if (g_policy.kind_block.contains(kind)) return "blocked: kind is blocked";
    if (lists().banned_events.contains(id)) return "blocked: event is banned";
    return {};
}

bool pubkey_banned(std::string_view pubkey) {
    std::string key(pubkey);
    return g_policy.pubkey_block.contains(key) || lists().banned_pubkeys.contains(key);
}

bool address_blocked(std::string_view address) { return !lists().blocked.empty() && in_any_range(address, lists().blocked); }

bool event_withheld(std::string_view id, std::string_view pubkey) {
    return (!lists().banned_pubkeys.empty() && lists().banned_pubkeys.contains(std::string(pubkey))) ||
           (!lists().banned_events.empty() && lists().banned_events.contains(std::string(id)));
}

bool event_withheld(const EventRecord &event) {
    if (!withholding_any()) return false;
    // A record a store answered from its text may carry no author: the text names it.
    constexpr std::string_view kAuthorAt = "{\"id\":\"0000000000000000000000000000000000000000000000000000000000000000\",\"pubkey\":\"";
    std::string_view pubkey = event.pubkey;
    // Only the prefix's length matters, its zeros standing in for any id. This relies on the text
    // starting with id then pubkey, without spaces; a shorter text leaves the author empty and the
    // id alone decides.
    if (pubkey.empty() && event.text.size() > kAuthorAt.size() + 64) pubkey = std::string_view(event.text).substr(kAuthorAt.size(), 64);
    return event_withheld(event.id, pubkey);
}

bool withholding_any() { return !lists().banned_pubkeys.empty() || !lists().banned_events.empty(); }
