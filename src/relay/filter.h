// REQ and COUNT filters: parsing them from a client message and matching them against one event.
// The same parsed Filter drives the stored-event query (query.h) and the live index
// (subscriptions.h), so that both answer the same question.
#pragma once
#include <cJSON.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "relay/relay_limits.h"

// One `#<letter>` member: the event must carry a tag named `name` whose first value is one of
// `values`.
struct TagCondition {
    std::string name;                // exactly one ASCII letter; names are case-sensitive
    std::vector<std::string> values; // sorted, unique, never empty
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
    // True when no event can match: a member of the wrong type, a `search` member, an empty list,
    // a list whose values were all invalid, or since > until. Other members are then unspecified.
    bool matches_nothing = false;
};

// Parses one filter object.
// Members are found by exact name; a repeated member counts only the first time. Unknown members
// are ignored. `ids` and `authors` values that are not 64-character lower-case hex are dropped, as
// are `kinds` outside 0..65535, since they can never match. Wrong types: a list member that is not
// an array of strings (`kinds`: of integers), `since`/`until` that are not integers, a `limit`
// that is not a non-negative integer. `limit` is clamped to `max_limit` and defaults to
// `default_limit` (the relay passes the limits in force).
// Returns: the filter; `matches_nothing` is set for a wrong type, a `search` member, an empty or
//          all-invalid list, since > until, or when `object` is not a JSON object (or is null).
Filter parse_filter(const cJSON *object, int max_limit = kMaxLimit,
                    int default_limit = kDefaultLimit);

// The filter objects of a REQ or COUNT message: the elements from `first_index` on (2 for both),
// or, when the element at `first_index` is an array, that array's elements. Elements that are not
// objects are skipped. The pointers borrow from `message`.
// Returns: the objects in message order; empty when there are none or `message` is not an array.
// The caller enforces kMaxFilters on the result.
std::vector<const cJSON *> collect_filter_objects(const cJSON *message, int first_index);

// What a filter looks at in an event.
struct EventSummary {
    std::string id;
    std::string pubkey;
    int64_t created_at = 0;
    int64_t kind = 0;
    // (name, first value) of every tag whose first two elements are strings, in event order.
    std::vector<std::pair<std::string, std::string>> tags;
};

// Reads the members a filter needs from an event object. Members are found without regard to
// ASCII case, first match counting, as the relay does everywhere. Intended for verified events;
// a member that is missing or of another type leaves its default (empty string or 0).
EventSummary summarize_event(const cJSON *event);

// Returns: true when the event passes every member of the filter; false when `matches_nothing`.
// `limit` plays no part.
bool filter_matches(const Filter &filter, const EventSummary &event);
