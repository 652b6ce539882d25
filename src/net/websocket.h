// The relay's network side: the libwebsockets context, its service loop and the protocol callback.
#pragma once
#include <cstddef>

#include <libwebsockets.h>

extern struct lws_context *ws_context;
// Listening port; main sets it from the command line before the relay starts.
extern int g_relay_port;

/** Creates the context, serves until the run flag drops or a service pass fails, then tears it down.
 *  Returns 0 after an orderly shutdown, -1 when the context cannot be created. */
int start_websocket_relay();

/** The protocol callback. Returns 0, or -1 to close a connection that was cut off. */
int nostr_relay_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in, size_t len);
