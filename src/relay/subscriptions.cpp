/*
 * Keeps each connection's subscriptions and finds those an event matches without testing every
 * filter. put stores a subscription and files its filters in posting lists by id, author, tag
 * value or kind; for_each_match looks up the event's own values in those lists and runs the full
 * match on the filters found there. Postings are bare pointers into the stored subscriptions, so a
 * subscription must be unfiled before it is destroyed. The value and byte totals, per connection
 * and overall, change along with the filing.
 */
#include "relay/subscriptions.h"

#include "relay/budget.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

struct SubscriptionIndex::Subscription {
    const void *connection;
    std::string id;
    // Never resized after put(), so postings may point at its elements.
    std::vector<Filter> filters;
    // The generation_ of the last event this subscription matched, which lets for_each_match
    // report it once per event.
    uint64_t generation = 0;
    // Kept from put(), so that removal subtracts exactly what was added.
    size_t values = 0;
    size_t bytes = 0;
};

namespace {
// Counts the listed values over all filters: one with 2 authors, 1 kind and a tag condition of 3
// values counts 6.
size_t value_count(const std::vector<Filter> &filters) {
    size_t n = 0;
    for (const Filter &f : filters) {
        n += f.ids.size() + f.authors.size() + f.kinds.size();
        for (const TagCondition &t : f.tags) n += t.values.size();
    }
    return n;
}
} // namespace

namespace {

// The 32 bytes that 64 lowercase hex characters spell; false for any other text (which no
// filter's ids or authors hold, so it matches none of them).
template <typename Key> bool key_of(std::string_view hex, Key &key) {
    if (hex.size() != 64) return false;
    // Digits are 0 to 15, so OR-ing them stays non-negative; one negative table entry sets the
    // sign bit for good, and a single test after the loop is enough. "a3" gives 10 and 3, hence
    // the byte 0xa3.
    int bad = 0;
    for (size_t i = 0; i < 32; i++) {
        const int high = kLowerHexDigit[static_cast<unsigned char>(hex[2 * i])];
        const int low = kLowerHexDigit[static_cast<unsigned char>(hex[2 * i + 1])];
        bad |= high | low; // negative once any is not a digit
        key.bytes[i] = static_cast<unsigned char>((high & 15) << 4 | (low & 15));
    }
    return bad >= 0;
}

// Joins name and value without a separator: "e" and "ab" give "eab". for_each_match looks up
// one-character names only, so the first character of its keys is the name.
std::string tag_key(std::string_view name, std::string_view value) {
    std::string key(name);
    key += value;
    return key;
}

// Calls visit(map, key) for every posting list a filter is filed under. The first present member
// among ids, authors, the first tag condition and kinds is the one filed, as the one likely to
// name the fewest events; the order is the stored-event query's (query.cpp).
// Returns: false, having visited nothing, for a filter with none of them.
template <typename Visit>
bool visit_keys(const Filter &filter, auto &by_id, auto &by_author, auto &by_kind, auto &by_tag,
                Visit visit) {
    using Key = typename std::decay_t<decltype(by_id)>::key_type;
    Key key;
    // One member is enough, because an event must satisfy every member of a filter and so must
    // carry one of the filed member's values. A filter with author A and kinds 1 and 7 is filed
    // once, under A, and filter_matches tests the kinds later.
    if (!filter.ids.empty()) {
        for (const std::string &id : filter.ids)
            if (key_of(id, key)) visit(by_id, key);
    } else if (!filter.authors.empty()) {
        for (const std::string &author : filter.authors)
            if (key_of(author, key)) visit(by_author, key);
    } else if (!filter.tags.empty()) {
        const TagCondition &tag = filter.tags.front();
        for (const std::string &value : tag.values) visit(by_tag, tag_key(tag.name, value));
    } else if (!filter.kinds.empty()) {
        for (int64_t kind : filter.kinds) visit(by_kind, kind);
    } else {
        return false;
    }
    // Also reached when key_of rejected every id or author: such a filter is filed nowhere, as no
    // event can match it.
    return true;
}

} // namespace

size_t SubscriptionIndex::Key32Hash::operator()(const Key32 &key) const noexcept {
    // All 32 bytes: a client chooses the authors and ids it asks for, and could otherwise make
    // them collide on purpose.
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char *>(key.bytes.data()), key.bytes.size()));
}

