/*
 * Reduces a deletion request to the targets it may name, sorted and without duplicates. Ids are
 * checked for form only, because an id does not show whose event it names, while an address must
 * carry the request's own pubkey. The input is e_targets and a_targets, so fill_event_facts has to
 * run on the record first.
 */
#include "nostr/deletion.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

namespace {

// The whole text must be a number: "5x" stops early and is refused, but "-5" and "005" parse.
std::optional<int64_t> parse_kind(std::string_view text) {
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

} // namespace

DeletionTargets deletion_targets(const EventRecord &request) {
    DeletionTargets targets;
    for (const std::string &value : request.e_targets)
        if (is_lower_hex(value, 64)) targets.ids.push_back(value);
    std::sort(targets.ids.begin(), targets.ids.end());
    targets.ids.erase(std::unique(targets.ids.begin(), targets.ids.end()), targets.ids.end());
    for (std::string_view value : request.a_targets) {
        const size_t first = value.find(':');
        if (first == std::string_view::npos) continue;
        // Only the first two colons separate, so in "30023:<pubkey>:a:b" the d is "a:b".
        const size_t second = value.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        std::optional<int64_t> kind = parse_kind(value.substr(0, first));
        // Only the author's own events can be deleted, so another author's address names nothing.
        if (!kind || value.substr(first + 1, second - first - 1) != request.pubkey) continue;
        std::string d(value.substr(second + 1));
        const KindClass kind_class = classify_kind(*kind);
        // A replaceable event's address has no `d`; with one it names no event.
        if (!(kind_class == KindClass::Addressable || (kind_class == KindClass::Replaceable && d.empty()))) continue;
        // Rebuilt from the parsed number, so "030023:…" and "30023:…" give one text and merge
        // below. It must come before d is moved away.
        std::string text = event_address(*kind, request.pubkey, d);
        targets.addresses.push_back({*kind, std::move(d), std::move(text)});
    }
    const auto by_text = [](const auto &a, const auto &b) { return a.text < b.text; };
    std::sort(targets.addresses.begin(), targets.addresses.end(), by_text);
    // std::unique drops only neighbouring equals, hence the sort by the same text.
    targets.addresses.erase(std::unique(targets.addresses.begin(), targets.addresses.end(),
                                        [](const auto &a, const auto &b) { return a.text == b.text; }),
                            targets.addresses.end());
    return targets;
}
