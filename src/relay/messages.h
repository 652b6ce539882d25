// Client messages: the dispatch picks a handler by the message type; handlers are named functions
// that tests can call without a socket.
#pragma once
#include <string>

#include <cJSON.h>

#include "relay/verify_pool.h"

struct per_session_data;
struct Connection;

/** Handles one parsed client message from the connection pss describes. Replies are queued on
 *  pss->conn; malformed messages are dropped with no reply. The message stays the caller's.
 *  precheck, when given, holds the id and signature checks of the message's event, done ahead. */
void handle_client_message(const cJSON *message, per_session_data *pss, const EventPrecheck *precheck = nullptr);

// What became of a submitted event.
struct EventVerdict {
    int result = -1;          // 0 accepted (stored now or before), -1 refused
    std::string reason;       // the OK message text: "" when accepted
    bool entered_batch = false; // accepted inside the open batch: its reply waits on the commit
    bool stored_new = false;    // a new row (not one that was already stored): delivered live
    bool ephemeral = false;     // accepted, not stored: delivered live at once
    std::string cause;          // why it was refused, for the metrics
};

/** The store's part of evaluate_event for an event whose id and signature were checked: the rules,
 *  then the rows. With writer_batch the open batch transaction holds its changes and its caller
 *  commits; otherwise as evaluate_event. The event is borrowed. */
EventVerdict admit_checked_event(cJSON *event, bool writer_batch);
/** The OK reply, formatted as every reply is. */
std::string ok_reply(const char *id, bool accepted, const std::string &reason);
/** Adds the verdict to the accepted or refused counters. */
void count_verdict(const EventVerdict &verdict);
/** Checks and stores an event; logs each step. The event is borrowed. */
EventVerdict evaluate_event(cJSON *event, const EventPrecheck *precheck = nullptr);

/** Checks and stores an event. Returns 0 when accepted (verified, and stored now or before), -1 otherwise. */
int handle_event_message(cJSON *event);

/** Answers ["REQ", sub_id, <filters>...] (message) on conn: the stored events that match, newest
 *  first, then EOSE; then keeps the subscription live. Refusals are a CLOSED reply.
 *  Returns 1 when at least one stored event was sent, 0 otherwise. */
int handle_req_message(const char *sub_id, const cJSON *message, Connection &conn);

/** Answers ["COUNT", sub_id, <filters>...] with ["COUNT", sub_id, {"count": n}] (NIP-45). */
void handle_count_message(const char *sub_id, const cJSON *message, Connection &conn);
