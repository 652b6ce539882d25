// A stored answer made ready to send by the store's reader thread: every event's EVENT message
// and the closing EOSE, each a complete WebSocket text frame, one after another in one buffer.
// The service thread then queues one buffer for the whole answer instead of building and copying
// a message for each event, which is what kept reads from growing with the readers.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "relay/connection.h"
#include "store/event_store.h"

// Room left before the first frame for the library's own header: a buffer is written in place.
extern const size_t kFramePad;

/** Appends the header of a final, unmasked text frame of `length` bytes (a server's frames carry
 *  no mask; no extension is negotiated on a connection that takes prepared frames). */
void append_frame_header(std::string &out, size_t length);

/** The size of the frame header that starts at frame[0]. frame holds at least a whole header. */
size_t frame_header_size(std::string_view frame);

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
