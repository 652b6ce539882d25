// REQ and COUNT filters as the store and the live index use them: one parsed filter answers
// the same question for stored events (the store's queries) and new ones (relay/subscriptions.h).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nostr/event.h"

inline constexpr int kMaxLimit = 500;     // most stored events one filter returns
inline constexpr int kDefaultLimit = 500; // when a filter names no limit

// One `#<letter>` member: the event must carry a tag named `name` whose first value is one of
// `values`.
struct TagCondition {
    std::string name;                // exactly one ASCII letter; names are case-sensitive
    std::vector<std::string> values; // sorted, unique, never empty
};

// Who reads: an event of one of the private kinds is visible only when its author, or the value
// of one of its `p` tags, is one of the readers (the pubkeys the connection authenticated as).
struct ReadAccess {
    std::vector<int64_t> private_kinds; // sorted, unique
    std::vector<std::string> readers;   // sorted, unique; may be empty
};

// A parsed filter. A list member that is empty is absent from the filter; a member that was present
// but held no value that can match sets `matches_nothing` instead. Lists are sorted and unique, so
// a match is a binary search and equal filters have equal members.
struct Filter {
    std::vector<std::string> ids;     // 64-character lower-case hex
    std::vector<std::string> authors; // 64-character lower-case hex
    std::vector<int64_t> kinds;       // 0..65535
    std::vector<TagCondition> tags;   // sorted by name, one per name
    bool has_since = false;
    int64_t since = 0; // inclusive
    bool has_until = false;
    int64_t until = 0; // inclusive
    int limit = kDefaultLimit; // 0..kMaxLimit; applies to stored events only
    // NIP-50: the terms every matching event's searchable words hold (nostr/search.h), sorted
    // and unique; empty when the filter has no `search`. Stored answers come best match first.
    std::vector<std::string> search;
    // True when no event can match: a member of the wrong type, an empty list, a list whose
    // values were all invalid, a `search` without terms, or since > until. Other members are then unspecified.
    bool matches_nothing = false;
    // Null: every kind is visible (tools, tests). The filters of one request share it.
    std::shared_ptr<const ReadAccess> access;
};

// Returns: true when the event passes every member of the filter; false when `matches_nothing`.
// `limit` plays no part. A tag condition holds for a tag of at least two elements whose first is
// the condition's name and whose second is one of its values; search terms must all be words of
// the event's searchable text under g_search. With `access`, an event of a private
// kind matches only when visible to its readers (the event's p_targets are read). Any thread.
bool filter_matches(const Filter &filter, const EventRecord &event);

// Whether an event of this kind, author and `p` values is visible under access. Any thread.
bool visible_to(const ReadAccess &access, const EventRecord &event);
