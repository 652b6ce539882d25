// Filters of a client's REQ and COUNT messages: parsing them from the JSON, on any thread (the parsed Filter
// and its matching are the store's, nostr/filter.h).
#pragma once
#include <cJSON.h>

#include <vector>

#include "nostr/filter.h"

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
// The caller enforces the budget on the result (relay/budget.h).
std::vector<const cJSON *> collect_filter_objects(const cJSON *message, int first_index);

