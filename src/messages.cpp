/*
 * Turns a parsed client message into store work and queued replies. handle_client_message picks a
 * handler by the message's first element; an EVENT is judged and stored by evaluate_event, and its
 * verdict decides when the OK reply may leave. With group commit on, new events share an open
 * batch and their replies wait for its commit. A REQ commits that batch first and ends with an
 * EOSE.
 */
#include "messages.h"

#include <cstring>
#include <ctime>
#include <string>

#include "batch.h"
#include "connection.h"
#include "event_check.h"
#include "event_rules.h"
#include "handles.h"
#include "live.h"
#include "log.h"
#include "nostr_common.h"
#include "store.h"

namespace {

const char *kStoreFailed = "error: failed to store event";

// Replies are printed with the formatted printer: `["OK", "<id>", true, ""]`.
std::string print_reply(const cJSON *reply) {
    // A failed print gives an empty string, which callers take as nothing to send.
    JsonTextPtr text(cJSON_Print(reply));
    return text ? std::string(text.get()) : std::string();
}

void queue_reply(Connection &conn, const cJSON *reply) {
    std::string text = print_reply(reply);
    if (!text.empty()) queue_message(conn, std::move(text));
}

std::string ok_reply(const char *id, bool accepted, const std::string &reason) {
    JsonPtr reply(cJSON_CreateArray());
    if (!reply) return {};
    cJSON_AddItemToArray(reply.get(), cJSON_CreateString("OK"));
    cJSON_AddItemToArray(reply.get(), cJSON_CreateString(id));
    cJSON_AddItemToArray(reply.get(), cJSON_CreateBool(accepted));
    cJSON_AddItemToArray(reply.get(), cJSON_CreateString(reason.c_str()));
    return print_reply(reply.get());
}

// Judges the event, then chooses the path of its OK. An event without a string id gets no reply,
// since an OK has to name one.
void dispatch_event(const cJSON *message, Connection &conn) {
    cJSON *event = cJSON_GetArrayItem(message, 1);
    if (!cJSON_IsObject(event)) return;
    EventVerdict verdict = evaluate_event(event);
    const cJSON *id = cJSON_GetObjectItem(event, "id");
    if (!cJSON_IsString(id)) return;
    std::string reply = ok_reply(id->valuestring, verdict.result == 0, verdict.reason);
    if (reply.empty()) return;
    if (verdict.ephemeral) {
        // Nothing is stored for an ephemeral event, so its OK has no commit to wait for.
        queue_message(conn, std::move(reply));
        deliver_live_event(event);
    } else if (verdict.entered_batch) {
        batch_add(conn, event);
        // The event is not committed yet, so its OK is held back; sent now, it would promise
        // storage that a failing commit could still undo. The commit check comes last so that this
        // event and its reply are part of the batch it may close.
        queue_pending_ok(conn, std::move(reply), id->valuestring);
        if (batch_due()) batch_commit();
    } else {
        // Refusals are answered at once, and so are accepted events that left nothing waiting in
        // the batch.
        queue_message(conn, std::move(reply));
    }
}

// Relies on handle_client_message having checked pss and its connection. The EOSE is queued
// whatever the lookup returns.
void dispatch_req(const cJSON *message, per_session_data *pss) {
    const cJSON *sub_id = cJSON_GetArrayItem(message, 1);
    if (!cJSON_IsString(sub_id)) return;
    // A query sees only committed events, and the replies already held on this connection
    // leave before its answer.
    batch_commit();
    std::strncpy(pss->subscription_id, sub_id->valuestring, sizeof pss->subscription_id - 1);
    handle_req_message(sub_id->valuestring, cJSON_GetArrayItem(message, 2));
    JsonPtr reply(cJSON_CreateArray());
    if (!reply) return;
    cJSON_AddItemToArray(reply.get(), cJSON_CreateString("EOSE"));
    cJSON_AddItemToArray(reply.get(), cJSON_CreateString(sub_id->valuestring));
    queue_reply(*pss->conn, reply.get());
}

} // namespace

