/*
 * Maps moderation lists to their names and back, and brings each list's values to one spelling for
 * storage. moderation_value parses by the list's kind and returns the rewritten text. The forms
 * ending in _or_error wrap the plain checks and write error only on refusal, leaving it untouched
 * otherwise.
 */
#include "store/moderation.h"

#include <charconv>

#include "base/address.h"
#include "nostr/event.h"

namespace {

// Indexed by the enum's value, so the order here must follow ModerationList's.
constexpr std::array<std::string_view, kModerationLists> kNames = {"banned_pubkey", "allowed_pubkey", "banned_event",
                                                                   "allowed_kind", "blocked_ip"};

} // namespace

std::string_view moderation_list_name(ModerationList list) { return kNames[static_cast<size_t>(list)]; }

std::optional<ModerationList> moderation_list_named(std::string_view name) {
    for (size_t i = 0; i < kNames.size(); i++)
        if (kNames[i] == name) return static_cast<ModerationList>(i);
    return std::nullopt;
}

std::optional<std::string> moderation_value(ModerationList list, std::string_view value) {
    switch (list) {
    case ModerationList::BannedPubkey:
    case ModerationList::AllowedPubkey:
    case ModerationList::BannedEvent: {
        std::string lower(value);
        // Only A to F are lowered; other capitals stay and fail the hex check.
        for (char &c : lower)
            if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (!is_lower_hex(lower, 64)) return std::nullopt;
        return lower;
    }
    case ModerationList::AllowedKind: {
        int kind = -1;
        // Parsing and printing again drops leading zeros: "007" is kept as "7", while "70000"
        // parses but is out of range.
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), kind);
        if (ec != std::errc() || end != value.data() + value.size() || kind < 0 || kind > 65535) return std::nullopt;
        return std::to_string(kind);
    }
    case ModerationList::BlockedIp: {
        std::optional<IpRange> range = parse_ip_range(value);
        if (!range) return std::nullopt;
        std::string text = format_ip(range->base);
        if (range->prefix != (range->base.v4 ? 32 : 128)) text += "/" + std::to_string(range->prefix);
        return text;
    }
    }
    // Reached only by a list value outside the cases above, since each of them returns.
    return std::nullopt;
}

bool relay_setting_name_valid(std::string_view name) { return name == "name" || name == "description" || name == "icon"; }

std::optional<std::string> moderation_value_or_error(ModerationList list, const std::string &value, std::string &error) {
    std::optional<std::string> stored = moderation_value(list, value);
    if (!stored) error = "not a valid " + std::string(moderation_list_name(list)) + " value: " + value;
    return stored;
}

bool relay_setting_name_or_error(const std::string &name, std::string &error) {
    if (relay_setting_name_valid(name)) return true;
    error = "not a relay setting: " + name;
    return false;
}
