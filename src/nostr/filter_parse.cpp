/*
 * Turns the JSON filters of a request into Filter values. collect_filter_objects picks the objects
 * out of a message; parse_filter takes one object and passes its members to apply_member, whose
 * false result ends the parse with matches_nothing set. A bad value therefore yields a filter that
 * matches no event rather than an error. Lists are sorted once filled, because matching
 * binary-searches them.
 */
#include "nostr/filter_parse.h"

#include "nostr/search.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>

namespace {

bool is_lower_hex64(std::string_view text) { return is_lower_hex(text, 64); }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A JSON number with no fractional part, saturated to int64 so that out-of-range values keep
// their meaning in a comparison (a `since` of 1e30 still excludes every event).
std::optional<int64_t> integer_value(const cJSON *item) {
    if (!cJSON_IsNumber(item)) return std::nullopt;
    const double d = item->valuedouble;
    if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
    // 2^63 is exact as a double; anything at or beyond it does not fit.
    if (d >= 9223372036854775808.0) return INT64_MAX;
    // -2^63 itself fits in int64, so this bound is strict where the upper one is not.
    if (d < -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(d);
}

template <typename T> void sort_unique(std::vector<T> &values) {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
}

// Reads an array of strings, keeping those `keep` accepts. Returns false for a wrong type.
template <typename Keep>
bool read_strings(const cJSON *array, std::vector<std::string> &out, Keep keep) {
    if (!cJSON_IsArray(array)) return false;
    for (const cJSON *item = array->child; item; item = item->next) {
        if (!cJSON_IsString(item)) return false;
        // A rejected string is dropped without failing the list, so one bad id among good ones
        // leaves the rest in force.
        if (keep(std::string_view(item->valuestring))) out.emplace_back(item->valuestring);
    }
    sort_unique(out);
    return true;
}

bool read_kinds(const cJSON *array, std::vector<int64_t> &out) {
    if (!cJSON_IsArray(array)) return false;
    for (const cJSON *item = array->child; item; item = item->next) {
        const std::optional<int64_t> kind = integer_value(item);
        if (!kind) return false;
        // The list 1, 70000 gives just 1, while 1, 1.5 has already failed as a whole. A number
        // such as 1e30 was saturated to INT64_MAX and is dropped here.
        if (*kind >= 0 && *kind <= 65535) out.push_back(*kind);
    }
    sort_unique(out);
    return true;
}

// Applies one member to the filter. Returns false when the filter can match nothing.
bool apply_member(Filter &filter, std::string_view name, const cJSON *value, int max_limit) {
    const auto any = [](std::string_view) { return true; };
    if (name == "ids") {
        // The emptiness test matters: filter_matches reads an empty list as no condition, so
        // letting one through would accept every id instead of none.
        return read_strings(value, filter.ids, is_lower_hex64) && !filter.ids.empty();
    }
    if (name == "authors") {
        return read_strings(value, filter.authors, is_lower_hex64) && !filter.authors.empty();
    }
    if (name == "kinds") return read_kinds(value, filter.kinds) && !filter.kinds.empty();
    if (name == "since" || name == "until") {
        const std::optional<int64_t> time = integer_value(value);
        if (!time) return false;
        if (name == "since") {
            filter.has_since = true;
            filter.since = *time;
        } else {
            filter.has_until = true;
            filter.until = *time;
        }
        return true;
    }
    if (name == "limit") {
        const std::optional<int64_t> limit = integer_value(value);
        if (!limit || *limit < 0) return false;
        // The minimum is taken in 64 bits before narrowing: with max_limit 500, a limit of 1e30
        // arrives as INT64_MAX and becomes 500. Zero is kept.
        filter.limit = static_cast<int>(std::min<int64_t>(*limit, max_limit));
        return true;
    }
    if (name == "search") {
        // A query of extensions or punctuation alone names nothing to look for.
        if (!cJSON_IsString(value)) return false;
        filter.search = search_terms(value->valuestring);
        return !filter.search.empty();
    }
    if (name.size() == 2 && name[0] == '#' && is_ascii_letter(name[1])) {
        // The letter keeps its case, so #e and #E become two conditions, and both must hold.
        TagCondition condition{std::string(name.substr(1)), {}};
        if (!read_strings(value, condition.values, any) || condition.values.empty()) return false;
        filter.tags.push_back(std::move(condition));
        return true;
    }
    return true; // unknown members are ignored
}

} // namespace

Filter parse_filter(const cJSON *object, int max_limit, int default_limit) {
    Filter filter;
    filter.limit = default_limit;
    if (!cJSON_IsObject(object)) {
        filter.matches_nothing = true;
        return filter;
    }
    std::vector<std::string_view> seen;
    for (const cJSON *member = object->child; member; member = member->next) {
        const std::string_view name = member->string ? member->string : "";
        // Skipping repeats also keeps the tag conditions to one per name. A since of 5 followed by
        // a since of 9 stays 5.
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
        seen.push_back(name);
        if (!apply_member(filter, name, member, max_limit)) {
            filter.matches_nothing = true;
            return filter;
        }
    }
    std::sort(filter.tags.begin(), filter.tags.end(),
              [](const TagCondition &a, const TagCondition &b) { return a.name < b.name; });
    if (filter.has_since && filter.has_until && filter.since > filter.until) {
        filter.matches_nothing = true;
    }
    return filter;
}

std::vector<const cJSON *> collect_filter_objects(const cJSON *message, int first_index) {
    std::vector<const cJSON *> objects;
    if (!cJSON_IsArray(message) || first_index < 0) return objects;
    const cJSON *first = cJSON_GetArrayItem(message, first_index);
    // For REQ, an id, {a}, {b} and first_index 2, the walk starts at {a} and goes on to {b}. When
    // that element is an array, the walk covers its children and does not visit what follows the
    // array. An index past the end gives null, hence no objects.
    const cJSON *item = cJSON_IsArray(first) ? first->child : first;
    for (; item; item = item->next) {
        if (cJSON_IsObject(item)) objects.push_back(item);
    }
    return objects;
}

