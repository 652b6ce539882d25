// The operator's moderation lists and relay settings as the store keeps them: plain records that
// any store (SQLite today, a database server later) reads and writes behind EventStore.
#pragma once
#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class ModerationList : size_t {
    BannedPubkey,  // may not publish; their stored events are deleted
    AllowedPubkey, // when any, only these (and [policy] pubkey_allow) may publish
    BannedEvent,   // refused, and deleted when stored
    AllowedKind,   // when any, only these kinds (and [policy] kind_allow) are accepted
    BlockedIp,     // an address or a CIDR range whose connections are refused
};
inline constexpr size_t kModerationLists = 5;

struct ModerationEntry {
    std::string value;  // a pubkey or event id (64 lowercase hex), a decimal kind, an address or range
    std::string reason; // "" when none was given
    bool operator==(const ModerationEntry &) const = default;
};

struct ModerationState {
    std::array<std::vector<ModerationEntry>, kModerationLists> lists; // each sorted by value
    std::map<std::string, std::string> settings; // relay settings that were set: name, description, icon
    const std::vector<ModerationEntry> &list(ModerationList which) const { return lists[static_cast<size_t>(which)]; }
};

/** The list's name in storage and on the command line: "banned_pubkey", "allowed_pubkey",
 *  "banned_event", "allowed_kind", "blocked_ip". Any thread. */
std::string_view moderation_list_name(ModerationList list);
/** The list of that name; nullopt for any other text. Any thread. */
std::optional<ModerationList> moderation_list_named(std::string_view name);

/** The one spelling the list keeps value by, or nullopt when the list cannot hold it: 64 hex
 *  characters in lowercase; a kind 0 to 65535 without leading zeros; an address or range as
 *  format_ip writes it ("10.0.0.0/8", a single address without its full-length prefix). Any
 *  thread. */
std::optional<std::string> moderation_value(ModerationList list, std::string_view value);
/** The settings that may be set: "name", "description" and "icon". Any thread. */
bool relay_setting_name_valid(std::string_view name);

/** moderation_value for an operator's change: nullopt, with the line the change is refused with
 *  in error, when the list cannot hold value. Any thread. */
std::optional<std::string> moderation_value_or_error(ModerationList list, const std::string &value, std::string &error);
/** relay_setting_name_valid for an operator's change, with the line it is refused with in error
 *  when false. Any thread. */
bool relay_setting_name_or_error(const std::string &name, std::string &error);
