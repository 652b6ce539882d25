// What a request's headers say, read while the library still holds them: one header, the client's
// address (behind a trusted proxy, the one it forwarded) and the Host. Below both the plain HTTP
// answers and the pages, which read the same headers.
#pragma once
#include <string>

#include <libwebsockets.h>

/** The value of header token of the request on wsi; empty when absent or unreadable. The service
 *  thread that serves wsi. */
std::string header_value(struct lws *wsi, enum lws_token_indexes token);

/** The client's address for a request whose headers the library still holds: the socket's peer,
 *  or behind a trusted proxy ([network] trusted_proxies) the address it forwarded. The service
 *  thread that serves wsi. */
std::string request_client_address(struct lws *wsi);

/** The Host header of a request whose headers the library still holds; empty when absent. The
 *  service thread that serves wsi. */
std::string request_host(struct lws *wsi);
