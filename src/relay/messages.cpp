#include "relay/messages.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "relay/settings.h"
#include "base/log.h"
#include "nostr_common.h"
#include "relay/answer_frames.h"
#include "relay/arrival_checks.h"
#include "relay/auth.h"
#include "relay/connection.h"
#include "nostr/event_check.h"
#include "nostr/filter_parse.h"
#include "relay/live.h"
#include "relay/membership.h"
#include "relay/metrics.h"
#include "relay/moderation_lists.h"
#include "relay/negentropy_sessions.h"
#include "relay/budget.h"
#include "relay/completion_router.h"
#include "relay/rate_limit.h"
#include "relay/read_share.h"
#include "relay/relay_totals.h"
#include "relay/inbox.h"
#include "relay/quota.h"
#include "relay/replies.h"
#include "relay/trust.h"

namespace {

const char *kStoreFailed = "error: failed to store event";

// An event the store has yet to answer.
struct PendingEvent {
    Connection *conn;
    uint64_t slot;
};

// A REQ or COUNT the store has yet to answer.
struct PendingRead {
    Connection *conn;
    uint64_t slot;
    std::string sub_id;
    bool count = false;
    std::chrono::steady_clock::time_point started;
    // Events delivered live to the subscription while its stored part was being read: the
    // answer leaves them out, so that none is sent twice.
    std::unordered_set<std::string> delivered;
    bool ready = false;      // the store has answered: result holds it
    StoreCompletion result;
    size_t bytes = 0;        // its filters' bytes, counted in the connection's waiting_bytes
    std::string share;       // the key its address counts it under until the store answers (read_began)
};

struct SubKey {
    const Connection *conn;
    std::string sub_id;
    bool operator==(const SubKey &) const = default;
};
struct SubKeyHash {
    size_t operator()(const SubKey &k) const noexcept {
        return std::hash<const void *>()(k.conn) ^ (std::hash<std::string>()(k.sub_id) * 31);
    }
};

// The relay's state between the network and the store; each service thread's own, for its
// connections (the store is shared: what it answers reaches the thread through the router).
struct Relay {
    EventStore *store = nullptr;
    std::unordered_map<uint64_t, PendingEvent> events;
    std::unordered_map<uint64_t, PendingRead> reads;
    std::unordered_map<SubKey, uint64_t, SubKeyHash> reading; // open subscription -> its pending answer
    uint64_t last_verdict = 0; // ticket of the newest verdict taken: every event up to it is answered
    std::unordered_set<Connection *> deferring; // connections with parked messages
    std::unordered_set<Connection *> publishing; // connections with events in flight
    std::unordered_set<Connection *> store_paused; // paused while the store's queue is deep
    bool store_pressure = false;
    size_t waiting_bytes = 0; // filter bytes of every connection's parked REQs and COUNTs and those being read
};
thread_local Relay g_relay;

// The relay-wide cap on subscription bytes counts every thread's: this thread's part is published
// after each message and each round of completions.
void publish_subscription_bytes() { publish_total(Total::SubscriptionBytes, live_bytes_total() + g_relay.waiting_bytes); }

void count_refusal(const std::string &cause) { count_event_refused(cause); }

void answer_event(Connection &conn, const std::string &id, bool accepted, const std::string &reason,
                  const std::string &cause) {
    if (accepted)
        g_metrics.events_accepted++;
    else
        count_refusal(cause);
    queue_message(conn, ok_reply(id, accepted, reason));
}

void check_prepared(PreparedEvent &prepared) {
    if (prepared.checked || !prepared.record) return;
    unsigned char digest[32];
    prepared.id_ok = record_id_matches(*prepared.record, digest);
    prepared.sig_ok = prepared.id_ok && record_signature_valid(*prepared.record, digest);
    prepared.checked = true;
}

void track_in_flight(Connection &conn, bool more) {
    if (more) {
        conn.in_flight++;
        conn.store_work++;
        g_relay.publishing.insert(&conn);
        if (conn.in_flight >= g_budget.max_events_in_flight) set_paused(conn, kPauseInFlight, true);
        return;
    }
    conn.in_flight--;
    conn.store_work--;
    if (conn.in_flight == 0) g_relay.publishing.erase(&conn);
    if ((conn.paused & kPauseInFlight) && conn.in_flight <= g_budget.max_events_in_flight / 2)
        set_paused(conn, kPauseInFlight, false);
}

// The event's record, id and signature: whether it was refused for them (answered, or dropped
// when it has no id to answer).
bool refused_as_record(Connection &conn, PreparedEvent &prepared) {
    switch (prepared.result.status) {
    case RecordStatus::NoId:
        log_warning("Invalid event - no ID");
        count_refusal("invalid: no id");
        return true;
    case RecordStatus::Malformed:
        if (prepared.holds_nul) break;
        log_warning(nostr_strerror(NOSTR_ERROR_EVENT_INVALID_ID));
        answer_event(conn, cJSON_GetObjectItem(prepared.source, "id")->valuestring, false, kStoreFailed, "invalid: id");
        return true;
    case RecordStatus::Invalid: {
        // The lines the checks have always written for a bad id or signature.
        const std::string &reason = prepared.result.reason;
        if (reason.rfind("invalid: id", 0) == 0)
            log_warning(nostr_strerror(NOSTR_ERROR_EVENT_INVALID_ID));
        else if (reason.rfind("invalid: pubkey", 0) == 0 || reason.rfind("invalid: sig", 0) == 0)
            log_warning(nostr_strerror(NOSTR_ERROR_EVENT_INVALID_SIGNATURE));
        else
            log_warning(("Event refused: " + reason).c_str());
        answer_event(conn, cJSON_GetObjectItem(prepared.source, "id")->valuestring, false, reason, reason);
        return true;
    }
    case RecordStatus::Ok: break;
    }
    if (prepared.holds_nul) {
        // The parser ended a string at it: what was read is not what was signed, nor could it be
        // stored as sent.
        const std::string reason = "invalid: a string holds U+0000, which the relay cannot keep";
        log_warning(("Event refused: " + reason).c_str());
        answer_event(conn, cJSON_GetObjectItem(prepared.source, "id")->valuestring, false, reason, reason);
        return true;
    }
    check_prepared(prepared);
    if (!prepared.id_ok) {
        log_warning(nostr_strerror(NOSTR_ERROR_EVENT_INVALID_ID));
        answer_event(conn, prepared.record->id, false, kStoreFailed, "invalid: id");
        return true;
    }
    if (!prepared.sig_ok) {
        log_warning(nostr_strerror(NOSTR_ERROR_EVENT_INVALID_SIGNATURE));
        answer_event(conn, prepared.record->id, false, kStoreFailed, "invalid: signature");
        return true;
    }
    return false;
}

// An event every rule let through: answered and delivered at once when ephemeral (it needs no
// store), else submitted, its OK holding its place among the connection's replies.
void publish_event(Connection &conn, PreparedEvent &prepared) {
    const EventRecord &event = *prepared.record;
    if (event.kind_class == KindClass::Ephemeral || !g_relay.store) {
        bool accepted = g_relay.store != nullptr;
        answer_event(conn, event.id, accepted, accepted ? "" : kStoreFailed, accepted ? "" : kStoreFailed);
        if (accepted) {
            deliver_live_event(event);
            router_share_live(prepared.record); // the other threads' subscriptions
        }
        return;
    }
    uint64_t slot = reserve_slot(conn);
    if (slot == 0) return; // cut off: nothing more is sent
    uint64_t ticket = router_issue(1, [&] { return g_relay.store->submit({std::move(prepared.record)}); });
    g_relay.events.emplace(ticket, PendingEvent{&conn, slot});
    conn.last_event_ticket = ticket;
    track_in_flight(conn, true);
}

void dispatch_event(Connection &conn, PreparedEvent &prepared) {
    log_info("Handling EVENT message");
    if (refused_as_record(conn, prepared)) return;
    const EventRecord &event = *prepared.record;
    if (std::optional<ArrivalAnswer> answer = arrival_answer({conn, event, g_relay.store})) {
        answer_event(conn, event.id, answer->accepted, answer->reason, answer->cause);
        return;
    }
    publish_event(conn, prepared);
}

void dispatch_auth(Connection &conn, PreparedEvent &prepared) {
    log_info("Handling AUTH message");
    std::string reason;
    switch (prepared.result.status) {
    case RecordStatus::NoId: return;
    case RecordStatus::Malformed: reason = "invalid: malformed authentication event"; break;
    case RecordStatus::Invalid: reason = prepared.result.reason; break;
    case RecordStatus::Ok: break;
    }
    if (reason.empty() && prepared.holds_nul) reason = "invalid: a string holds U+0000";
    const std::string id = prepared.record ? prepared.record->id : std::string(cJSON_GetObjectItem(prepared.source, "id")->valuestring);
    if (reason.empty()) {
        check_prepared(prepared);
        const EventRecord &event = *prepared.record;
        if (!prepared.id_ok) reason = "invalid: id is not the event's hash";
        else if (!prepared.sig_ok) reason = "invalid: bad signature";
        else reason = auth_event_refusal(event, conn.challenge_sent ? conn.challenge : "", network_settings().public_url, conn.host,
                                         static_cast<int64_t>(std::time(nullptr)));
        if (reason.empty() && !authenticated_as(conn, event.pubkey)) {
            if (conn.authenticated.size() >= kMaxAuthenticated)
                reason = "restricted: too many pubkeys authenticated on this connection";
            else
                conn.authenticated.push_back(event.pubkey);
        }
    }
    if (reason.empty())
        log_success("Client authenticated");
    else
        log_warning(("Authentication refused: " + reason).c_str());
    queue_message(conn, ok_reply(id, reason.empty(), reason));
}

// The filters of a REQ or COUNT, parsed with the limits in force.
std::vector<Filter> parse_filters(const cJSON *message, size_t &objects) {
    std::vector<const cJSON *> found = collect_filter_objects(message, 2);
    objects = found.size();
    std::vector<Filter> filters;
    if (objects > g_budget.max_filters) return filters;
    filters.reserve(found.size());
    for (const cJSON *object : found) filters.push_back(parse_filter(object, g_budget.max_limit, g_budget.default_limit));
    return filters;
}

// REQs and COUNTs that wait hold their filters: past as many as a connection may hold open, or
// past a quarter of the bytes it may hold, the connection is not read until half of them are
// answered. Waiting bytes count against the connection's byte budget too, and pausing well short
// of it keeps a client that asks in bursts from having its REQs refused for the reads in progress.
void update_read_pause(Connection &conn) {
    const size_t waiting = conn.deferred.size() + conn.read_tickets.size();
    const size_t most = std::max<size_t>(1, g_budget.max_subscriptions);
    const size_t mark = g_budget.max_subscription_bytes / 4;
    if (!(conn.paused & kPauseReads)) {
        if (waiting >= most || conn.waiting_bytes > mark) set_paused(conn, kPauseReads, true);
    } else if (waiting <= most / 2 && conn.waiting_bytes <= mark / 2) {
        set_paused(conn, kPauseReads, false);
    }
}

// A parked or pending read's filter bytes, counted against its connection and the relay while it
// waits; release takes them off when it runs, is answered, or its connection closes.
void hold_waiting(Connection &conn, size_t bytes) {
    conn.waiting_bytes += bytes;
    g_relay.waiting_bytes += bytes;
}

void release_waiting(Connection &conn, size_t bytes) {
    conn.waiting_bytes -= bytes;
    g_relay.waiting_bytes -= bytes;
}

// Starts a read of the store for conn, answered into slot.
void issue_read(Connection &conn, uint64_t ticket, uint64_t slot, const std::string &sub_id, bool count, size_t bytes) {
    g_relay.reads.emplace(ticket, PendingRead{&conn, slot, sub_id, count, std::chrono::steady_clock::now(), {}, false, {},
                                              bytes, read_began(conn)});
    conn.read_tickets.push_back(ticket);
    hold_waiting(conn, bytes);
    conn.store_work++;
    update_read_pause(conn);
}

void run_close(Connection &conn, const std::string &sub_id) {
    live_unsubscribe(conn, sub_id);
    g_relay.reading.erase(SubKey{&conn, sub_id});
}

void run_req(Connection &conn, const std::string &sub_id, std::vector<Filter> filters) {
    if (filters.empty()) {
        // A REQ without filters asks for nothing more.
        live_unsubscribe(conn, sub_id);
        queue_message(conn, eose_reply(sub_id));
        return;
    }
    if (!live_is_open(conn, sub_id) && live_count(conn) >= g_budget.max_subscriptions) {
        queue_message(conn, closed_reply(sub_id, "error: too many subscriptions"));
        return;
    }
    if (!g_relay.store) {
        queue_message(conn, closed_reply(sub_id, "error: could not query events"));
        return;
    }
    // Checked as the read is issued, not as the REQ arrives: REQs parked behind a connection's
    // events would otherwise all pass while its reads are few, and be issued together later.
    if (std::string refusal = read_share_refusal(conn); !refusal.empty()) {
        run_close(conn, sub_id);
        queue_message(conn, closed_reply(sub_id, refusal));
        return;
    }
    uint64_t slot = reserve_slot(conn);
    if (slot == 0) return;
    // Live from now on: what commits while the stored part is read reaches it live, and the answer
    // leaves out what was delivered so.
    live_subscribe(conn, sub_id, filters);
    const size_t bytes = filters_bytes(filters);
    uint64_t ticket = 0;
    const uint64_t source = read_source(conn);
    if (conn.deflate) {
        // Its messages are compressed one by one as they are written.
        ticket = router_issue(1, [&] { return g_relay.store->query_for(source, std::move(filters)); });
    } else {
        ticket = router_issue(1, [&] {
            return g_relay.store->query_prepared(source, std::move(filters),
                                                 [sub = sub_id, eose = eose_reply(sub_id)](StoreCompletion &c) {
                                                     prepare_answer_frames(c, sub, eose);
                                                 });
        });
    }
    g_relay.reading[SubKey{&conn, sub_id}] = ticket;
    issue_read(conn, ticket, slot, sub_id, false, bytes);
}

void run_count(Connection &conn, const std::string &sub_id, std::vector<Filter> filters) {
    if (filters.empty() || !g_relay.store) {
        queue_message(conn, count_reply(sub_id, 0));
        return;
    }
    if (std::string refusal = read_share_refusal(conn); !refusal.empty()) {
        queue_message(conn, closed_reply(sub_id, refusal));
        return;
    }
    uint64_t slot = reserve_slot(conn);
    if (slot == 0) return;
    const size_t bytes = filters_bytes(filters);
    uint64_t ticket = router_issue(1, [&] { return g_relay.store->count_for(read_source(conn), std::move(filters)); });
    issue_read(conn, ticket, slot, sub_id, true, bytes);
}

void run_negentropy(Connection &conn, const cJSON *message) {
    const char *type = cJSON_GetArrayItem(message, 0)->valuestring;
    if (std::strcmp(type, "NEG-OPEN") == 0)
        negentropy_open(conn, message, g_relay.store);
    else if (std::strcmp(type, "NEG-MSG") == 0)
        negentropy_message(conn, message);
    else
        negentropy_close(conn, message);
}

void run_deferred(Connection &conn, DeferredMessage &message) {
    switch (message.type) {
    case DeferredMessage::Type::Req: run_req(conn, message.sub_id, std::move(message.filters)); break;
    case DeferredMessage::Type::Count: run_count(conn, message.sub_id, std::move(message.filters)); break;
    case DeferredMessage::Type::Close: run_close(conn, message.sub_id); break;
    case DeferredMessage::Type::Negentropy: run_negentropy(conn, message.message.get()); break;
    }
}

// Whether a message of conn must wait: behind its events in flight, or behind what is parked
// already, so that the connection's messages keep their order.
bool must_wait(const Connection &conn) {
    return !conn.deferred.empty() || (conn.in_flight > 0 && conn.last_event_ticket > g_relay.last_verdict);
}

// Runs the message now, or parks it behind the connection's events in flight (and behind
// whatever is parked already).
void run_or_park(Connection &conn, DeferredMessage message) {
    message.wait_ticket = conn.in_flight > 0 ? conn.last_event_ticket : 0;
    if (!must_wait(conn)) {
        run_deferred(conn, message);
        return;
    }
    message.bytes = filters_bytes(message.filters);
    hold_waiting(conn, message.bytes);
    conn.deferred.push_back(std::move(message));
    g_relay.deferring.insert(&conn);
    update_read_pause(conn);
}

// A REQ's or COUNT's subscription id and filters against the budget; the refusal, or "".
std::string read_refusal(const Connection &conn, const std::string &sub_id, size_t objects,
                         const std::vector<Filter> &filters, bool subscribing) {
    if (std::string refusal = subscription_id_refusal(sub_id); !refusal.empty()) return refusal;
    if (objects > g_budget.max_filters) return "invalid: too many filters";
    const bool searching = std::any_of(filters.begin(), filters.end(), [](const Filter &f) { return !f.search.empty(); });
    if (searching && !(g_relay.store && g_relay.store->searches())) return "unsupported: search is not available on this relay";
    // A REQ replacing a subscription of its id gives back what that one held.
    if (std::string refusal = filters_refusal(filters, subscribing ? live_values(conn, sub_id) : 0); !refusal.empty())
        return refusal;
    const LiveBytes live = live_bytes(conn, sub_id);
    const size_t replaced = subscribing ? live.subscription : 0;
    return subscription_bytes_refusal(filters_bytes(filters), live.connection - replaced + conn.waiting_bytes,
                                      live.relay - replaced + g_relay.waiting_bytes + total_elsewhere(Total::SubscriptionBytes));
}

// A REQ for kind 28935: one fresh invite code, signed by the relay, and the end of the answer; it
// is never a live subscription.
void answer_invite_request(Connection &conn, const std::string &sub_id) {
    std::string refusal = subscription_id_refusal(sub_id);
    if (refusal.empty()) refusal = invite_request_refusal(conn);
    if (refusal.empty() && !g_relay.store) refusal = "error: could not make an invite code";
    EventPtr invite;
    if (refusal.empty()) {
        std::string error;
        invite = make_invite_event(*g_relay.store, static_cast<int64_t>(std::time(nullptr)), error);
        if (!invite) {
            log_error(("Cannot make an invite code: " + error).c_str());
            refusal = "error: could not make an invite code; try again later";
        }
    }
    run_or_park(conn, {DeferredMessage::Type::Close, sub_id, {}, 0});
    if (!refusal.empty()) {
        if (refusal.starts_with("auth-required:")) send_challenge(conn);
        queue_message(conn, closed_reply(sub_id, refusal));
        return;
    }
    log_info("Invite code given on request");
    queue_message(conn, event_reply(sub_id, event_json(*invite)));
    queue_message(conn, eose_reply(sub_id));
}

void dispatch_read(const cJSON *message, per_session_data *pss, bool count) {
    const cJSON *sub = cJSON_GetArrayItem(message, 1);
    if (!cJSON_IsString(sub)) return;
    Connection &conn = *pss->conn;
    std::string sub_id = sub->valuestring;
    log_info(count ? "Handling COUNT message" : "Handling REQ message");
    if (std::string refusal = read_rate_refusal(conn.address, conn.address_key); !refusal.empty()) {
        // As any refused REQ, it ends the subscription of its id: CLOSED says so.
        if (!count) run_or_park(conn, {DeferredMessage::Type::Close, sub_id, {}, 0});
        queue_message(conn, closed_reply(sub_id, refusal));
        return;
    }
    // An invite code is made for the asker, whatever the access mode lets it read.
    if (!count && asks_for_invite(message)) {
        answer_invite_request(conn, sub_id);
        return;
    }
    if (std::string refusal = reading_refusal(conn); !refusal.empty()) {
        if (refusal.starts_with("auth-required:")) send_challenge(conn);
        if (!count) run_or_park(conn, {DeferredMessage::Type::Close, sub_id, {}, 0});
        queue_message(conn, closed_reply(sub_id, refusal));
        return;
    }
    size_t objects = 0;
    std::vector<Filter> filters = parse_filters(message, objects);
    if (std::string refusal = read_refusal(conn, sub_id, objects, filters, !count); !refusal.empty()) {
        // A refused REQ ends the subscription it would have replaced: the client asked for
        // something else, and keeping the old one would send it what it no longer wants.
        if (!count) run_or_park(conn, {DeferredMessage::Type::Close, sub_id, {}, 0});
        queue_message(conn, closed_reply(sub_id, refusal));
        return;
    }
    if (std::string refusal = private_kinds_refusal(conn, filters); !refusal.empty()) {
        send_challenge(conn);
        if (!count) run_or_park(conn, {DeferredMessage::Type::Close, sub_id, {}, 0});
        queue_message(conn, closed_reply(sub_id, refusal));
        return;
    }
    run_or_park(conn, {count ? DeferredMessage::Type::Count : DeferredMessage::Type::Req, sub_id, std::move(filters), 0});
}

// A session reads the store as a REQ does, so it too waits behind the connection's own events;
// its later messages wait behind it, so that they find it open.
void dispatch_negentropy(const cJSON *message, Connection &conn) {
    if (!must_wait(conn)) {
        run_negentropy(conn, message);
        return;
    }
    DeferredMessage parked{DeferredMessage::Type::Negentropy, {}, {}, 0};
    parked.message.reset(cJSON_Duplicate(message, true));
    if (!parked.message) return;
    run_or_park(conn, std::move(parked));
}

void dispatch_close(const cJSON *message, Connection &conn) {
    log_info("Subscription closed");
    const cJSON *sub = cJSON_GetArrayItem(message, 1);
    if (cJSON_IsString(sub)) run_or_park(conn, {DeferredMessage::Type::Close, sub->valuestring, {}, 0});
}

void finish_store_work(Connection *conn) {
    if (--conn->store_work == 0 && conn->closed) delete conn;
}

// Live delivery of a newly stored event; a subscription whose stored part is being read leaves
// it out of that answer.
void deliver_stored_event(const EventRecord &event) {
    deliver_live_event(event, [&](Connection &conn, const std::string &sub_id) {
        auto reading = g_relay.reading.find(SubKey{&conn, sub_id});
        if (reading == g_relay.reading.end()) return;
        auto read = g_relay.reads.find(reading->second);
        if (read != g_relay.reads.end()) read->second.delivered.insert(event.id);
    });
}

void take_verdict(StoreCompletion &c) {
    if (c.from_elsewhere) {
        if (!event_withheld(*c.event)) deliver_stored_event(*c.event);
        return;
    }
    g_relay.last_verdict = c.ticket;
    if (c.batch_events > 0) g_metrics.commit_batch_events.observe(static_cast<double>(c.batch_events));
    auto found = g_relay.events.find(c.ticket);
    const StoreVerdict &v = c.verdict;
    if (v.accepted) log_success("Event stored successfully");
    if (found != g_relay.events.end()) {
        PendingEvent pending = found->second;
        g_relay.events.erase(found);
        if (v.accepted)
            g_metrics.events_accepted++;
        else
            count_refusal(v.cause);
        Connection &conn = *pending.conn;
        fill_slot(conn, pending.slot, {ok_reply(c.event->id, v.accepted, v.reason)});
        conn.store_work++; // track_in_flight takes one off with the event
        track_in_flight(conn, false);
        finish_store_work(&conn);
    }
    if (v.accepted && v.stored_new && c.event->kind == 3) trust_follow_list_stored(c.event->pubkey);
    // One admitted just before its author was banned is being deleted: nobody gets it live.
    if (v.accepted && v.stored_new && !event_withheld(*c.event)) {
        deliver_stored_event(*c.event);
    }
}

// A stored answer that a reader framed (prepare_answer_frames): as a whole when nothing is left
// out, which is one buffer queued for all of it; else the frames kept, copied into a new one.
void answer_prepared(PendingRead &read, PreparedAnswer &answer, size_t budget, std::vector<OutMessage> &texts) {
    const size_t prefix = event_prefix_size(read.sub_id);
    const bool filtering = !read.delivered.empty() || withholding_any();
    const size_t events = answer.ends.size();
    const size_t tail_begin = answer.bytes.size() - answer.tail;
    const size_t eose_size = answer.tail - frame_header_size(std::string_view(answer.bytes).substr(tail_begin));
    size_t used = 0, kept = 0;
    bool skipped = false, cut = false;
    std::string copy; // once one is left out: the frames kept
    for (size_t i = 0; i < events; i++) {
        const AnswerPart part = answer_part(answer, i, prefix);
        if (filtering && ((!part.id.empty() && read.delivered.contains(std::string(part.id))) ||
                          event_withheld(part.id, part.pubkey))) {
            if (!skipped) copy.assign(answer.bytes, 0, part.begin);
            skipped = true;
            continue;
        }
        if (used + part.message.size() > budget) {
            log_warning("Answer cut short: too many bytes for one REQ");
            cut = true;
            break;
        }
        used += part.message.size();
        kept++;
        if (skipped) copy.append(answer.bytes, part.begin, part.end - part.begin);
    }
    if (kept > 0) log_success("Found event for subscription");
    if (skipped) {
        copy.append(answer.bytes, tail_begin, answer.tail);
        texts.emplace_back(std::move(copy), used + eose_size);
        return;
    }
    // The frames kept are the first ones: what is cut off goes, the EOSE moves up to them.
    if (cut) {
        const size_t kept_end = kept == 0 ? kFramePad : answer.ends[kept - 1];
        answer.bytes.erase(kept_end, tail_begin - kept_end);
    }
    texts.emplace_back(std::move(answer.bytes), used + eose_size);
}

// Builds the answer of a connection's oldest read, whose result has come.
void answer_read(PendingRead &read) {
    Connection &conn = *read.conn;
    StoreCompletion &c = read.result;
    std::vector<OutMessage> texts;
    if (c.truncated) log_warning(("Answer cut short: query over its time budget (" + c.shape + ")").c_str());
    if (read.count) {
        if (c.truncated) {
            texts.push_back(closed_reply(read.sub_id, "error: count took too long"));
        } else if (c.failed) {
            log_error("Failed to count events");
            texts.push_back(closed_reply(read.sub_id, "error: could not count events"));
        } else {
            texts.push_back(count_reply(read.sub_id, c.count, c.hll));
        }
    } else {
        SubKey key{&conn, read.sub_id};
        if (auto reading = g_relay.reading.find(key); reading != g_relay.reading.end() && reading->second == c.ticket)
            g_relay.reading.erase(reading);
        if (c.failed) {
            log_error("Failed to query events");
            if (!conn.closed) live_unsubscribe(conn, read.sub_id);
            texts.push_back(closed_reply(read.sub_id, "error: could not query events"));
        } else {
            g_metrics.query_seconds.observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - read.started).count());
            // The answer draws on what is left of the connection's budget of unsent bytes, so that
            // several large answers at once end early (NIP-01 allows fewer events than asked for)
            // instead of cutting off a client that reads them.
            const size_t cap = answer_byte_cap();
            size_t budget = unsent_bytes(conn) < cap ? cap - unsent_bytes(conn) : 0;
            if (c.prepared) {
                answer_prepared(read, *c.prepared, budget, texts);
            } else {
                size_t used = 0;
                int sent = 0;
                std::string scratch;
                for (const EventPtr &event : c.events) {
                    if (read.delivered.contains(event->id) || event_withheld(*event)) continue;
                    std::string message = event_reply(read.sub_id, event_text(*event, scratch));
                    if (used + message.size() > budget) {
                        log_warning("Answer cut short: too many bytes for one REQ");
                        break;
                    }
                    used += message.size();
                    texts.push_back(std::move(message));
                    sent++;
                }
                if (sent > 0) log_success("Found event for subscription");
                texts.push_back(eose_reply(read.sub_id));
            }
        }
    }
    fill_slot(conn, read.slot, std::move(texts));
}

