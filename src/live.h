// Live subscriptions: events accepted after a subscription's EOSE are sent to it.
#pragma once
#include <cJSON.h>

struct Connection;

/** Sends a newly accepted event to every live subscription it matches, once each. */
void deliver_live_event(const cJSON *event);
/** Ends every subscription of a connection that closed. */
void forget_live_connection(Connection &conn);
