#include "relay/batch.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "relay/connection.h"
#include "store/sqlite/event_rules.h"
#include "app/handles.h"
#include "relay/live.h"
#include "app/log.h"
#include "relay/metrics.h"
#include "relay/messages.h"
#include "store/sqlite/store.h"
#include "store/sqlite/store_writer.h"

bool g_group_commit = false;

int batch_commit() {
    // The store's thread owns the transaction then, and commits its own batches.
    if (store_writer_running() || !store_batch_open()) return 0;
    if (store_batch_commit() == 0) return 0;
    log_error((std::string("Failed to commit events: ") + (g_db ? sqlite3_errmsg(g_db) : "no database")).c_str());
    return -1;
}

namespace {
// The connections of the events handed to the store's thread and not yet answered, oldest first
// (its batches come back in the same order); null once the connection closed.
std::deque<Connection *> g_submitted;
std::vector<JsonPtr> g_pass_events; // submitted during this pass, not yet handed over
std::unordered_map<std::string, size_t> g_in_flight; // submitted and unanswered, by event id
// Query answers that wait for an event in flight: committed, it may be visible to the reading
// connection before its verdict is known; sent once that comes, unless delivered live.
struct LaterAnswer {
    Connection *conn; // null once closed
    std::string sub_id;
    std::string id;
};
std::vector<LaterAnswer> g_later;

void answer_later_ones(const StoreOutcome &outcome, const std::string &id, bool delivered_live) {
    if (g_later.empty()) return;
    std::string text;
    for (LaterAnswer &later : g_later) {
        if (later.id != id) continue;
        if (later.conn && !delivered_live && live_is_open(*later.conn, later.sub_id)) {
            if (text.empty()) text = compact_event_text(outcome.event.get());
            queue_message(*later.conn, event_message(later.sub_id, text));
        }
        later.conn = nullptr;
    }
    std::erase_if(g_later, [](const LaterAnswer &later) { return !later.conn; });
}
} // namespace

void batch_submit(Connection &conn, const cJSON *event) {
    JsonPtr copy(cJSON_Duplicate(event, 1));
    if (!copy) {
        EventVerdict failed;
        failed.reason = failed.cause = "error: failed to store event";
        count_verdict(failed);
        queue_message(conn, ok_reply(cJSON_GetObjectItem(event, "id")->valuestring, false, failed.reason));
        return;
    }
    queue_placeholder(conn);
    g_submitted.push_back(&conn);
    conn.in_flight++;
    g_in_flight[cJSON_GetObjectItem(copy.get(), "id")->valuestring]++;
    g_pass_events.push_back(std::move(copy));
}

void batch_end_pass() {
    if (!g_pass_events.empty()) store_writer_submit(std::move(g_pass_events));
    g_pass_events.clear();
}

void batch_collect() {
    for (StoreBatch &batch : store_writer_take()) {
        if (batch.committed > 0) g_metrics.commit_batch_events.observe(static_cast<double>(batch.committed));
        for (StoreOutcome &outcome : batch.outcomes) {
            Connection *conn = g_submitted.empty() ? nullptr : g_submitted.front();
            if (!g_submitted.empty()) g_submitted.pop_front();
            const EventVerdict &verdict = outcome.verdict;
            if (verdict.entered_batch && verdict.result == 0) log_success("Event stored successfully");
            count_verdict(verdict);
            std::string id = cJSON_GetObjectItem(outcome.event.get(), "id")->valuestring;
            if (auto found = g_in_flight.find(id); found != g_in_flight.end() && --found->second == 0)
                g_in_flight.erase(found);
            if (conn) {
                conn->in_flight--;
                resolve_placeholder(*conn, ok_reply(id.c_str(), verdict.result == 0, verdict.reason));
            }
            bool live = verdict.result == 0 && (verdict.ephemeral || verdict.stored_new);
            if (live) deliver_live_event(outcome.event.get());
            answer_later_ones(outcome, id, live);
        }
    }
}

std::unique_lock<std::mutex> batch_sync() {
    if (!store_writer_running()) {
        batch_commit();
        return {};
    }
    batch_end_pass();
    std::unique_lock<std::mutex> store = store_writer_quiesce();
    batch_collect();
    return store;
}

std::unique_lock<std::mutex> batch_before_read(Connection &conn) {
    if (!store_writer_running()) return batch_sync();
    // Nothing of its own in flight: what has committed so far is answered first (and delivered
    // live before the query subscribes), and the read goes on beside the store's thread.
    if (g_read_db && conn.in_flight == 0) {
        batch_collect();
        return {};
    }
    std::unique_lock<std::mutex> store = batch_sync();
    if (g_read_db) store.unlock();
    return store;
}

bool batch_answer_later(Connection &conn, const std::string &sub_id, const std::string &id) {
    if (!g_in_flight.contains(id)) return false;
    g_later.push_back({&conn, sub_id, id});
    return true;
}

void forget_connection(Connection &conn) {
    std::replace(g_submitted.begin(), g_submitted.end(), &conn, static_cast<Connection *>(nullptr));
    for (LaterAnswer &later : g_later)
        if (later.conn == &conn) later.conn = nullptr;
    forget_live_connection(conn);
}

void service_housekeeping() {
    if (store_writer_running()) return; // that thread purges
    constexpr auto kPurgeEvery = std::chrono::seconds(30);
    constexpr int kPurgeBatch = 500;
    static std::chrono::steady_clock::time_point last_purge;
    static bool more_to_purge = true;
    auto now = std::chrono::steady_clock::now();
    if (!g_db || (!more_to_purge && now - last_purge < kPurgeEvery)) return;
    last_purge = now;
    batch_commit();
    if (store_batch_begin() != 0) return;
    int purged = purge_expired_events(static_cast<int64_t>(std::time(nullptr)), kPurgeBatch);
    if (store_batch_commit() != 0 || purged < 0) {
        log_error("Failed to purge expired events");
        more_to_purge = false;
        return;
    }
    // A full batch means more are waiting: go on at the next pass instead of in 30 seconds.
    more_to_purge = purged == kPurgeBatch;
    if (purged > 0) {
        char message[64];
        std::snprintf(message, sizeof message, "Purged %d expired events", purged);
        log_info(message);
    }
}
