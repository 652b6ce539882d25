// Plain HTTP on the WebSocket port: the relay information document (NIP-11) and a short page.
#pragma once
#include <cstddef>
#include <string>

struct lws;

/** Answers one HTTP request for path (the URI the library hands over), or for a POST to the
 *  management API keeps its headers and waits for its body. Returns 0 to keep the connection, -1
 *  to close it. The service thread (inside the library's callback). */
int serve_http(struct lws *wsi, const char *path);

/** A piece of a POST's body; past 64 KiB the request is answered 413 and closed. Returns as
 *  serve_http. The service thread. */
int http_body(struct lws *wsi, const char *data, size_t length);
/** The POST's body is complete: it is answered. Returns as serve_http; blocked_addresses_changed
 *  is set when the answer changed the blocked addresses (ManagementAnswer), for the caller to close
 *  the connections from them. The service thread. */
int http_body_complete(struct lws *wsi, bool &blocked_addresses_changed);
/** Forgets what a POST on wsi kept (the connection closed). The service thread. */
void http_request_gone(struct lws *wsi);
