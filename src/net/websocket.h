// The relay's network side: the service threads, each with its libwebsockets context and service
// loop, and the protocol callback.
#pragma once
#include <cstddef>

#include <libwebsockets.h>

#include <functional>

#include "relay/settings.h"

class EventStore;

/** Puts network in force (set_network_settings) and creates network.threads service threads
 *  (clamped to 1..kMaxServiceThreads; the caller's is the first), the first listening on the
 *  port, and serves on store (started) until the run flag
 *  drops, a service pass fails or the store fails; each thread answers what the store still
 *  owes its connections (for at most 10 s) and writes it out (for at most 3 s more, however
 *  slowly clients read); then tears the contexts down. Returns 0 after an orderly shutdown, -1
 *  when a context cannot be created, a thread cannot start or the store failed. The main thread. */
int start_websocket_relay(EventStore &store, NetworkSettings network, std::function<void()> reload);

// On SIGHUP the first service thread calls the `reload` it was given, which sets the records in
// force again (relay/settings.h, g_budget), while every other one waits between two passes.

/** Wakes every service loop out of its wait. Any thread; does nothing while no context exists. */
void wake_service_loop();

/** The store's wake function: notes that answers are ready and wakes the service thread that
 *  takes them (router_store_woken). Any thread; does nothing while no context exists. */
void wake_for_store();

/** Wakes every service loop out of its wait; async-signal-safe, for the stop-signal handler. Does
 *  nothing while no loop runs. */
void wake_service_loop_from_signal();

/** Closes the calling service thread's open connections whose client address is now blocked
 *  (moderation_lists.h); the others look at theirs at their next pass. A service thread. */
void close_blocked_connections();

/** The protocol callback. Returns 0, or -1 to close a connection that was cut off. */
int nostr_relay_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in, size_t len);
