// What a browser gets from the relay: its page at /, the console at /admin, their assets, and the
// live figures the page draws (/api/stats). NIP-11 and the WebSocket upgrade are answered before.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct lws;

struct WebAnswer {
    unsigned status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers; // name with its colon, value
};

/** The answer for a GET or HEAD of uri when it is the page's (/, /admin, /web/..., /api/stats)
 *  and [web] enabled; nullopt otherwise. /api/stats is 403 to an address [web] stats_allow (or
 *  [metrics] allow) does not let read it. Pages carry a Content-Security-Policy that lets them
 *  load only the relay's own assets and talk only to the relay. The service thread (the request's
 *  headers are read from wsi). */
std::optional<WebAnswer> web_answer(struct lws *wsi, std::string_view uri);

/** The Content-Security-Policy of the page and the console. Any thread. */
std::string web_content_security_policy();
