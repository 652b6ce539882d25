#include "relay/messages.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>

#include "relay/batch.h"
#include "relay/connection.h"
#include "relay/event_check.h"
#include "store/sqlite/event_rules.h"
#include "app/handles.h"
#include "relay/live.h"
#include "app/log.h"
#include "relay/metrics.h"
#include "nostr_common.h"
#include "store/sqlite/query.h"
#include "relay/relay_limits.h"
#include "store/sqlite/store.h"
#include "store/sqlite/store_writer.h"

namespace {

const char *kStoreFailed = "error: failed to store event";

// Replies are printed with the formatted printer: `["OK", "<id>", true, ""]`.
std::string print_reply(const cJSON *reply) {
    JsonTextPtr text(cJSON_Print(reply));
    return text ? std::string(text.get()) : std::string();
}

void queue_reply(Connection &conn, const cJSON *reply) {
    std::string text = print_reply(reply);
    if (!text.empty()) queue_message(conn, std::move(text));
}

} // namespace

std::string ok_reply(const char *id, bool accepted, const std::string &reason) {
    JsonPtr reply(cJSON_CreateArray());
    if (!reply) return {};
    cJSON_AddItemToArray(reply.get(), cJSON_CreateString("OK"));
    cJSON_AddItemToArray(reply.get(), cJSON_CreateString(id));
    cJSON_AddItemToArray(reply.get(), cJSON_CreateBool(accepted));
    cJSON_AddItemToArray(reply.get(), cJSON_CreateString(reason.c_str()));
    return print_reply(reply.get());
}

void count_verdict(const EventVerdict &verdict) {
    if (verdict.result == 0)
        g_metrics.events_accepted++;
    else
        g_metrics.events_refused[verdict.cause]++;
}

namespace {

// The checks that need no store: the id is the event's hash and the signature is the author's.
// False, with the refusal in verdict, when one fails.
bool passes_checks(cJSON *event, const EventPrecheck *precheck, EventVerdict &verdict) {
    log_info("Handling EVENT message");
    const cJSON *id = cJSON_GetObjectItem(event, "id");
    if (!cJSON_IsString(id)) {
        log_error("Invalid event - no ID");
        verdict.cause = "invalid: no id";
        return false;
    }
    unsigned char digest[32];
    if (precheck) std::memcpy(digest, precheck->digest, sizeof digest);
    if ((precheck ? precheck->id_result : check_event_id(event, digest)) != 0) {
        log_error(nostr_strerror(NOSTR_ERROR_EVENT_INVALID_ID));
        verdict.cause = "invalid: id";
        return false;
    }
    if ((precheck ? precheck->sig_result : check_event_signature(event, digest)) != 0) {
        log_error(nostr_strerror(NOSTR_ERROR_EVENT_INVALID_SIGNATURE));
        verdict.cause = "invalid: signature";
        return false;
    }
    return true;
}

void dispatch_event(const cJSON *message, Connection &conn, const EventPrecheck *precheck) {
    cJSON *event = cJSON_GetArrayItem(message, 1);
    if (!cJSON_IsObject(event)) return;
    if (precheck && precheck->event != event) precheck = nullptr;
    EventVerdict verdict;
    if (store_writer_running()) {
        verdict.reason = kStoreFailed;
        bool checked = passes_checks(event, precheck, verdict);
        // An ephemeral event needs no store, so it is answered and delivered at once; any other
        // gets its verdict from the store's thread, and a placeholder keeps its reply's place.
        if (checked && event_facts(event).kind_class != KindClass::Ephemeral) {
            batch_submit(conn, event);
            return;
        }
        if (checked) verdict = admit_checked_event(event, false);
    } else {
        verdict = evaluate_event(event, precheck);
        // Without the store's thread (it could not start) each event commits before its reply.
        if (verdict.entered_batch && batch_commit() != 0) {
            verdict.result = -1;
            verdict.reason = verdict.cause = kStoreFailed;
            verdict.stored_new = false;
        }
    }
    count_verdict(verdict);
    const cJSON *id = cJSON_GetObjectItem(event, "id");
    if (!cJSON_IsString(id)) return;
    std::string reply = ok_reply(id->valuestring, verdict.result == 0, verdict.reason);
    if (reply.empty()) return;
    queue_message(conn, std::move(reply));
    if (verdict.result == 0 && (verdict.ephemeral || verdict.stored_new)) deliver_live_event(event);
}

void queue_closed(Connection &conn, const char *sub_id, const char *reason) {
    JsonPtr reply(cJSON_CreateArray());
    if (!reply) return;
    cJSON_AddItemToArray(reply.get(), cJSON_CreateString("CLOSED"));
    cJSON_AddItemToArray(reply.get(), cJSON_CreateString(sub_id));
    cJSON_AddItemToArray(reply.get(), cJSON_CreateString(reason));
    queue_reply(conn, reply.get());
}

// The filters of a REQ or COUNT, parsed with the limits in force; false (and a CLOSED reply) when
// there are too many.
bool parse_filters(const cJSON *message, const char *sub_id, Connection &conn, std::vector<Filter> &filters) {
    std::vector<const cJSON *> objects = collect_filter_objects(message, 2);
    if (objects.size() > g_limits.max_filters) {
        queue_closed(conn, sub_id, "invalid: too many filters");
        return false;
    }
    filters.reserve(objects.size());
    for (const cJSON *object : objects) filters.push_back(parse_filter(object, g_limits.max_limit, g_limits.default_limit));
    return true;
}

void dispatch_req(const cJSON *message, per_session_data *pss) {
    const cJSON *sub_id = cJSON_GetArrayItem(message, 1);
    if (!cJSON_IsString(sub_id)) return;
    // A query sees only committed events, and the replies already held on this connection
    // leave before its answer.
    std::unique_lock<std::mutex> store = batch_before_read(*pss->conn);
    std::strncpy(pss->subscription_id, sub_id->valuestring, sizeof pss->subscription_id - 1);
    handle_req_message(sub_id->valuestring, message, *pss->conn);
}

void dispatch_count(const cJSON *message, Connection &conn) {
    const cJSON *sub_id = cJSON_GetArrayItem(message, 1);
    if (!cJSON_IsString(sub_id)) return;
    std::unique_lock<std::mutex> store = batch_before_read(conn);
    handle_count_message(sub_id->valuestring, message, conn);
}

void dispatch_close(const cJSON *message, Connection &conn) {
    log_info("Subscription closed");
    const cJSON *sub_id = cJSON_GetArrayItem(message, 1);
    if (cJSON_IsString(sub_id)) live_unsubscribe(conn, sub_id->valuestring);
}

} // namespace

