#include "relay/moderation_lists.h"

#include <set>
#include <unordered_set>
#include <vector>

#include "app/config.h"
#include "base/log.h"
#include "app/relay_info.h"
#include "base/address.h"
#include "relay/membership.h"

namespace {

// What the store's lists say, in the forms the checks look up; the service thread's.
struct Lists {
    int64_t version = -1;
    std::unordered_set<std::string> banned_pubkeys, allowed_pubkeys, banned_events;
    std::set<int64_t> allowed_kinds;
    std::vector<IpRange> blocked;
};
Lists g_lists;

} // namespace

bool refresh_moderation(EventStore &store, bool force) {
    int64_t version = store.moderation_version();
    if (!force && version == g_lists.version) return false;
    ModerationState state;
    std::string error;
    if (!store.read_moderation(state, error)) {
        if (version >= 0) log_error(("Cannot read the moderation lists: " + error).c_str());
        if (!force) return false;
        state = {};
    }
    Lists lists;
    lists.version = version;
    for (const ModerationEntry &e : state.list(ModerationList::BannedPubkey)) lists.banned_pubkeys.insert(e.value);
    for (const ModerationEntry &e : state.list(ModerationList::AllowedPubkey)) lists.allowed_pubkeys.insert(e.value);
    for (const ModerationEntry &e : state.list(ModerationList::BannedEvent)) lists.banned_events.insert(e.value);
    for (const ModerationEntry &e : state.list(ModerationList::AllowedKind)) lists.allowed_kinds.insert(std::stoll(e.value));
    for (const ModerationEntry &e : state.list(ModerationList::BlockedIp))
        if (auto range = parse_ip_range(e.value)) lists.blocked.push_back(*range);
    g_lists = std::move(lists);
    g_relay_info_settings = std::move(state.settings);
    // The members move the same counter.
    refresh_membership(store);
    return true;
}

std::string publish_refusal(const std::string &pubkey, int64_t kind, const std::string &id) {
    // [policy] pubkey_allow may be meant for the authenticated pubkey alone (auth.h checks that).
    const bool config_allow = !g_policy.pubkey_allow.empty() && g_policy.pubkey_allow_checks != AllowChecks::Authenticated;
    const bool allow_listed = config_allow || !g_lists.allowed_pubkeys.empty();
    if (allow_listed && !g_policy.pubkey_allow.contains(pubkey) && !g_lists.allowed_pubkeys.contains(pubkey))
        return "blocked: pubkey not allowed";
    if (pubkey_banned(pubkey)) return "blocked: pubkey is blocked";
    const bool kinds_listed = !g_policy.kind_allow.empty() || !g_lists.allowed_kinds.empty();
    if (kinds_listed && !g_policy.kind_allow.contains(kind) && !g_lists.allowed_kinds.contains(kind))
        return "blocked: kind not allowed";
    if (g_policy.kind_block.contains(kind)) return "blocked: kind is blocked";
    if (g_lists.banned_events.contains(id)) return "blocked: event is banned";
    return {};
}

bool pubkey_banned(std::string_view pubkey) {
    std::string key(pubkey);
    return g_policy.pubkey_block.contains(key) || g_lists.banned_pubkeys.contains(key);
}

bool address_blocked(std::string_view address) { return !g_lists.blocked.empty() && in_any_range(address, g_lists.blocked); }

bool event_withheld(std::string_view id, std::string_view pubkey) {
    return (!g_lists.banned_pubkeys.empty() && g_lists.banned_pubkeys.contains(std::string(pubkey))) ||
           (!g_lists.banned_events.empty() && g_lists.banned_events.contains(std::string(id)));
}

bool event_withheld(const EventRecord &event) {
    if (!withholding_any()) return false;
    // A record a store answered from its text may carry no author: the text names it.
    constexpr std::string_view kAuthorAt = "{\"id\":\"0000000000000000000000000000000000000000000000000000000000000000\",\"pubkey\":\"";
    std::string_view pubkey = event.pubkey;
    if (pubkey.empty() && event.text.size() > kAuthorAt.size() + 64) pubkey = std::string_view(event.text).substr(kAuthorAt.size(), 64);
    return event_withheld(event.id, pubkey);
}

bool withholding_any() { return !g_lists.banned_pubkeys.empty() || !g_lists.banned_events.empty(); }
