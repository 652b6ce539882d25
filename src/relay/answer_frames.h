// A stored answer made ready to send by the store's reader thread: every event's EVENT message
// and the closing EOSE, each a complete WebSocket text frame, one after another in one buffer.
// The service thread then queues one buffer for the whole answer instead of building and copying
// a message for each event, which is what kept reads from growing with the readers.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "net/frames.h"
#include "relay/connection.h"
#include "store/event_store.h"

/** Fills c.prepared from c.events: kFramePad bytes, then `["EVENT",<sub_id>,<text>]` framed for
 *  each event in order (ends: where each frame ends), then `eose` framed (the tail); and lets the
 *  events go. Any thread: it touches only c. */
void prepare_answer_frames(StoreCompletion &c, std::string_view sub_id, std::string_view eose);

// One event's part of a prepared answer.
struct AnswerPart {
    size_t begin = 0, end = 0; // of its frame in bytes
    std::string_view message;  // the frame's payload: the EVENT message
    std::string_view id, pubkey; // read from the event's text; empty when it does not start with them
};

/** Event i (< ends.size()) of answer, which prepare_answer_frames made for a subscription whose
 *  `["EVENT",<sub_id>,` prefix is prefix_size bytes. */
AnswerPart answer_part(const PreparedAnswer &answer, size_t i, size_t prefix_size);

/** The size of `["EVENT",<sub_id>,` for sub_id. */
size_t event_prefix_size(std::string_view sub_id);

/** The texts of the messages message holds: itself, or each of its frames' payloads. */
std::vector<std::string> message_texts(const OutMessage &message);
