#include "relay/live.h"

#include "relay/connection.h"
#include "relay/membership.h"
#include "relay/metrics.h"
#include "relay/subscriptions.h"
#include "relay/replies.h"

namespace {
thread_local SubscriptionIndex g_subscriptions; // each service thread's own, for its connections
} // namespace

void live_subscribe(Connection &conn, std::string_view id, std::vector<Filter> filters) {
    // Has to be asked before put, after which the id is there in any case; a replacement leaves
    // the metric alone.
    if (!g_subscriptions.contains(&conn, id)) g_metrics.subscriptions_open++;
    g_subscriptions.put(&conn, id, std::move(filters));
}

bool live_unsubscribe(Connection &conn, std::string_view id) {
    bool removed = g_subscriptions.remove(&conn, id);
    if (removed) g_metrics.subscriptions_open--;
    return removed;
}

bool live_is_open(const Connection &conn, std::string_view id) { return g_subscriptions.contains(&conn, id); }

size_t live_count(const Connection &conn) { return g_subscriptions.count(&conn); }

size_t live_values(const Connection &conn, std::string_view except) {
    // A connection holding 10 values, 4 of them under except, gives 6.
    return g_subscriptions.values(&conn) - g_subscriptions.values(&conn, except);
}

LiveBytes live_bytes(const Connection &conn, std::string_view id) {
    return {g_subscriptions.bytes(), g_subscriptions.bytes(&conn), g_subscriptions.bytes(&conn, id)};
}

size_t live_bytes_total() { return g_subscriptions.bytes(); }

void forget_live_connection(Connection &conn) {
    g_metrics.subscriptions_open -= static_cast<int64_t>(g_subscriptions.remove_connection(&conn));
}

void deliver_live_event(const EventRecord &event,
                        const std::function<void(Connection &, const std::string &sub_id)> &seen) {
    std::string scratch;
    const std::string *text = nullptr;
    uint64_t delivered = 0; // counted once: every thread counts into the one figure
    g_subscriptions.for_each_match(event, [&](const void *connection, const std::string &sub_id) {
        // The index keys subscriptions by the connection record it was given.
        Connection &conn = *const_cast<Connection *>(static_cast<const Connection *>(connection));
        // Who may read is judged at each delivery, not only when the subscription opened: a member
        // removed since (or who left) reads no more of a relay that serves its members only.
        if (!membership_reading_refusal(conn).empty()) return;
        if (!text) text = &event_text(event, scratch);
        delivered++;
        if (seen) seen(conn, sub_id);
        queue_message(conn, event_reply(sub_id, *text));
    });
    if (delivered) g_metrics.live_deliveries.fetch_add(delivered, std::memory_order_relaxed);
}
