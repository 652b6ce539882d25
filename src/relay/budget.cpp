/*
 * Measures what filters hold and compares that, along with negentropy sessions and read loads,
 * with the limits in g_budget. The counting functions feed the refusal functions through the
 * caller, which passes in both the new amount and what is already held, since no running totals
 * are kept here. A refusal is the text for the client, and an empty string means the request fits.
 * The last functions derive the byte marks at which reading a connection stops and starts again.
 */
#include "relay/budget.h"

#include <algorithm>

Budget g_budget;

namespace {

// UTF-8 code points: every byte but the continuation bytes (10xxxxxx) starts one.
size_t code_points(std::string_view text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        // The two bytes C3 A9 count as one: C3 masks to C0 and is counted, A9 masks to 80 and is
        // not. The text is not validated, so stray continuation bytes alone count as 0.
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

} // namespace

// Search terms are not counted here; filter_bytes charges them separately.
size_t filter_value_count(const Filter &filter) {
    size_t count = filter.ids.size() + filter.authors.size() + filter.kinds.size();
    for (const TagCondition &condition : filter.tags) count += condition.values.size();
    return count;
}

size_t filters_value_count(std::span<const Filter> filters) {
    size_t count = 0;
    for (const Filter &filter : filters) count += filter_value_count(filter);
    return count;
}

size_t filter_bytes(const Filter &filter) {
    // A filter with one 64-character author comes to 448 + 192 + 64 = 704 bytes.
    size_t bytes = kFilterOverheadBytes + filter_value_count(filter) * kValueOverheadBytes;
    for (const std::string &id : filter.ids) bytes += id.size();
    for (const std::string &author : filter.authors) bytes += author.size();
    for (const TagCondition &condition : filter.tags) {
        bytes += condition.name.size();
        for (const std::string &value : condition.values) bytes += 2 * value.size();
    }
    // Terms add their own overhead because filter_value_count leaves them out.
    for (const std::string &term : filter.search) bytes += kValueOverheadBytes + term.size();
    return bytes;
}

size_t filters_bytes(std::span<const Filter> filters) {
    size_t bytes = 0;
    for (const Filter &filter : filters) bytes += filter_bytes(filter);
    return bytes;
}

namespace {
// Whether `bytes` beside `held` pass `cap`, written so that neither can wrap the sum round.
bool past(size_t bytes, size_t held, size_t cap) { return bytes > cap || held > cap - bytes; }
} // namespace

std::string subscription_bytes_refusal(size_t bytes, size_t connection_held, size_t relay_held) {
    // An exact fit passes. The connection's own cap is tested first, so its reason wins when both
    // are exceeded.
    if (past(bytes, connection_held, g_budget.max_subscription_bytes)) return "invalid: too many bytes held in subscriptions";
    if (past(bytes, relay_held, g_budget.max_subscription_bytes_total))
        return "invalid: the relay holds too many subscription bytes; try again later";
    return {};
}

std::string subscription_id_refusal(std::string_view id) {
    const size_t length = code_points(id);
    if (length >= 1 && length <= g_budget.max_subscription_id_length) return {};
    return "invalid: subscription id must be 1 to " + std::to_string(g_budget.max_subscription_id_length) +
           " characters";
}

std::string filters_refusal(std::span<const Filter> filters, size_t values_held_elsewhere) {
    if (filters.size() > g_budget.max_filters) return "invalid: too many filters";
    size_t values = 0;
    for (const Filter &filter : filters) {
        const size_t count = filter_value_count(filter);
        if (count > g_budget.max_filter_values) return "invalid: too many values in a filter";
        // Each filter is within its own cap before it is added. With a connection cap of 20000 and
        // 15000 values here, 5000 held elsewhere still fit and 5001 do not.
        values += count;
    }
    // Written so that a held count near SIZE_MAX cannot wrap the sum round.
    if (values > g_budget.max_connection_values ||
        values_held_elsewhere > g_budget.max_connection_values - values)
        return "invalid: too many values held in subscriptions";
    return {};
}

size_t negentropy_frame_limit() {
    return std::max<size_t>(4096, g_budget.negentropy_frame_bytes);
}

std::string negentropy_open_refusal(size_t open) {
    // Tested apart because 0 >= 0 below would refuse too, but with the wrong reason.
    if (g_budget.max_negentropy_sessions == 0) return "blocked: negentropy is not served here";
    if (open >= g_budget.max_negentropy_sessions) return "blocked: too many open negentropy sessions";
    return {};
}

std::string negentropy_total_refusal(size_t items, size_t held) {
    if (held + items <= g_budget.max_negentropy_items_total) return {};
    return "blocked: the relay holds too many negentropy sets; try again later";
}

std::string negentropy_items_refusal(size_t items) {
    if (items <= g_budget.max_negentropy_items) return {};
    return "blocked: more than " + std::to_string(g_budget.max_negentropy_items) + " events match this filter";
}

// By default the lesser of 1 MiB and 4 MiB, so 1 MiB; with max_queued_bytes lowered to 1 MiB, the
// mark drops to 512 KiB.
size_t read_pause_mark() { return std::min(g_budget.read_pause_bytes, g_budget.max_queued_bytes / 2); }

size_t read_resume_mark() { return read_pause_mark() / 2; }

size_t answer_byte_cap() { return g_budget.max_queued_bytes / 2; }

bool reads_paused_next(const ReadLoad &load, bool paused_now) {
    // A connection with no events in flight adds nothing to the store's queue, so a full queue
    // does not stop its reads.
    const bool publishes = load.events_in_flight > 0;
    if (!paused_now) {
        // One mark reached is enough to pause; unsent bytes must exceed theirs, while the two
        // event counts need only equal it.
        return load.unsent_bytes > read_pause_mark() || load.events_in_flight >= g_budget.max_events_in_flight ||
               (publishes && load.store_queue >= g_budget.max_store_queue);
    }
    // Resuming needs all of them low at once. With a mark of 1000 events in flight, 700 leaves a
    // reading connection reading and a paused one paused until it falls to 500.
    const bool drained = load.unsent_bytes <= read_resume_mark() &&
                         load.events_in_flight <= g_budget.max_events_in_flight / 2 &&
                         (!publishes || load.store_queue <= g_budget.max_store_queue / 2);
    return !drained;
}