// Answers are built in the order of their REQs, not in the order the readers finish them: each
// draws on what the answers before it left of the connection's budget.
void take_read(StoreCompletion &c) {
    if (c.kind == StoreCompletion::Kind::Keys) {
        if (Connection *conn = negentropy_take(c)) finish_store_work(conn);
        return;
    }
    auto found = g_relay.reads.find(c.ticket);
    if (found == g_relay.reads.end()) return;
    // Out of the readers now, though its answer may still wait for the connection's earlier ones.
    read_ended(found->second.share);
    found->second.ready = true;
    found->second.result = std::move(c);
    Connection *conn = found->second.conn;
    while (!conn->read_tickets.empty()) {
        auto front = g_relay.reads.find(conn->read_tickets.front());
        if (front == g_relay.reads.end() || !front->second.ready) break;
        conn->read_tickets.pop_front();
        release_waiting(*conn, front->second.bytes);
        update_read_pause(*conn);
        answer_read(front->second);
        g_relay.reads.erase(front);
        if (conn->store_work == 1 && conn->closed) {
            finish_store_work(conn); // frees conn
            return;
        }
        finish_store_work(conn);
    }
}

void run_parked() {
    if (g_relay.deferring.empty()) return;
    std::vector<Connection *> ready;
    for (Connection *conn : g_relay.deferring) ready.push_back(conn);
    for (Connection *conn : ready) {
        while (!conn->deferred.empty() && conn->deferred.front().wait_ticket <= g_relay.last_verdict) {
            DeferredMessage message = std::move(conn->deferred.front());
            conn->deferred.pop_front();
            release_waiting(*conn, message.bytes);
            run_deferred(*conn, message);
            update_read_pause(*conn);
        }
        if (conn->deferred.empty()) g_relay.deferring.erase(conn);
    }
}

} // namespace