SubscriptionIndex::SubscriptionIndex() = default;
// Defined here, where Subscription is a complete type, as destroying the owned subscriptions
// requires.
SubscriptionIndex::~SubscriptionIndex() = default;

// Stores the addresses of the filters and the subscription, so both must already be at their final
// place in memory.
void SubscriptionIndex::file(Subscription &subscription) {
    for (const Filter &filter : subscription.filters) {
        if (filter.matches_nothing) continue;
        const auto add = [&](auto &map, const auto &key) { map[key].emplace_back(&filter, &subscription); };
        if (!visit_keys(filter, by_id_, by_author_, by_kind_, by_tag_, add)) {
            unfiled_[&filter] = &subscription;
        }
    }
}

// Undoes file() by walking the same keys through visit_keys, so the filters must be unchanged
// since they were filed. A value listed twice was posted twice, and each visit drops one posting.
void SubscriptionIndex::unfile(Subscription &subscription) {
    for (const Filter &filter : subscription.filters) {
        if (filter.matches_nothing) continue;
        const auto drop = [&](auto &map, const auto &key) {
            auto postings = map.find(key);
            if (postings == map.end()) return;
            Postings &list = postings->second;
            auto found = std::find_if(list.begin(), list.end(), [&](const auto &p) { return p.first == &filter; });
            if (found != list.end()) {
                *found = list.back();
                // The last posting has filled the gap, which avoids shifting the list; the order
                // of postings carries no meaning.
                list.pop_back();
            }
            // Dropping empty lists keeps the maps from growing with every key ever asked for.
            if (list.empty()) map.erase(postings);
        };
        if (!visit_keys(filter, by_id_, by_author_, by_kind_, by_tag_, drop)) {
            unfiled_.erase(&filter);
        }
    }
}

// Adds a subscription, or replaces the connection's one with the same id. The old one's share
// leaves the totals before the new one's enters: with 10 values held, replacing 4 by 6 leaves 12.
void SubscriptionIndex::put(const void *connection, std::string_view id,
                            std::vector<Filter> filters) {
    auto &subscriptions = by_connection_[connection];
    auto found = subscriptions.find(id);
    Held &held = held_by_connection_[connection];
    if (found != subscriptions.end()) {
        unfile(*found->second);
        held.values -= found->second->values;
        held.bytes -= found->second->bytes;
        bytes_ -= found->second->bytes;
        subscriptions.erase(found);
    }
    // Both sizes are taken before filters is moved from below.
    const size_t values = value_count(filters);
    const size_t bytes = filters_bytes(filters);
    held.values += values;
    held.bytes += bytes;
    bytes_ += bytes;
    auto subscription = std::make_unique<Subscription>(
        Subscription{connection, std::string(id), std::move(filters), 0, values, bytes});
    // The subscription is on the heap by now, so handing its unique_ptr to the map afterwards
    // leaves the filed addresses valid.
    file(*subscription);
    subscriptions.emplace(std::string(id), std::move(subscription));
}

bool SubscriptionIndex::remove(const void *connection, std::string_view id) {
    auto connection_entry = by_connection_.find(connection);
    if (connection_entry == by_connection_.end()) return false;
    auto &subscriptions = connection_entry->second;
    auto found = subscriptions.find(id);
    if (found == subscriptions.end()) return false;
    // Must come before the erase, which destroys the filters the postings point at.
    unfile(*found->second);
    Held &held = held_by_connection_[connection];
    held.values -= found->second->values;
    held.bytes -= found->second->bytes;
    bytes_ -= found->second->bytes;
    subscriptions.erase(found);
    // The last subscription takes the connection's entries with it, so a connection without any
    // leaves nothing behind in either map.
    if (subscriptions.empty()) {
        by_connection_.erase(connection_entry);
        held_by_connection_.erase(connection);
    }
    return true;
}

// Drops all of a connection's subscriptions and returns how many there were, 0 for an unknown
// connection. Only bytes_ is adjusted one by one, since the connection's own totals are erased
// whole.
size_t SubscriptionIndex::remove_connection(const void *connection) {
    auto connection_entry = by_connection_.find(connection);
    if (connection_entry == by_connection_.end()) return 0;
    const size_t removed = connection_entry->second.size();
    for (auto &entry : connection_entry->second) {
        unfile(*entry.second);
        bytes_ -= entry.second->bytes;
    }
    by_connection_.erase(connection_entry);
    held_by_connection_.erase(connection);
    return removed;
}

