// Every message the relay sends a client, built here only, one function each, so that each
// reply has one spelling: the spacing, the escaping and the order of their elements are what
// clients and tests read. Each returns the message's JSON text, which the caller queues
// (queue_message) or, for a stored answer, frames (answer_frames.h).
//
// Everything here is a pure function of its arguments: any thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

/** ["OK", "<id>", true|false, "<reason>"]: the verdict on an EVENT (or AUTH). */
std::string ok_reply(std::string_view id, bool accepted, std::string_view reason);

/** ["EOSE", "<sub_id>"]: the end of a subscription's stored events. */
std::string eose_reply(std::string_view sub_id);

/** ["CLOSED", "<sub_id>", "<reason>"]: a subscription or count the relay ended or refused. */
std::string closed_reply(std::string_view sub_id, std::string_view reason);

/** ["EVENT",<sub_id>,<text>]: an event for a subscription; text is its JSON as the store keeps
 *  it (event_text), put in as it is. */
std::string event_reply(std::string_view sub_id, std::string_view text);

/** Appends ["EVENT",<sub_id>, (what comes before an event's text in event_reply) to out. */
void append_event_reply_prefix(std::string &out, std::string_view sub_id);

/** ["NOTICE", "<text>"]: a message to the client about no request of its own. */
std::string notice_reply(std::string_view text);

/** ["AUTH","<challenge>"]: the connection's challenge. */
std::string auth_reply(std::string_view challenge);

/** ["COUNT",<sub_id>,{"count":<count>}], with ,"hll":"<hll>" in the object when hll is not empty. */
std::string count_reply(std::string_view sub_id, uint64_t count, std::string_view hll = {});

/** ["NEG-MSG",<sub_id>,"<message in hex>"]: a set reconciliation's next message (bytes). */
std::string neg_msg_reply(std::string_view sub_id, std::string_view message);

/** ["NEG-ERR",<sub_id>,<reason>]: a set reconciliation refused or ended. */
std::string neg_err_reply(std::string_view sub_id, std::string_view reason);
