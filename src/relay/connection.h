// One client connection: what it is receiving, what waits to be sent, and the reply sequencer
// that keeps replies in the order of the messages they answer while the store works on them.
// Everything here belongs to the service thread that serves the connection.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "base/handles.h"
#include "nostr/filter.h"

struct lws;

// One message waiting to be sent: a text, framed when it is written; or, from a stored answer
// prepared by a reader, a run of complete WebSocket frames after kFramePad bytes of room for the
// library, written as they are.
struct OutMessage {
    std::string bytes;
    size_t counted = 0; // its size in unsent bytes: the texts' sizes, without framing
    bool framed = false;
    OutMessage(std::string text) : bytes(std::move(text)), counted(bytes.size()) {}
    OutMessage(const char *text) : OutMessage(std::string(text)) {}
    OutMessage(std::string frames, size_t texts_size) : bytes(std::move(frames)), counted(texts_size), framed(true) {}
};

// A reply slot: the place of an answer the store has yet to give (an OK, a REQ's events and its
// EOSE, a COUNT). Messages queued after it wait behind it.
struct HeldReply {
    uint64_t slot = 0;        // 0: a message already decided (text)
    std::vector<OutMessage> texts;
};

// A REQ, COUNT, CLOSE or negentropy message that waits for the connection's own earlier events
// to be durable, so that the client reads its own writes; later ones of these wait behind it, in
// order.
struct DeferredMessage {
    enum class Type { Req, Count, Close, Negentropy };
    DeferredMessage() = default;
    // What a parked message is made from; its byte count and whole message are set after.
    DeferredMessage(Type type_, std::string sub_id_, std::vector<Filter> filters_, uint64_t wait_ticket_)
        : type(type_), sub_id(std::move(sub_id_)), filters(std::move(filters_)), wait_ticket(wait_ticket_) {}
    Type type = Type::Req;
    std::string sub_id;
    std::vector<Filter> filters;
    uint64_t wait_ticket = 0; // the connection's last event before it
    size_t bytes = 0;         // its filters' bytes (filters_bytes), counted while it waits
    JsonPtr message;          // Negentropy: the whole message, handled as it came once its turn is due
};

// Why reading a connection is paused; reading resumes once no reason is left.
enum PauseReason : unsigned {
    kPauseUnsent = 1,   // too many bytes wait to be sent
    kPauseInFlight = 2, // too many of its events wait for the store
    kPauseStore = 4,    // the store's queue is too deep, and this connection publishes
    kPauseReads = 8,    // too many of its REQs and COUNTs wait (parked or being read)
};

// The queues that stay empty on most connections are lists, which hold nothing until used: an
// empty deque already holds some 600 bytes, and an idle connection held four of them.
struct Connection {
    struct lws *wsi = nullptr; // null for connections made by tests, and once closed
    std::string address;       // the client's, behind a trusted proxy the forwarded one; empty when unknown
    std::string address_key;   // its key for every per-address limit and count (address_limit_key), fixed at the upgrade
    std::string partial;       // pieces of the message being received
    bool discarding = false;   // the message being received is over the size limit
    std::deque<OutMessage> outbox; // ready to be written, oldest first
    size_t outbox_bytes = 0;
    std::list<HeldReply> held; // waiting behind the oldest unfilled slot
    size_t held_bytes = 0;
    uint64_t next_slot = 1;
    bool cut_off = false; // over the unsent-bytes cap: being closed, nothing more is queued
    unsigned paused = 0;  // PauseReason bits
    size_t in_flight = 0;        // events handed to the store and not yet answered
    uint64_t last_event_ticket = 0;
    size_t store_work = 0;       // events and queries the store has yet to answer
    bool closed = false;         // the socket is gone; freed once store_work is 0
    std::list<DeferredMessage> deferred;
    std::list<uint64_t> read_tickets; // its REQs and COUNTs the store is reading, in order
    size_t waiting_bytes = 0;          // filter bytes of those and of the parked ones
    // A compressed message that did not fit one write: the library reads the rest of it from
    // `sending` on later polls, and nothing else may be written until it is through.
    bool deflate = false; // the client negotiated permessage-deflate: messages go out one by one
    bool send_draining = false;
    std::vector<unsigned char> sending;
    // NIP-42: the challenge (made when first needed, sent once), the pubkeys the connection
    // proved it holds, and the Host of its upgrade request (for relay tags without a public URL).
    std::string challenge;
    bool challenge_sent = false;
    std::vector<std::string> authenticated;
    std::string host;
};

// The per-connection record that libwebsockets allocates for the relay's protocol.
struct per_session_data {
    Connection *conn;
};

/** Bytes waiting to be sent on conn, ready or held behind a slot. */
inline size_t unsent_bytes(const Connection &conn) { return conn.outbox_bytes + conn.held_bytes; }

/** Queues text to be sent on conn as one WebSocket text message, behind any unfilled slot. Cuts
 *  the connection off, with a warning line, when its unsent bytes exceed the cap; pauses its
 *  reads past the pause mark. */
void queue_message(Connection &conn, std::string text);
/** Keeps the place of a reply the store will decide. Returns its slot (0 once cut off). */
uint64_t reserve_slot(Connection &conn);
/** Gives slot its messages (possibly none), then moves every message up to the next unfilled slot
 *  to the outbox. Does nothing for a slot that is not held (cut off meanwhile). */
void fill_slot(Connection &conn, uint64_t slot, std::vector<OutMessage> texts);
/** Sets or clears one reason to pause reading conn, and tells the library when reading starts or
 *  stops. */
void set_paused(Connection &conn, PauseReason reason, bool on);
/** After messages left conn: the unsent-bytes pause ends once under half the pause mark. */
void resume_reads_when_drained(Connection &conn);
/** Asks the library for a writeable callback when conn has something to send. */
void request_write(Connection &conn);