bool SubscriptionIndex::contains(const void *connection, std::string_view id) const {
    auto connection_entry = by_connection_.find(connection);
    return connection_entry != by_connection_.end() &&
           connection_entry->second.find(id) != connection_entry->second.end();
}

size_t SubscriptionIndex::count(const void *connection) const {
    auto connection_entry = by_connection_.find(connection);
    return connection_entry == by_connection_.end() ? 0 : connection_entry->second.size();
}

size_t SubscriptionIndex::values(const void *connection) const {
    auto found = held_by_connection_.find(connection);
    return found == held_by_connection_.end() ? 0 : found->second.values;
}

size_t SubscriptionIndex::values(const void *connection, std::string_view id) const {
    auto connection_entry = by_connection_.find(connection);
    if (connection_entry == by_connection_.end()) return 0;
    auto found = connection_entry->second.find(id);
    return found == connection_entry->second.end() ? 0 : found->second->values;
}

size_t SubscriptionIndex::bytes(const void *connection) const {
    auto found = held_by_connection_.find(connection);
    return found == held_by_connection_.end() ? 0 : found->second.bytes;
}

size_t SubscriptionIndex::bytes(const void *connection, std::string_view id) const {
    auto connection_entry = by_connection_.find(connection);
    if (connection_entry == by_connection_.end()) return 0;
    auto found = connection_entry->second.find(id);
    return found == connection_entry->second.end() ? 0 : found->second->bytes;
}

// A template because it walks both posting lists and the unfiled_ map, whose elements all unpack
// to a filter and its subscription. checked counts the full filter tests made, not the postings
// skipped.
template <class List>
void SubscriptionIndex::check(const List *postings, const EventRecord &event, size_t &checked,
                              std::vector<Subscription *> &matched) {
    if (!postings) return;
    for (const auto &[filter, subscription] : *postings) {
        if (subscription->generation == generation_) continue; // already matched this event
        ++checked;
        if (filter_matches(*filter, event)) {
            subscription->generation = generation_;
            matched.push_back(subscription);
        }
    }
}

// Gathers the matches first and calls back afterwards, so no posting list is being walked during a
// callback. The callback must not remove or replace a subscription still waiting in matched, which
// holds bare pointers.
size_t SubscriptionIndex::for_each_match(const EventRecord &event, const MatchCallback &callback) {
    ++generation_;
    size_t checked = 0;
    std::vector<Subscription *> matched;
    // Uses find rather than operator[], so looking up a key nobody asked for adds no empty list.
    const auto postings_of = [](auto &map, const auto &key) -> const Postings * {
        auto found = map.find(key);
        return found == map.end() ? nullptr : &found->second;
    };
    Key32 key;
    if (key_of(event.id, key)) check(postings_of(by_id_, key), event, checked, matched);
    if (key_of(event.pubkey, key)) check(postings_of(by_author_, key), event, checked, matched);
    check(postings_of(by_kind_, event.kind), event, checked, matched);
    // Repeated tags would look up, and check, the same postings twice.
    std::vector<std::string> tag_keys;
    for (const std::vector<std::string> &tag : event.tags) {
        // Only tags with a one-character name and a value are looked up; further elements of a tag
        // play no part in the key.
        if (tag.size() >= 2 && tag[0].size() == 1) tag_keys.push_back(tag_key(tag[0], tag[1]));
    }
    // unique drops adjacent repeats only, hence the sort: keys "eab", "pcd", "eab" come down to
    // two lookups.
    std::sort(tag_keys.begin(), tag_keys.end());
    tag_keys.erase(std::unique(tag_keys.begin(), tag_keys.end()), tag_keys.end());
    for (const std::string &key : tag_keys) {
        check(postings_of(by_tag_, key), event, checked, matched);
    }
    // Filters without ids, authors, tags or kinds are tested against every event, except where
    // their subscription has matched already.
    check(&unfiled_, event, checked, matched);
    for (const Subscription *subscription : matched) {
        callback(subscription->connection, subscription->id);
    }
    return checked;
}
