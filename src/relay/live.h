// Live subscriptions: events accepted after a subscription opened are sent to it. The index
// (subscriptions.h) is each service thread's own, of its connections, as is everything here: a
// new event reaches every thread (completion_router.h), and each delivers it to its own.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/event.h"
#include "nostr/filter.h"

struct Connection;

/** Opens (or replaces) subscription id on conn with its parsed filters. */
void live_subscribe(Connection &conn, std::string_view id, std::vector<Filter> filters);
/** Ends subscription id on conn; false when it was not open. */
bool live_unsubscribe(Connection &conn, std::string_view id);
/** Whether id is open on conn, how many subscriptions conn has open, and how many filter values
 *  they hold together, leaving out the subscription `except` (when open). */
bool live_is_open(const Connection &conn, std::string_view id);
size_t live_count(const Connection &conn);
size_t live_values(const Connection &conn, std::string_view except);
/** The filter bytes (relay/budget.h) the open subscriptions hold: of every connection, of conn,
 *  and of conn's subscription id (0 when it is not open); live_bytes_total, of every connection. */
struct LiveBytes {
    size_t relay = 0;
    size_t connection = 0;
    size_t subscription = 0;
};
LiveBytes live_bytes(const Connection &conn, std::string_view id);
size_t live_bytes_total();

/** Sends a newly accepted event to every live subscription it matches, once each; seen is
 *  called for each before its message is queued. */
void deliver_live_event(const EventRecord &event,
                        const std::function<void(Connection &, const std::string &sub_id)> &seen = {});
/** Ends every subscription of a connection that closed. */
void forget_live_connection(Connection &conn);
