#include "relay/connection.h"

#include <algorithm>

#include <libwebsockets.h>

#include "base/log.h"
#include "relay/budget.h"

namespace {

void cut_off(Connection &conn) {
    // A reader that never reads must not make the relay grow without bound.
    log_warning("Closing connection: too many unsent messages");
    conn.cut_off = true;
    conn.outbox.clear();
    conn.outbox_bytes = 0;
    conn.held.clear();
    conn.held_bytes = 0;
    // Such a socket may never become writeable, so the close cannot wait for the writeable
    // callback: the library closes it at its next timeout check.
    if (conn.wsi) lws_set_timeout(conn.wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
}

// After unsent bytes grew: the cap cuts off, the pause mark pauses. False when cut off.
bool check_unsent(Connection &conn) {
    if (unsent_bytes(conn) > g_budget.max_queued_bytes) {
        cut_off(conn);
        return false;
    }
    // A client that sends faster than it reads its answers (many REQs in a row) waits for them
    // to drain instead of filling the queue up to the cap.
    if (!(conn.paused & kPauseUnsent) && unsent_bytes(conn) > read_pause_mark()) {
        log_warning("Pausing reads: too many unsent messages");
        set_paused(conn, kPauseUnsent, true);
    }
    return true;
}

void push_ready(Connection &conn, OutMessage message) {
    conn.outbox_bytes += message.counted;
    conn.outbox.push_back(std::move(message));
}

} // namespace

void queue_message(Connection &conn, std::string text) {
    if (conn.cut_off || conn.closed) return;
    if (!conn.held.empty()) {
        conn.held_bytes += text.size();
        HeldReply &reply = conn.held.emplace_back();
        reply.texts.push_back(std::move(text));
    } else {
        push_ready(conn, std::move(text));
        request_write(conn);
    }
    check_unsent(conn);
}

uint64_t reserve_slot(Connection &conn) {
    if (conn.cut_off || conn.closed) return 0;
    uint64_t slot = conn.next_slot++;
    conn.held.push_back({slot, {}});
    return slot;
}

void fill_slot(Connection &conn, uint64_t slot, std::vector<OutMessage> texts) {
    if (slot == 0 || conn.cut_off || conn.closed) return;
    auto waiting = std::find_if(conn.held.begin(), conn.held.end(), [slot](const HeldReply &r) { return r.slot == slot; });
    if (waiting == conn.held.end()) return;
    for (const OutMessage &text : texts) conn.held_bytes += text.counted;
    waiting->texts = std::move(texts);
    waiting->slot = 0;
    bool moved = false;
    while (!conn.held.empty() && conn.held.front().slot == 0) {
        for (OutMessage &text : conn.held.front().texts) {
            conn.held_bytes -= text.counted;
            push_ready(conn, std::move(text));
            moved = true;
        }
        conn.held.pop_front();
    }
    if (!check_unsent(conn)) return;
    if (moved) request_write(conn);
}

void set_paused(Connection &conn, PauseReason reason, bool on) {
    unsigned before = conn.paused;
    conn.paused = on ? conn.paused | reason : conn.paused & ~static_cast<unsigned>(reason);
    if (!conn.wsi || (before == 0) == (conn.paused == 0)) return;
    lws_rx_flow_control(conn.wsi, conn.paused == 0 ? 1 : 0);
}

void resume_reads_when_drained(Connection &conn) {
    if ((conn.paused & kPauseUnsent) && unsent_bytes(conn) <= read_resume_mark()) set_paused(conn, kPauseUnsent, false);
}

void request_write(Connection &conn) {
    if (conn.wsi) lws_callback_on_writable(conn.wsi);
}