void relay_attach_store(EventStore *store) {
    // Tickets are the store's: another store counts from the start again.
    if (store != g_relay.store) g_relay.last_verdict = 0;
    g_relay.store = store;
}


std::unique_ptr<PreparedEvent> prepare_event(const cJSON *message, bool holds_nul) {
    const cJSON *type = cJSON_IsArray(message) ? cJSON_GetArrayItem(message, 0) : nullptr;
    if (!cJSON_IsString(type) || (std::strcmp(type->valuestring, "EVENT") != 0 && std::strcmp(type->valuestring, "AUTH") != 0))
        return nullptr;
    const cJSON *event = cJSON_GetArrayItem(message, 1);
    if (!cJSON_IsObject(event)) return nullptr;
    auto prepared = std::make_unique<PreparedEvent>();
    prepared->source = event;
    prepared->holds_nul = holds_nul;
    auto record = std::make_shared<EventRecord>();
    prepared->result = make_event_record(event, *record);
    if (prepared->result.status == RecordStatus::Ok) {
        record->received_at = static_cast<int64_t>(std::time(nullptr));
        prepared->record = std::move(record);
    }
    return prepared;
}

void handle_client_message(const cJSON *message, per_session_data *pss, PreparedEvent *prepared) {
    if (!pss || !pss->conn) return;
    const cJSON *type = cJSON_IsArray(message) ? cJSON_GetArrayItem(message, 0) : nullptr;
    if (!cJSON_IsString(type)) {
        count_message("malformed");
        return;
    }
    const char *known[] = {"EVENT", "REQ", "CLOSE", "COUNT", "AUTH", "NEG-OPEN", "NEG-MSG", "NEG-CLOSE"};
    const char *counted = "unknown";
    for (const char *k : known)
        if (std::strcmp(type->valuestring, k) == 0) counted = k;
    count_message(counted);
    Connection &conn = *pss->conn;
    if (std::strcmp(type->valuestring, "EVENT") == 0 || std::strcmp(type->valuestring, "AUTH") == 0) {
        std::unique_ptr<PreparedEvent> own;
        if (!prepared || prepared->source != cJSON_GetArrayItem(message, 1)) {
            own = prepare_event(message);
            prepared = own.get();
        }
        if (!prepared) return;
        if (type->valuestring[0] == 'A')
            dispatch_auth(conn, *prepared);
        else
            dispatch_event(conn, *prepared);
    } else if (std::strcmp(type->valuestring, "REQ") == 0) {
        dispatch_read(message, pss, false);
    } else if (std::strcmp(type->valuestring, "CLOSE") == 0) {
        dispatch_close(message, conn);
    } else if (std::strcmp(type->valuestring, "COUNT") == 0) {
        dispatch_read(message, pss, true);
    } else if (std::strncmp(type->valuestring, "NEG-", 4) == 0 && std::strcmp(counted, "unknown") != 0) {
        dispatch_negentropy(message, conn);
    }
    publish_subscription_bytes();
}

