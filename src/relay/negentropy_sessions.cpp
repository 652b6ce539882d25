#include "relay/negentropy_sessions.h"

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "relay/auth.h"
#include "relay/budget.h"
#include "relay/completion_router.h"
#include "relay/connection.h"
#include "nostr/filter_parse.h"
#include "relay/rate_limit.h"
#include "relay/read_share.h"
#include "nostr/event.h"
#include "relay/relay_totals.h"
#include "sync/negentropy.h"
#include "relay/replies.h"

namespace {

struct Session {
    uint64_t ticket = 0;                // the key read under way; 0 once the keys are here
    std::vector<std::string> messages;  // what came before the keys, answered once they are here
    std::shared_ptr<const std::vector<NegItem>> items;
};

// A key read the store has yet to answer. Its slot is filled whatever became of the session.
struct PendingKeys {
    Connection *conn;
    uint64_t slot;
    std::string sub_id;
};

constexpr size_t kMaxEarlyMessages = 4; // NEG-MSGs kept while a session's keys are read

// Each service thread's own, for its connections.
thread_local std::unordered_map<Connection *, std::unordered_map<std::string, Session>> g_sessions;
thread_local std::unordered_map<uint64_t, PendingKeys> g_pending;
// The items made from the store's last large key set: the store answers a repeated NEG-OPEN with
// the same set while nothing changed, and sessions then share one copy. Each service thread's.
thread_local std::shared_ptr<const std::vector<EventKey>> g_last_keys;
thread_local std::shared_ptr<const std::vector<NegItem>> g_last_items;

std::shared_ptr<const std::vector<NegItem>> items_of(const std::shared_ptr<const std::vector<EventKey>> &keys) {
    if (keys == g_last_keys && g_last_items) return g_last_items;
    auto items = std::make_shared<std::vector<NegItem>>();
    items->reserve(keys->size());
    for (const EventKey &key : *keys) {
        if (key.created_at < 0) continue; // no place in the protocol's unsigned time
        items->push_back({static_cast<uint64_t>(key.created_at), key.id});
    }
    if (!std::is_sorted(items->begin(), items->end())) neg_sort_items(*items);
    std::shared_ptr<const std::vector<NegItem>> shared = std::move(items);
    if (shared->size() >= 10000) {
        g_last_keys = keys;
        g_last_items = shared;
    }
    return shared;
}

// Keys the open sessions hold, each set once however many sessions share it.
size_t held_items() {
    std::unordered_map<const std::vector<NegItem> *, size_t> sets;
    for (const auto &[conn, sessions] : g_sessions)
        for (const auto &[id, session] : sessions)
            if (session.items) sets.emplace(session.items.get(), session.items->size());
    size_t held = 0;
    for (const auto &[set, size] : sets) held += size;
    return held;
}

// The relay-wide cap counts every thread's sessions: this thread's part is published whenever a
// set is taken or let go.
void publish_held_items() { publish_total(Total::NegentropyItems, held_items()); }

void end_session(Connection &conn, const std::string &sub_id) {
    auto found = g_sessions.find(&conn);
    if (found == g_sessions.end()) return;
    found->second.erase(sub_id);
    if (found->second.empty()) g_sessions.erase(found);
    publish_held_items();
}

// The message of a NEG-OPEN or NEG-MSG, from hex; "" when it is fine, else the NEG-ERR reason.
std::string read_message(const cJSON *item, std::string &message) {
    if (!cJSON_IsString(item) || !neg_from_hex(item->valuestring, message) || message.empty())
        return "invalid: the message must be non-empty hex";
    if (message.size() > negentropy_frame_limit())
        return "blocked: messages are limited to " + std::to_string(negentropy_frame_limit()) + " bytes";
    return {};
}

// The reply to one message of a loaded session; false (with the NEG-ERR in text) ends it.
bool answer(const std::string &sub_id, const Session &session, std::string_view message, std::string &text) {
    std::string reply, error;
    if (!neg_server_reply(*session.items, message, negentropy_frame_limit(), reply, error)) {
        text = neg_err_reply(sub_id, "invalid: " + error);
        return false;
    }
    text = neg_msg_reply(sub_id, reply);
    return true;
}

} // namespace

void negentropy_open(Connection &conn, const cJSON *message, EventStore *store) {
    const cJSON *sub = cJSON_GetArrayItem(message, 1);
    if (!cJSON_IsString(sub)) return;
    const std::string sub_id = sub->valuestring;
    log_info("Handling NEG-OPEN message");
    // A NEG-OPEN of an open id closes that session first, whatever becomes of this one.
    end_session(conn, sub_id);
    auto refuse = [&](const std::string &reason) { queue_message(conn, neg_err_reply(sub_id, reason)); };
    if (std::string refusal = subscription_id_refusal(sub_id); !refusal.empty()) return refuse(refusal);
    const auto open = g_sessions.find(&conn);
    if (std::string refusal = negentropy_open_refusal(open == g_sessions.end() ? 0 : open->second.size());
        !refusal.empty())
        return refuse(refusal);
    if (std::string refusal = read_rate_refusal(conn.address, conn.address_key); !refusal.empty()) return refuse(refusal);
    // A session reads the store as a REQ does, under the same policy.
    if (std::string refusal = reading_refusal(conn); !refusal.empty()) {
        if (refusal.starts_with("auth-required:")) send_challenge(conn);
        return refuse(refusal);
    }
    const cJSON *object = cJSON_GetArrayItem(message, 2);
    if (!cJSON_IsObject(object)) return refuse("invalid: NEG-OPEN takes one filter");
    std::vector<Filter> filters{parse_filter(object, g_budget.max_limit, g_budget.default_limit)};
    if (std::string refusal = filters_refusal(filters, 0); !refusal.empty()) return refuse(refusal);
    // Private kinds: their ids are no more the reader's than their events.
    if (std::string refusal = private_kinds_refusal(conn, filters); !refusal.empty()) {
        send_challenge(conn);
        return refuse(refusal);
    }
    std::string initial;
    if (std::string refusal = read_message(cJSON_GetArrayItem(message, 3), initial); !refusal.empty())
        return refuse(refusal);
    if (!store) return refuse("error: could not read events");
    const uint64_t slot = reserve_slot(conn);
    if (slot == 0) return;
    // Its read takes its turn with the address's REQs and COUNTs, so that sessions cannot hold
    // the readers that others' reads wait for.
    const uint64_t ticket = router_issue(1, [&] {
        return store->negentropy_keys_for(read_source(conn), std::move(filters[0]), g_budget.max_negentropy_items);
    });
    Session &session = g_sessions[&conn][sub_id];
    session.ticket = ticket;
    session.messages.push_back(std::move(initial));
    g_pending.emplace(ticket, PendingKeys{&conn, slot, sub_id});
    conn.store_work++;
}

