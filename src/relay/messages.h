// Client messages: the dispatch picks a handler by the message type; the store's answers come
// back through relay_collect. Everything here runs on the service thread that serves the
// connection, on that thread's own state.
//
// An EVENT becomes a record once (event_record.h), is checked (id, signature, the relay's own
// rules at arrival) and goes to the store; its OK keeps its place among the connection's replies
// as a slot. A REQ or COUNT from a connection with events of its own in flight waits, parked,
// until those are durable, so that the client reads its own writes; a service thread never
// waits on the store.
#pragma once
#include <memory>
#include <string>

#include <cJSON.h>

#include "nostr/event_record.h"
#include "store/event_store.h"

struct per_session_data;
struct Connection;

/** The store the calling service thread's handlers use (borrowed; it must outlive the serving).
 *  Null detaches it. Each service thread attaches its own before it serves (the handlers' state is
 *  the thread's), and detaches it once its connections are gone. */
void relay_attach_store(EventStore *store);

// An EVENT's record and checks, made before its handling so that the checks of one service pass
// can run on several cores.
struct PreparedEvent {
    const cJSON *source = nullptr; // the event object it was made from
    RecordResult result;
    std::shared_ptr<EventRecord> record; // when result is Ok
    bool checked = false;
    bool id_ok = false;
    bool sig_ok = false;
    bool holds_nul = false; // the message's text had an escaped U+0000
};

/** The prepared event of message when it is an EVENT or AUTH whose element 1 is an object; else
 *  null. The checks are not run (see verify_pool.h). */
std::unique_ptr<PreparedEvent> prepare_event(const cJSON *message, bool holds_nul = false);

/** Handles one parsed client message from the connection pss describes. Replies are queued on
 *  pss->conn; malformed messages are dropped with no reply. The message stays the caller's.
 *  prepared, when given, is the message's event, checked ahead. */
void handle_client_message(const cJSON *message, per_session_data *pss, PreparedEvent *prepared = nullptr);

/** Takes what the store has finished: fills the slots of OKs, answers and counts, delivers new
 *  events live, then runs the messages that were parked on them. Never blocks. */
void relay_collect();

/** Pauses reads of publishing connections while the store's queue is too deep, and resumes them. */
void relay_apply_store_pressure();

/** The filter bytes (relay/budget.h) that subscriptions hold on every connection: open ones, and
 *  REQs and COUNTs parked or being read; 0 once none is. A REQ being read counts twice, as the live
 *  index and the read each hold its filters. */
size_t relay_subscription_bytes();

/** True while the store still owes answers to some connection. */
bool relay_waiting_on_store();

/** A connection closed: its subscriptions end, its parked messages go; its record is freed now,
 *  or once the store has answered what it owes it. */
void relay_connection_closed(Connection *conn);
