/*
 * Answers plain HTTP on a libwebsockets connection. An OPTIONS, GET or HEAD request is answered
 * whole within serve_http, which tries its routes in order and ends at a built-in page. A POST
 * takes several callbacks: serve_http checks it and stores an entry for the connection, http_body
 * adds to that entry, and http_body_complete takes it out and sends the management answer. The
 * entries are thread-local, so the callbacks of one connection must run on one service thread, and
 * http_request_gone must run when a connection closes early.
 */
#include "net/http.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <ctime>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <libwebsockets.h>

#include "relay/settings.h"
#include "base/address.h"
#include "net/html_text.h"
#include "net/management.h"
#include "net/request_headers.h"
#include "net/web_page.h"
#include "relay/messages.h"
#include "relay/metrics.h"
#include "relay/relay_info.h"

namespace {


// The library writes the name as given, so callers include the colon. p moves past what was
// written. False means the header did not fit before end.
bool add_header(struct lws *wsi, const char *name, std::string_view value, unsigned char **p, unsigned char *end) {
    return lws_add_http_header_by_name(wsi, reinterpret_cast<const unsigned char *>(name),
                                       reinterpret_cast<const unsigned char *>(value.data()),
                                       static_cast<int>(value.size()), p, end) == 0;
}

// Writes a whole response; NIP-11 asks for the CORS headers on every answer so that web clients
// can read the document.
// A HEAD request gets the headers a GET would, and no body.
int respond(struct lws *wsi, unsigned int status, const char *content_type, const std::string &body, bool head = false,
            const std::vector<std::pair<std::string, std::string>> &extra = {}) {
    // The library may write its own data into the LWS_PRE bytes before the pointer it is given.
    // The 2048 bytes after them must hold all the headers together; when they do not, the chain
    // below fails and the connection is closed.
    std::vector<unsigned char> buffer(LWS_PRE + 2048);
    unsigned char *start = buffer.data() + LWS_PRE;
    unsigned char *p = start;
    unsigned char *end = buffer.data() + buffer.size() - 1;
    // The library's calls return nonzero on failure while add_header returns true on success,
    // hence the mixed negations. The order matters: status first, the finalizing call last. The
    // content length is that of the body even for HEAD, where no body follows.
    if (lws_add_http_header_status(wsi, status, &p, end) ||
        !add_header(wsi, "access-control-allow-origin:", "*", &p, end) ||
        !add_header(wsi, "access-control-allow-headers:", "*", &p, end) ||
        !add_header(wsi, "access-control-allow-methods:", "GET, HEAD, OPTIONS, POST", &p, end) ||
        (content_type && !add_header(wsi, "content-type:", content_type, &p, end)) ||
        std::any_of(extra.begin(), extra.end(), [&](const auto &h) { return !add_header(wsi, h.first.c_str(), h.second, &p, end); }) ||
        lws_add_http_header_content_length(wsi, body.size(), &p, end) || lws_finalize_http_header(wsi, &p, end))
        return -1;
    if (lws_write(wsi, start, static_cast<size_t>(p - start), LWS_WRITE_HTTP_HEADERS) < 0) return -1;
    if (!body.empty() && !head) {
        std::vector<unsigned char> out(LWS_PRE + body.size());
        std::memcpy(out.data() + LWS_PRE, body.data(), body.size());
        if (lws_write(wsi, out.data() + LWS_PRE, body.size(), LWS_WRITE_HTTP_FINAL) < 0) return -1;
    }
    // Nonzero from the library means that the connection cannot serve another request, which
    // becomes the -1 that closes it.
    return lws_http_transaction_completed(wsi) ? -1 : 0;
}


// type must be given in lower case, because only range is lowered. "Application/Nostr+JSON+RPC;
// charset=utf-8" is cut at the semicolon, trimmed, and then matches "application/nostr+json+rpc".
bool same_media_type(std::string_view range, std::string_view type) {
    range = range.substr(0, range.find(';'));
    while (!range.empty() && (range.front() == ' ' || range.front() == '\t')) range.remove_prefix(1);
    while (!range.empty() && (range.back() == ' ' || range.back() == '\t')) range.remove_suffix(1);
    // The sizes are compared first, since std::equal reads as many characters of type as range
    // has.
    return range.size() == type.size() && std::equal(range.begin(), range.end(), type.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

// A POST to the management API while its body arrives; each service thread keeps its own.
constexpr size_t kMaxManagementBody = 65536;
struct PostRequest {
    std::string authorization;
    std::string body;
};
// Keyed by the connection's address, which can be reused after a close. An entry left behind would
// then be taken for that of a later connection.
thread_local std::unordered_map<const struct lws *, PostRequest> g_posts;

// Whether an Accept header asks for the relay information document: a list of media ranges,
// each possibly with parameters, compared without regard to case (RFC 9110).
bool accepts_nostr_json(std::string_view accept) {
    while (!accept.empty()) {
        size_t comma = accept.find(',');
        std::string_view range = accept.substr(0, comma);
        // Without the test for npos, npos + 1 would wrap to 0 and the last range would be read
        // again forever.
        accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
        range = range.substr(0, range.find(';'));
        while (!range.empty() && (range.front() == ' ' || range.front() == '\t')) range.remove_prefix(1);
        while (!range.empty() && (range.back() == ' ' || range.back() == '\t')) range.remove_suffix(1);
        constexpr std::string_view kType = "application/nostr+json";
        if (range.size() == kType.size() &&
            std::equal(range.begin(), range.end(), kType.begin(), [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
            return true;
    }
    return false;
}


} // namespace

int serve_http(struct lws *wsi, const char *path) {
    // A string_view must not be built from a null pointer, so a null path becomes empty and counts
    // as the root.
    std::string_view uri = path ? path : "";
    bool is_root = uri.empty() || uri == "/";
    if (lws_hdr_total_length(wsi, WSI_TOKEN_OPTIONS_URI) > 0) return respond(wsi, 204, nullptr, "");
    if (lws_hdr_total_length(wsi, WSI_TOKEN_POST_URI) > 0) {
        // The management API, on the relay's own address (a proxy in front may rewrite the path).
        if (g_admin_pubkeys.empty()) return respond(wsi, 404, "text/plain", "Not found\n"), -1;
        // The comma operator sends the answer and then yields -1 whatever respond returned, so the
        // connection closes instead of taking in the body of a refused request.
        if (!same_media_type(header_value(wsi, WSI_TOKEN_HTTP_CONTENT_TYPE), "application/nostr+json+rpc"))
            return respond(wsi, 415, "text/plain", "Unsupported media type: application/nostr+json+rpc expected\n"), -1;
        // No answer is sent yet. The signature header is copied now because it is checked only
        // with the whole body, in http_body_complete.
        g_posts[wsi] = {header_value(wsi, WSI_TOKEN_HTTP_AUTHORIZATION), {}};
        return 0;
    }
    const bool head = lws_hdr_total_length(wsi, WSI_TOKEN_HEAD_URI) > 0;
    if (!head && lws_hdr_total_length(wsi, WSI_TOKEN_GET_URI) <= 0)
        return respond(wsi, 405, "text/plain", "Method not allowed\n");
    if (uri == "/metrics") {
        if (!g_metrics_settings.enabled) return respond(wsi, 404, "text/plain", "Not found\n", head);
        if (!metrics_allowed(request_client_address(wsi))) return respond(wsi, 403, "text/plain", "Forbidden\n", head);
        return respond(wsi, 200, "text/plain; version=0.0.4", metrics_text(relay_subscription_bytes()), head);
    }
    // The root serves two things: the information document when the Accept header names its type,
    // otherwise a page for people.
    if (is_root && accepts_nostr_json(header_value(wsi, WSI_TOKEN_HTTP_ACCEPT)))
        return respond(wsi, 200, "application/nostr+json", relay_information_document(), head);
    // An empty optional means the web pages have nothing for this path, and the 404 or the
    // built-in page below applies.
    if (std::optional<WebAnswer> web = web_answer(wsi, uri))
        return respond(wsi, web->status, web->content_type.c_str(), web->body, head, web->headers);
    if (!is_root) return respond(wsi, 404, "text/plain", "Not found\n", head);
    std::string name = html_escape(relay_info_in_force().name);
    std::string page = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + name +
                       "</title></head>\n<body><h1>" + name +
                       "</h1>\n<p>This is a Nostr relay. Connect to it with a Nostr client at this address, "
                       "using ws:// (or wss:// behind TLS).</p>\n";
    if (const std::vector<std::string> retention = retention_lines(); !retention.empty()) {
        page += "<h2>Retention</h2>\n<ul>\n";
        for (const std::string &line : retention) page += "<li>" + html_escape(line) + "</li>\n";
        page += "</ul>\n";
    }
    page += "</body></html>\n";
    return respond(wsi, 200, "text/html; charset=utf-8", page, head);
}

int http_body(struct lws *wsi, const char *data, size_t length) {
    auto found = g_posts.find(wsi);
    // Without an entry, no POST was accepted on this connection or it has been refused since.
    if (found == g_posts.end()) return -1;
    // Checked before appending, so the stored body never exceeds the limit: 65000 bytes held plus
    // 536 pass, plus 537 are refused.
    if (found->second.body.size() + length > kMaxManagementBody) {
        g_posts.erase(found);
        respond(wsi, 413, "text/plain", "Request too large\n");
        return -1;
    }
    found->second.body.append(data, length);
    return 0;
}

int http_body_complete(struct lws *wsi, bool &blocked_addresses_changed) {
    auto found = g_posts.find(wsi);
    if (found == g_posts.end()) return -1;
    // Moved out and erased before answering, so no entry remains whichever way the answer goes.
    // The iterator is invalid after the erase.
    PostRequest request = std::move(found->second);
    g_posts.erase(found);
    ManagementAnswer answer = management_answer(request.authorization, request.body, static_cast<int64_t>(std::time(nullptr)));
    blocked_addresses_changed = answer.blocked_addresses_changed;
    // A 404 from the API has an empty body, so the text is supplied here.
    if (answer.status == 404) return respond(wsi, 404, "text/plain", "Not found\n");
    return respond(wsi, answer.status, "application/json", answer.body);
}

void http_request_gone(struct lws *wsi) { g_posts.erase(wsi); }
