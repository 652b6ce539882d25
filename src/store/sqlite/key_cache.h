// The last large key set read, kept for the next NEG-OPEN of the same filter by the same
// readers, and the key of a question that decides whether two ask the same.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "store/event_store.h"
#include "nostr/filter.h"

namespace sqlite_store {

// The last large key set read, for the next NEG-OPEN of the same filter: a reconciliation of two
// relays that agree costs one round, and reading a million keys again would be most of it. Valid
// on the reader connection that read it while nothing was committed since (its data_version) and
// no event of it has expired; the held-back rows are taken out at each use, as they change.
constexpr size_t kCachedKeys = 10000;
struct KeyCache {
    size_t reader = SIZE_MAX;
    int64_t data_version = -1;
    int64_t valid_until = 0; // the first expiry after it was read
    std::string filter;      // filter_key of what it answers, with the cap and who reads
    std::shared_ptr<const std::vector<EventKey>> keys;
};

/** Whether a comes before b in the order key sets are kept in: time, then id. */
bool key_less(const EventKey &a, const EventKey &b);

/** What a read of keys asks, as one string: equal for two reads only when their filters, their
 *  cap (max_keys) and who reads are equal. */
std::string filter_key(const Filter &filter, size_t max_keys);

} // namespace sqlite_store