// Runs the checks from the event's own validity to the relay's rules, then stores. result becomes
// 0 only on the ephemeral path and at the very end; each earlier return is a failure.
EventVerdict evaluate_event(cJSON *event) {
    EventVerdict verdict;
    // The default reason for every failure but a rule refusal, so a bad id or signature reaches
    // the client with this text and only the log tells them apart.
    verdict.reason = kStoreFailed;
    log_info("Handling EVENT message");
    const cJSON *id = cJSON_GetObjectItem(event, "id");
    if (!cJSON_IsString(id)) {
        log_error("Invalid event - no ID");
        return verdict;
    }
    unsigned char digest[32];
    // Also fills digest, which the signature check needs, so the two cannot be swapped.
    if (check_event_id(event, digest) != 0) {
        log_error(nostr_strerror(NOSTR_ERROR_EVENT_INVALID_ID));
        return verdict;
    }
    if (check_event_signature(event, digest) != 0) {
        log_error(nostr_strerror(NOSTR_ERROR_EVENT_INVALID_SIGNATURE));
        return verdict;
    }
    EventFacts facts = event_facts(event);
    std::string refusal = refusal_before_store(facts, static_cast<int64_t>(std::time(nullptr)));
    if (!refusal.empty()) {
        log_warning(("Event refused: " + refusal).c_str());
        verdict.reason = refusal;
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
    if ((g_group_commit ? batch_begin() : store_batch_begin()) != 0 || store_savepoint_begin() != 0) {
        log_error("Failed to begin transaction");
        return verdict;
    }
    bool stored_new = false;
    bool ok = store_event_checked(event, &stored_new) == 0;
    // Runs only for a newly stored event; one that the store accepts without storing anew replaces
    // and deletes nothing, but still counts as accepted.
    if (ok && stored_new && apply_after_store(facts, event) != 0) {
        log_error("Failed to apply replacement or deletion");
        ok = false;
    }
    store_savepoint_end(ok);
    // Without group commit the transaction ends here, and a failed commit turns the verdict into a
    // failure. With it, success so far means only that the event is in the open batch.
    if (!g_group_commit && store_batch_commit() != 0) ok = false;
    if (!ok) return verdict;
    log_success("Event stored successfully");
    verdict.result = 0;
    verdict.reason.clear();
    verdict.entered_batch = g_group_commit && stored_new;
    return verdict;
}

int handle_event_message(cJSON *event) { return evaluate_event(event).result; }

// Returns 1 only if the first id of the first filter is found; a missing or wrongly typed part
// gives 0, as does a miss.
int handle_req_message(const char *sub_id, cJSON *filters) {
    (void)sub_id;
    log_info("Handling REQ message");
    if (!cJSON_IsArray(filters)) return 0;
    const cJSON *first = cJSON_GetArrayItem(filters, 0);
    if (!cJSON_IsObject(first)) return 0;
    const cJSON *ids = cJSON_GetObjectItem(first, "ids");
    if (!cJSON_IsArray(ids)) return 0;
    const cJSON *first_id = cJSON_GetArrayItem(ids, 0);
    if (!cJSON_IsString(first_id)) return 0;
    JsonPtr found(retrieve_event(first_id->valuestring));
    if (!found) return 0;
    log_success("Found event for subscription");
    return 1;
}

// Messages without the expected shape, and types other than these three, are dropped without a
// reply. Type names are compared with their case.
void handle_client_message(const cJSON *message, per_session_data *pss) {
    if (!pss || !pss->conn) return;
    if (!cJSON_IsArray(message)) return;
    const cJSON *type = cJSON_GetArrayItem(message, 0);
    if (!cJSON_IsString(type)) return;
    if (std::strcmp(type->valuestring, "EVENT") == 0)
        dispatch_event(message, *pss->conn);
    else if (std::strcmp(type->valuestring, "REQ") == 0)
        dispatch_req(message, pss);
    else if (std::strcmp(type->valuestring, "CLOSE") == 0)
        log_info("Subscription closed");
}
