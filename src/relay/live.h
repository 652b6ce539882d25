// Live subscriptions: events accepted after a subscription's EOSE are sent to it.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include <cJSON.h>

#include "relay/filter.h"

struct Connection;

/** Opens (or replaces) subscription id on conn with its parsed filters. */
void live_subscribe(Connection &conn, std::string_view id, std::vector<Filter> filters);
/** Ends subscription id on conn; false when it was not open. */
bool live_unsubscribe(Connection &conn, std::string_view id);
/** Whether id is open on conn, and how many subscriptions conn has open. */
bool live_is_open(const Connection &conn, std::string_view id);
size_t live_count(const Connection &conn);

/** Sends a newly accepted event to every live subscription it matches, once each. */
void deliver_live_event(const cJSON *event);
/** Ends every subscription of a connection that closed. */
void forget_live_connection(Connection &conn);

/** The event with the NIP-01 members only, as compact JSON text. */
std::string compact_event_text(const cJSON *event);
/** ["EVENT", <sub>, <event>] printed compactly around an event's compact text. */
std::string event_message(std::string_view sub_id, const std::string &event_text);
