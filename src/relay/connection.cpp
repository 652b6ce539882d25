#include "relay/connection.h"

#include <algorithm>

#include <libwebsockets.h>

#include "relay/relay_limits.h"
#include "app/log.h"

// Below the cap, so that a client that only reads slowly is slowed down rather than cut off.
static size_t read_pause_mark() { return std::min(g_limits.read_pause_bytes, g_limits.max_queued_bytes / 2); }

static void push_ready(Connection &conn, std::string text) {
    if (conn.cut_off) return;
    conn.queued_bytes += text.size();
    conn.outbox.push_back(std::move(text));
    if (conn.queued_bytes > g_limits.max_queued_bytes) {
        // A reader that never reads must not make the relay grow without bound.
        log_warning("Closing connection: too many unsent messages");
        conn.cut_off = true;
        conn.outbox.clear();
        conn.queued_bytes = 0;
        conn.held.clear();
        // Such a socket may never become writeable, so the close cannot wait for the writeable
        // callback: the library closes it at its next timeout check.
        if (conn.wsi) lws_set_timeout(conn.wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
        return;
    }
    if (!conn.reads_paused && conn.queued_bytes > read_pause_mark() && conn.wsi) {
        // A client that sends faster than it reads its answers (many REQs in a row) waits for
        // them to drain instead of filling the queue up to the cap.
        log_warning("Pausing reads: too many unsent messages");
        conn.reads_paused = true;
        lws_rx_flow_control(conn.wsi, 0);
    }
    request_write(conn);
}

void resume_reads_when_drained(Connection &conn) {
    if (!conn.reads_paused || conn.queued_bytes > read_pause_mark() / 2) return;
    conn.reads_paused = false;
    if (conn.wsi) lws_rx_flow_control(conn.wsi, 1);
}

void queue_message(Connection &conn, std::string text) {
    if (!conn.held.empty()) {
        conn.held.push_back({std::move(text), false});
        return;
    }
    push_ready(conn, std::move(text));
}

void queue_placeholder(Connection &conn) {
    if (conn.cut_off) return;
    conn.held.push_back({{}, true});
}

void resolve_placeholder(Connection &conn, std::string text) {
    auto waiting = std::find_if(conn.held.begin(), conn.held.end(), [](const OutgoingMessage &m) { return m.awaiting; });
    if (waiting == conn.held.end()) return; // cut off meanwhile: nothing is sent any more
    waiting->text = std::move(text);
    waiting->awaiting = false;
    while (!conn.held.empty() && !conn.held.front().awaiting) {
        std::string ready = std::move(conn.held.front().text);
        conn.held.pop_front();
        push_ready(conn, std::move(ready)); // may cut conn off, which empties held
    }
}

void request_write(Connection &conn) {
    if (conn.wsi) lws_callback_on_writable(conn.wsi);
}
