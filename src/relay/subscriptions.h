// Open subscriptions of every connection, indexed so that a new event is checked only against the
// filters that could match it. A filter is filed under its ids, else its authors, else the values
// of its first tag condition, else its kinds; a filter with none of these (only since/until, or
// `{}`) is checked for every event. Used by one thread (each service thread has its own).
#pragma once
#include <cstddef>
#include <functional>
#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "nostr/event.h"
#include "nostr/filter.h"

class SubscriptionIndex {
public:
    // Called once per matching subscription. It must not add or remove subscriptions; a caller
    // that wants to close one collects it and closes it after for_each_match returns.
    using MatchCallback =
        std::function<void(const void *connection, const std::string &subscription_id)>;

    SubscriptionIndex();
    ~SubscriptionIndex();
    SubscriptionIndex(const SubscriptionIndex &) = delete;
    SubscriptionIndex &operator=(const SubscriptionIndex &) = delete;

    // Opens subscription `id` on `connection` with `filters`, replacing one of the same id on that
    // connection. Filters with `matches_nothing` are kept but never match; `limit` is ignored.
    // The caller enforces the budget (relay/budget.h; see contains() and count()).
    void put(const void *connection, std::string_view id, std::vector<Filter> filters);

    // Ends subscription `id` on `connection`. Returns: true when it was open.
    bool remove(const void *connection, std::string_view id);

    // Ends every subscription of `connection`. Returns: how many were open.
    size_t remove_connection(const void *connection);

    // Returns: whether `id` is open on `connection`.
    bool contains(const void *connection, std::string_view id) const;

    // Returns: the number of subscriptions open on `connection`.
    size_t count(const void *connection) const;

    // Returns: the filter values (ids, authors, kinds, tag values) held by the subscriptions of
    // `connection`, or by its subscription `id` alone when given (0 when it is not open).
    size_t values(const void *connection) const;
    size_t values(const void *connection, std::string_view id) const;

    // Returns: the bytes (filters_bytes, relay/budget.h) the filters of every open subscription
    // hold, of those of `connection`, or of its subscription `id` alone (0 when it is not open).
    // Each subscription's are counted when put() files it and taken off when it is replaced or
    // removed, so that all of them are 0 once nothing is open.
    size_t bytes() const { return bytes_; }
    size_t bytes(const void *connection) const;
    size_t bytes(const void *connection, std::string_view id) const;

    // Calls `callback` once for every subscription with a filter that `event` matches, in no
    // particular order.
    // Returns: how many filters were checked, which grows with the filters filed under the event's
    //          id, author, kind and tags plus the unfiled ones, not with all that are open.
    size_t for_each_match(const EventRecord &event, const MatchCallback &callback);

private:
    struct Subscription;
    // Posting list of one key: filter -> its subscription. Most keys (an author, an id) name one
    // filter or a few, so a vector costs a fraction of a hash map's memory per value; the
    // unfiled list, which can be long, keeps a map so that removal stays O(1).
    using Postings = std::vector<std::pair<const Filter *, Subscription *>>;
    using Unfiled = std::unordered_map<const Filter *, Subscription *>;

    void file(Subscription &subscription);
    void unfile(Subscription &subscription);
    template <class List>
    void check(const List *postings, const EventRecord &event, size_t &checked, std::vector<Subscription *> &matched);

    using ById = std::map<std::string, std::unique_ptr<Subscription>, std::less<>>;
    std::unordered_map<const void *, ById> by_connection_;
    struct Held {
        size_t values = 0;
        size_t bytes = 0;
    };
    std::unordered_map<const void *, Held> held_by_connection_;
    size_t bytes_ = 0;
    // Ids and authors are 64 hex characters: kept as their 32 bytes, a key costs no allocation of
    // its own, which is most of what a filter value holds in the index.
    struct Key32 {
        std::array<unsigned char, 32> bytes{};
        bool operator==(const Key32 &) const = default;
    };
    struct Key32Hash {
        size_t operator()(const Key32 &key) const noexcept;
    };
    std::unordered_map<Key32, Postings, Key32Hash> by_id_;
    std::unordered_map<Key32, Postings, Key32Hash> by_author_;
    std::unordered_map<int64_t, Postings> by_kind_;
    std::unordered_map<std::string, Postings> by_tag_; // key: tag name (one letter) + value
    Unfiled unfiled_;
    uint64_t generation_ = 0; // marks subscriptions already matched by the current event
};
