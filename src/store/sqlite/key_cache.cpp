#include "store/sqlite/key_cache.h"

namespace sqlite_store {

bool key_less(const EventKey &a, const EventKey &b) {
    return a.created_at != b.created_at ? a.created_at < b.created_at : a.id < b.id;
}

std::string filter_key(const Filter &filter, size_t max_keys) {
    // Every value length-prefixed: two filters share a key only when they are equal.
    std::string key = std::to_string(max_keys) + (filter.matches_nothing ? "!" : ".");
    auto add = [&](char member, std::string_view value) {
        key += member;
        key += std::to_string(value.size());
        key += ':';
        key += value;
    };
    for (const std::string &id : filter.ids) add('i', id);
    for (const std::string &author : filter.authors) add('a', author);
    for (int64_t kind : filter.kinds) add('k', std::to_string(kind));
    for (const TagCondition &tag : filter.tags) {
        add('#', tag.name);
        for (const std::string &value : tag.values) add('v', value);
    }
    if (filter.has_since) add('s', std::to_string(filter.since));
    if (filter.has_until) add('u', std::to_string(filter.until));
    // Who reads is part of the question: the same filter read for another set of readers may
    // hold private events they must not learn of, or lack ones they may see.
    if (filter.access) {
        key += '|';
        for (int64_t kind : filter.access->private_kinds) add('p', std::to_string(kind));
        for (const std::string &reader : filter.access->readers) add('r', reader);
    }
    return key;
}

} // namespace sqlite_store
