// Plain HTTP on the WebSocket port: the relay information document (NIP-11) and a short page.
#pragma once
#include <cstddef>

struct lws;

/** Answers one HTTP request for path (the URI the library hands over). Returns 0 to keep the
 *  connection, -1 to close it. The service thread (inside the library's callback). */
int serve_http(struct lws *wsi, const char *path);

#include <string>

/** The client's address for a request whose headers the library still holds: the socket's peer,
 *  or behind a trusted proxy ([network] trusted_proxies) the address it forwarded. */
std::string request_client_address(struct lws *wsi);

/** The Host header of a request whose headers the library still holds; empty when absent. */
std::string request_host(struct lws *wsi);