void relay_collect() {
    if (!g_relay.store) return;
    std::vector<StoreCompletion> completions = router_take(*g_relay.store);
    for (StoreCompletion &c : completions) {
        if (c.kind == StoreCompletion::Kind::Verdict)
            take_verdict(c);
        else
            take_read(c);
    }
    run_parked();
    publish_subscription_bytes();
}

void relay_apply_store_pressure() {
    if (!g_relay.store) return;
    size_t depth = g_relay.store->writes_pending();
    bool pressure = g_relay.store_pressure ? depth > g_budget.max_store_queue / 2 : depth >= g_budget.max_store_queue;
    if (pressure) {
        for (Connection *conn : g_relay.publishing)
            if (g_relay.store_paused.insert(conn).second) set_paused(*conn, kPauseStore, true);
    } else if (g_relay.store_pressure) {
        for (Connection *conn : g_relay.store_paused) set_paused(*conn, kPauseStore, false);
        g_relay.store_paused.clear();
    }
    g_relay.store_pressure = pressure;
}

size_t relay_subscription_bytes() {
    return live_bytes_total() + g_relay.waiting_bytes + total_elsewhere(Total::SubscriptionBytes);
}

bool relay_waiting_on_store() {
    return !g_relay.events.empty() || !g_relay.reads.empty() || negentropy_reads_pending();
}

void relay_connection_closed(Connection *conn) {
    if (!conn) return;
    forget_live_connection(*conn);
    negentropy_connection_closed(*conn);
    for (const DeferredMessage &m : conn->deferred) {
        g_relay.reading.erase(SubKey{conn, m.sub_id});
        release_waiting(*conn, m.bytes);
    }
    std::erase_if(g_relay.reading, [conn](const auto &entry) { return entry.first.conn == conn; });
    conn->deferred.clear();
    g_relay.deferring.erase(conn);
    g_relay.publishing.erase(conn);
    g_relay.store_paused.erase(conn);
    conn->closed = true;
    conn->wsi = nullptr;
    conn->outbox.clear();
    conn->held.clear();
    conn->outbox_bytes = conn->held_bytes = 0;
    if (conn->store_work == 0) delete conn;
    publish_subscription_bytes();
}