EventVerdict admit_checked_event(cJSON *event, bool writer_batch) {
    EventVerdict verdict;
    verdict.reason = kStoreFailed;
    verdict.cause = kStoreFailed;
    EventFacts facts = event_facts(event);
    std::string refusal = refusal_before_store(facts, static_cast<int64_t>(std::time(nullptr)));
    if (!refusal.empty()) {
        log_warning(("Event refused: " + refusal).c_str());
        verdict.reason = refusal;
        verdict.cause = refusal;
        return verdict;
    }
    if (facts.kind_class == KindClass::Ephemeral) {
        verdict.result = 0;
        verdict.reason.clear();
        verdict.ephemeral = true;
        return verdict;
    }
    // The event, the versions it replaces and the events it deletes change in one transaction:
    // the open batch, or one of its own when there is no service loop to commit batches.
    bool batched = writer_batch || g_group_commit;
    if (store_batch_begin() != 0 || store_savepoint_begin() != 0) {
        log_error("Failed to begin transaction");
        return verdict;
    }
    bool stored_new = false;
    bool ok = store_event_checked(event, &stored_new) == 0;
    if (ok && stored_new && apply_after_store(facts, event) != 0) {
        log_error("Failed to apply replacement or deletion");
        ok = false;
    }
    store_savepoint_end(ok);
    if (!batched && store_batch_commit() != 0) ok = false;
    if (!ok) return verdict;
    // On the store's thread the line waits for the commit, and is written by the service thread.
    if (!writer_batch) log_success("Event stored successfully");
    verdict.result = 0;
    verdict.reason.clear();
    // Also a repeat: the first copy may sit in the same uncommitted batch, so "true" waits too.
    verdict.entered_batch = batched;
    verdict.stored_new = stored_new;
    return verdict;
}

EventVerdict evaluate_event(cJSON *event, const EventPrecheck *precheck) {
    EventVerdict verdict;
    verdict.reason = kStoreFailed;
    if (!passes_checks(event, precheck, verdict)) return verdict;
    return admit_checked_event(event, false);
}

int handle_event_message(cJSON *event) { return evaluate_event(event).result; }