void negentropy_message(Connection &conn, const cJSON *message) {
    const cJSON *sub = cJSON_GetArrayItem(message, 1);
    if (!cJSON_IsString(sub)) return;
    const std::string sub_id = sub->valuestring;
    auto open = g_sessions.find(&conn);
    auto found = open == g_sessions.end() ? decltype(open->second.end()){} : open->second.find(sub_id);
    if (open == g_sessions.end() || found == open->second.end()) {
        queue_message(conn, neg_err_reply(sub_id, "closed: no open negentropy session of this id"));
        return;
    }
    Session &session = found->second;
    std::string bytes;
    if (std::string refusal = read_message(cJSON_GetArrayItem(message, 2), bytes); !refusal.empty()) {
        queue_message(conn, neg_err_reply(sub_id, refusal));
        end_session(conn, sub_id);
        return;
    }
    if (session.ticket != 0) {
        // The keys are still being read: answered in order once they are here. The protocol
        // alternates, so a client that sends more before the first reply only heaps up memory.
        if (session.messages.size() >= kMaxEarlyMessages) {
            queue_message(conn, neg_err_reply(sub_id, "blocked: wait for the relay's reply"));
            end_session(conn, sub_id);
            return;
        }
        session.messages.push_back(std::move(bytes));
        return;
    }
    std::string text;
    const bool ok = answer(sub_id, session, bytes, text);
    queue_message(conn, std::move(text));
    if (!ok) end_session(conn, sub_id);
}

void negentropy_close(Connection &conn, const cJSON *message) {
    const cJSON *sub = cJSON_GetArrayItem(message, 1);
    if (cJSON_IsString(sub)) end_session(conn, sub->valuestring);
}

Connection *negentropy_take(StoreCompletion &c) {
    auto pending_at = g_pending.find(c.ticket);
    if (pending_at == g_pending.end()) return nullptr;
    const PendingKeys pending = std::move(pending_at->second);
    g_pending.erase(pending_at);
    Connection &conn = *pending.conn;
    if (conn.closed) return &conn;
    auto open = g_sessions.find(&conn);
    Session *session = nullptr;
    if (open != g_sessions.end()) {
        auto found = open->second.find(pending.sub_id);
        if (found != open->second.end() && found->second.ticket == c.ticket) session = &found->second;
    }
    if (!session) {
        // Closed or replaced while its keys were read.
        fill_slot(conn, pending.slot, {});
        return &conn;
    }
    std::string refusal;
    if (c.truncated) {
        log_warning(("Negentropy set read cut short: over its time budget (" + c.shape + ")").c_str());
        refusal = "blocked: reading this set took too long";
    } else if (c.failed || !c.keys) {
        log_error("Failed to read negentropy keys");
        refusal = "error: could not read events";
    } else {
        refusal = negentropy_items_refusal(c.keys->size());
        // A set already held by another session costs nothing more.
        const bool shared = c.keys == g_last_keys && g_last_items && g_last_items.use_count() > 1;
        if (refusal.empty() && !shared) refusal = negentropy_total_refusal(c.keys->size(), held_items() + total_elsewhere(Total::NegentropyItems));
    }
    if (!refusal.empty()) {
        std::string text = neg_err_reply(pending.sub_id, refusal);
        if (refusal.rfind("blocked: more than", 0) == 0) {
            // The NIP's optional fourth element: how many the relay takes.
            text.pop_back();
            text += "," + std::to_string(g_budget.max_negentropy_items) + "]";
        }
        fill_slot(conn, pending.slot, {std::move(text)});
        end_session(conn, pending.sub_id);
        return &conn;
    }
    session->items = items_of(c.keys);
    session->ticket = 0;
    publish_held_items();
    std::vector<OutMessage> texts;
    std::vector<std::string> messages = std::move(session->messages);
    bool ok = true;
    for (const std::string &message : messages) {
        std::string text;
        ok = answer(pending.sub_id, *session, message, text);
        texts.push_back(std::move(text));
        if (!ok) break;
    }
    fill_slot(conn, pending.slot, std::move(texts));
    if (!ok) end_session(conn, pending.sub_id);
    return &conn;
}

bool negentropy_reads_pending() { return !g_pending.empty(); }

void negentropy_connection_closed(Connection &conn) {
    if (g_sessions.erase(&conn)) publish_held_items();
}

size_t negentropy_session_count() {
    size_t n = 0;
    for (const auto &[conn, sessions] : g_sessions) n += sessions.size();
    return n;
}
