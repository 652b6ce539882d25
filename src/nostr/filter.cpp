/*
 * Decides whether one event passes one parsed filter, and whether a set of readers may see it.
 * filter_matches rejects at the first condition that fails and leaves the search terms for last,
 * after visibility. List tests are binary searches, so the filter's and the access lists must
 * arrive sorted; an empty ids, authors or kinds list means no condition.
 */
#include "nostr/filter.h"

#include "nostr/search.h"

#include <algorithm>
#include <functional>
#include <string_view>

namespace {

bool contains(const std::vector<std::string> &sorted, std::string_view value) {
    return std::binary_search(sorted.begin(), sorted.end(), value, std::less<>());
}

bool tag_condition_holds(const TagCondition &condition, const EventRecord &event) {
    return std::any_of(event.tags.begin(), event.tags.end(), [&](const std::vector<std::string> &tag) {
        // The size test guards tag[1]. Just the second element is compared: a tag e, A, B matches
        // a condition on A but not one on B.
        return tag.size() >= 2 && tag[0] == condition.name && contains(condition.values, tag[1]);
    });
}

} // namespace

bool filter_matches(const Filter &filter, const EventRecord &event) {
    if (filter.matches_nothing) return false;
    if (!filter.ids.empty() && !contains(filter.ids, event.id)) return false;
    if (!filter.authors.empty() && !contains(filter.authors, event.pubkey)) return false;
    if (!filter.kinds.empty() &&
        !std::binary_search(filter.kinds.begin(), filter.kinds.end(), event.kind)) {
        return false;
    }
    if (filter.has_since && event.created_at < filter.since) return false;
    if (filter.has_until && event.created_at > filter.until) return false;
    if (!std::all_of(filter.tags.begin(), filter.tags.end(),
                     [&](const TagCondition &condition) { return tag_condition_holds(condition, event); }))
        return false;
    if (!filter.access || visible_to(*filter.access, event)) return filter.search.empty() || search_matches(filter.search, event, g_search.kinds);
    return false;
}

bool visible_to(const ReadAccess &access, const EventRecord &event) {
    if (!std::binary_search(access.private_kinds.begin(), access.private_kinds.end(), event.kind)) return true;
    // With no readers, an event of a private kind is visible to nobody, since both lookups search
    // an empty list.
    if (contains(access.readers, event.pubkey)) return true;
    return std::any_of(event.p_targets.begin(), event.p_targets.end(),
                       [&](const std::string &p) { return contains(access.readers, p); });
}