int handle_req_message(const char *sub_id, const cJSON *message, Connection &conn) {
    log_info("Handling REQ message");
    std::vector<Filter> filters;
    if (!parse_filters(message, sub_id, conn, filters)) return 0;
    if (!filters.empty() && !live_is_open(conn, sub_id) && live_count(conn) >= g_limits.max_subscriptions) {
        queue_closed(conn, sub_id, "error: too many subscriptions");
        return 0;
    }
    auto started = std::chrono::steady_clock::now();
    // One read transaction for the query and every lookup: one snapshot, and the file locks are
    // taken once rather than per statement.
    sqlite3 *db = query_db();
    ReadTransaction snapshot(db);
    std::optional<std::vector<std::string>> ids =
        filters.empty() ? std::vector<std::string>{} : query_event_ids(db, filters);
    if (!ids) {
        log_error("Failed to query events");
        live_unsubscribe(conn, sub_id);
        queue_closed(conn, sub_id, "error: could not query events");
        return 0;
    }
    int sent = 0;
    // The whole answer is queued at once, so a large one would trip the unsent-bytes cap and cut
    // off a client that reads perfectly well: past half the cap the answer ends early (NIP-01
    // allows fewer events than asked for) and EOSE follows.
    size_t answer_bytes = 0;
    const std::string sub(sub_id);
    for (const std::string &id : *ids) {
        if (batch_answer_later(conn, sub, id)) continue;
        JsonPtr event(retrieve_event_from(db, id.c_str()));
        if (!event) continue;
        std::string message = event_message(sub_id, compact_event_text(event.get()));
        answer_bytes += message.size();
        if (answer_bytes > g_limits.max_queued_bytes / 2) {
            log_warning("Answer cut short: too many bytes for one REQ");
            break;
        }
        queue_message(conn, std::move(message));
        sent++;
    }
    snapshot.end();
    if (!filters.empty())
        g_metrics.query_seconds.observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    if (sent > 0) log_success("Found event for subscription");
    JsonPtr reply(cJSON_CreateArray());
    if (reply) {
        cJSON_AddItemToArray(reply.get(), cJSON_CreateString("EOSE"));
        cJSON_AddItemToArray(reply.get(), cJSON_CreateString(sub_id));
        queue_reply(conn, reply.get());
    }
    // A REQ without filters asks for nothing more; one with the id of an open subscription
    // replaces it.
    if (filters.empty())
        live_unsubscribe(conn, sub_id);
    else
        live_subscribe(conn, sub_id, std::move(filters));
    return sent > 0 ? 1 : 0;
}

void handle_count_message(const char *sub_id, const cJSON *message, Connection &conn) {
    log_info("Handling COUNT message");
    std::vector<Filter> filters;
    if (!parse_filters(message, sub_id, conn, filters)) return;
    int64_t count = filters.empty() ? 0 : count_events(query_db(), filters);
    if (count < 0) {
        log_error("Failed to count events");
        queue_closed(conn, sub_id, "error: could not count events");
        return;
    }
    JsonPtr reply(cJSON_CreateArray());
    if (!reply) return;
    cJSON_AddItemToArray(reply.get(), cJSON_CreateString("COUNT"));
    cJSON_AddItemToArray(reply.get(), cJSON_CreateString(sub_id));
    cJSON *body = cJSON_CreateObject();
    cJSON_AddNumberToObject(body, "count", static_cast<double>(count));
    cJSON_AddItemToArray(reply.get(), body);
    JsonTextPtr text(cJSON_PrintUnformatted(reply.get()));
    if (text) queue_message(conn, text.get());
}

void handle_client_message(const cJSON *message, per_session_data *pss, const EventPrecheck *precheck) {
    if (!pss || !pss->conn) return;
    const cJSON *type = cJSON_IsArray(message) ? cJSON_GetArrayItem(message, 0) : nullptr;
    if (!cJSON_IsString(type)) {
        g_metrics.messages_received["malformed"]++;
        return;
    }
    const char *known[] = {"EVENT", "REQ", "CLOSE", "COUNT"};
    const char *counted = "unknown";
    for (const char *k : known)
        if (std::strcmp(type->valuestring, k) == 0) counted = k;
    g_metrics.messages_received[counted]++;
    if (std::strcmp(type->valuestring, "EVENT") == 0)
        dispatch_event(message, *pss->conn, precheck);
    else if (std::strcmp(type->valuestring, "REQ") == 0)
        dispatch_req(message, pss);
    else if (std::strcmp(type->valuestring, "CLOSE") == 0)
        dispatch_close(message, *pss->conn);
    else if (std::strcmp(type->valuestring, "COUNT") == 0)
        dispatch_count(message, *pss->conn);
}
