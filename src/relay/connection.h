// One client connection: what it is receiving, what waits to be sent, and what waits on a commit.
#pragma once
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

struct lws;

struct OutgoingMessage {
    std::string text;
    // A reply whose text the store's thread has yet to decide; nothing behind it leaves before it.
    bool awaiting = false;
};

struct Connection {
    struct lws *wsi = nullptr; // null for connections made by tests
    std::string partial;       // pieces of the message being received
    bool discarding = false;   // the message being received is over the size limit
    std::deque<std::string> outbox; // ready to be written, oldest first
    size_t queued_bytes = 0;        // bytes in outbox
    bool cut_off = false;           // over the queue cap: being closed, nothing more is queued
    bool reads_paused = false;      // over the read pause mark: no more messages read until drained
    // Messages produced after an event of this connection went to the store's thread: placeholders
    // for their verdicts and what came after them, so replies keep the order of their messages.
    std::deque<OutgoingMessage> held;
    size_t in_flight = 0; // events handed to the store's thread and not yet answered
};

// The per-connection record that libwebsockets allocates for the relay's protocol.
struct per_session_data {
    int authenticated;
    char subscription_id[64];
    Connection *conn;
};

/** Queues text to be sent on conn as one WebSocket text message (held while conn waits on a commit).
 *  Cuts the connection off, with a warning line, when its unsent bytes exceed the cap. */
void queue_message(Connection &conn, std::string text);
/** Keeps the place of a reply that the store's thread will decide. */
void queue_placeholder(Connection &conn);
/** Gives the oldest placeholder its text, then moves every held message up to the next
 *  placeholder to the outbox. */
void resolve_placeholder(Connection &conn, std::string text);
/** After messages left conn: reading resumes once its unsent bytes are under half the pause mark. */
void resume_reads_when_drained(Connection &conn);
/** Asks the library for a writeable callback when conn has something to send. */
void request_write(Connection &conn);
