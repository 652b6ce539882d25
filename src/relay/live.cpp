#include "relay/live.h"

#include "relay/connection.h"
#include "app/handles.h"
#include "relay/metrics.h"
#include "relay/subscriptions.h"

namespace {
SubscriptionIndex g_subscriptions;

std::string json_string(std::string_view text) {
    JsonPtr item(cJSON_CreateString(std::string(text).c_str()));
    JsonTextPtr printed(item ? cJSON_PrintUnformatted(item.get()) : nullptr);
    return printed ? std::string(printed.get()) : std::string("\"\"");
}
} // namespace

void live_subscribe(Connection &conn, std::string_view id, std::vector<Filter> filters) {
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

void forget_live_connection(Connection &conn) {
    g_metrics.subscriptions_open -= static_cast<int64_t>(g_subscriptions.remove_connection(&conn));
}

std::string compact_event_text(const cJSON *event) {
    JsonPtr copy(cJSON_CreateObject());
    if (!copy) return {};
    for (const char *name : {"id", "pubkey", "created_at", "kind", "tags", "content", "sig"}) {
        const cJSON *member = cJSON_GetObjectItem(event, name);
        if (member) cJSON_AddItemToObject(copy.get(), name, cJSON_Duplicate(member, 1));
    }
    JsonTextPtr text(cJSON_PrintUnformatted(copy.get()));
    return text ? std::string(text.get()) : std::string();
}

std::string event_message(std::string_view sub_id, const std::string &event_text) {
    return "[\"EVENT\"," + json_string(sub_id) + "," + event_text + "]";
}

void deliver_live_event(const cJSON *event) {
    EventSummary summary = summarize_event(event);
    std::string text;
    g_subscriptions.for_each_match(summary, [&](const void *connection, const std::string &sub_id) {
        if (text.empty()) text = compact_event_text(event);
        g_metrics.live_deliveries++;
        // The index keys subscriptions by the connection record it was given.
        queue_message(*const_cast<Connection *>(static_cast<const Connection *>(connection)), event_message(sub_id, text));
    });
}
