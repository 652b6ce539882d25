/*
 * Builds in memory what a browser gets from the relay. web_answer chooses by URI between the
 * relay's page, the console, the live figures and a built-in asset, and returns nullopt for the
 * rest. Both pages are strings put together anew for each request from the settings in force, with
 * configured texts passed through html_escape, and page_answer adds their headers. Their behaviour
 * and looks come from the assets alone, since the Content-Security-Policy refuses inline scripts
 * and styles.
 */
#include "net/web_page.h"

#include <cJSON.h>
#include <cstdio>
#include <ctime>
#include <map>

#include <libwebsockets.h>

#include "base/handles.h"
#include "net/html_text.h"
#include "net/request_headers.h"
#include "net/web_assets.h"
#include "relay/relay_info.h"
#include "relay/settings.h"
#include "relay/web_stats.h"

namespace {


// A number that the information document lists but this table lacks still gets its row on the
// page, with an empty description.
const std::map<int, const char *> &nip_lines() {
    static const std::map<int, const char *> lines = {
        {1, "The basic protocol: events, subscriptions and filters"},
        {9, "Deletion requests: authors may ask for their events to be removed"},
        {11, "This information document, for clients and for this page"},
        {13, "Proof of work on event ids"},
        {17, "Private direct messages"},
        {29, "Relay-based groups"},
        {40, "Expiration: events that carry an expiry are dropped after it"},
        {42, "Authentication of clients to the relay (AUTH)"},
        {43, "Relay membership: joining with invite codes, and the member list"},
        {45, "Counting events (COUNT) without fetching them"},
        {50, "Search: full-text queries in filters"},
        {59, "Gift wraps, kept for their recipient only"},
        {62, "Requests to vanish: an author's events removed from the relay"},
        {65, "Relay list metadata"},
        {70, "Protected events: only their author may publish them here"},
        {77, "Negentropy: efficient set reconciliation for syncing"},
        {86, "The relay management API, which the console drives"},
    };
    return lines;
}

// The address to paste into a client: the configured public URL, else this request's host.
std::string client_address(struct lws *wsi) {
    const std::string &configured = network_settings().public_url;
    if (!configured.empty()) return configured;
    const std::string host = request_host(wsi);
    return "ws://" + (host.empty() ? std::string("127.0.0.1:") + std::to_string(network_settings().port) : host);
}

// The URL signed management calls are checked against, as http(s).
std::string management_url() {
    std::string url = network_settings().public_url;
    if (url.starts_with("wss://")) url = "https://" + url.substr(6);
    else if (url.starts_with("ws://")) url = "http://" + url.substr(5);
    return url;
}

// Leaves body and html open, for the caller to close. The title is escaped here, so callers pass
// it raw. The empty data: icon keeps browsers from requesting /favicon.ico.
std::string head(const std::string &title) {
    return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>" + html_escape(title) + "</title><link rel=\"stylesheet\" href=\"/web/relay.css\"><link rel=\"icon\" href=\"data:,\"></head>\n<body>\n";
}

// The set iterates in ascending order, so {1059, 4} gives "4, 1059". Digits and commas need no
// escaping.
std::string kinds_text(const std::set<int64_t> &kinds) {
    std::string out;
    for (int64_t k : kinds) out += (out.empty() ? "" : ", ") + std::to_string(k);
    return out;
}

// Null means that relay_page shows no row for the key, so a new limit stays off the page until it
// is named here. The labels go into the page unescaped and must be valid HTML text.
const char *limitation_label(std::string_view key) {
    static const std::map<std::string_view, const char *> labels = {
        {"max_message_length", "Largest message (bytes)"}, {"max_subscriptions", "Subscriptions per connection"},
        {"max_filters", "Filters per subscription"}, {"max_limit", "Largest limit of a filter"},
        {"default_limit", "Limit when a filter names none"}, {"max_subid_length", "Longest subscription id"},
        {"max_event_tags", "Tags per event"}, {"max_content_length", "Longest content"},
        {"created_at_lower_limit", "Oldest created_at accepted (seconds ago)"},
        {"created_at_upper_limit", "Newest created_at accepted (seconds ahead)"}, {"min_pow_difficulty", "Proof of work needed"},
    };
    auto found = labels.find(key);
    return found == labels.end() ? nullptr : found->second;
}

// Limits, NIPs and software are read back from the information document, so the page and NIP-11
// clients are told the same. If it does not parse, doc is null and those parts stay empty, but the
// page is still made.
std::string relay_page(struct lws *wsi) {
    JsonPtr doc(cJSON_Parse(relay_information_document().c_str()));
    const RelayInfo info = relay_info_in_force();
    std::string page = head(info.name);
    page += "<header>";
    if (!info.icon.empty()) page += "<img src=\"" + html_escape(info.icon) + "\" alt=\"\">";
    page += "<div><h1>" + html_escape(info.name) + "</h1><p class=\"muted\">" + html_escape(info.description) + "</p></div></header>\n";

    page += "<h2>Connect</h2>\n<p>This is a Nostr relay. Add this address to your Nostr client:</p>\n"
            "<div class=\"address\"><code id=\"address\">" + html_escape(client_address(wsi)) +
            "</code><button id=\"copy-address\" type=\"button\">Copy</button></div>\n";
    page += "<h2>Live figures</h2>\n<div id=\"live\" class=\"muted\">Loading…</div>\n";

    // Policies in force: who may write and read, and what the relay keeps to itself.
    const WritePolicy &policy = g_policy;
    page += "<h2>Policies</h2>\n<table>\n";
    // The order matters: a membership mode is named even when pubkey_allow has entries, and that
    // list decides the text only when access is neither of the two.
    const char *access = policy.access == Access::Members       ? "Members only: reading and writing need membership"
                         : policy.access == Access::MembersWrite ? "Anyone may read; only members may publish"
                         : !policy.pubkey_allow.empty()         ? "Closed: only listed pubkeys may publish"
                                                                : "Open: anyone may publish";
    page += "<tr><th>Access</th><td>" + std::string(access) + "</td></tr>\n";
    // Borrowed from doc, like every cJSON pointer below, so doc must outlive them. cJSON's lookups
    // and type tests accept null, so without this object auth reads as false.
    const cJSON *limitation = doc ? cJSON_GetObjectItem(doc.get(), "limitation") : nullptr;
    const bool auth = cJSON_IsTrue(cJSON_GetObjectItem(limitation, "auth_required"));
    page += "<tr><th>Authentication (AUTH)</th><td>" + std::string(auth ? "Required" : "Not required; asked for where needed") +
            "</td></tr>\n";
    if (!policy.private_kinds.empty())
        page += "<tr><th>Private kinds</th><td>" + kinds_text(policy.private_kinds) +
                ": served only after AUTH, to their author or a pubkey in their p tags</td></tr>\n";
    if (!policy.kind_allow.empty()) page += "<tr><th>Kinds accepted</th><td>" + kinds_text(policy.kind_allow) + "</td></tr>\n";
    if (!policy.kind_block.empty()) page += "<tr><th>Kinds refused</th><td>" + kinds_text(policy.kind_block) + "</td></tr>\n";
    // The rules in the words the relay's own page has always used for them (relay_info.h).
    for (const std::string &rule : retention_lines())
        page += "<tr><th>Retention</th><td>" + html_escape(rule) + "</td></tr>\n";
    // Rows follow the document's order, not the label table's. The cast drops the decimals that a
    // double would print: 65536 rather than 65536.000000.
    for (const cJSON *item = limitation ? limitation->child : nullptr; item; item = item->next)
        if (const char *label = item->string ? limitation_label(item->string) : nullptr; label && cJSON_IsNumber(item))
            page += "<tr><th>" + std::string(label) + "</th><td>" + std::to_string(static_cast<long long>(item->valuedouble)) + "</td></tr>\n";
    page += "</table>\n";

    page += "<h2>Supported NIPs</h2>\n<table>\n";
    if (const cJSON *nips = doc ? cJSON_GetObjectItem(doc.get(), "supported_nips") : nullptr; cJSON_IsArray(nips)) {
        for (const cJSON *n = nips->child; n; n = n->next) {
            if (!cJSON_IsNumber(n)) continue;
            auto line = nip_lines().find(n->valueint);
            char number[8];
            // Pads to two digits, as NIPs are written: 1 gives 01 and 42 stays 42. The size bound
            // cuts a longer number to seven characters instead of overrunning the buffer.
            std::snprintf(number, sizeof number, "%02d", n->valueint);
            page += "<tr><th>NIP-" + std::string(number) + "</th><td>" + (line == nip_lines().end() ? "" : line->second) + "</td></tr>\n";
        }
    }
    page += "</table>\n";

    if (!info.contact.empty() || !info.terms_of_service.empty()) {
        page += "<h2>Operator</h2>\n<p>";
        if (!info.contact.empty()) page += "Contact: " + html_escape(info.contact) + ". ";
        if (!info.terms_of_service.empty())
            page += "Terms of service: <a href=\"" + html_escape(info.terms_of_service) + "\">" + html_escape(info.terms_of_service) + "</a>";
        page += "</p>\n";
    }
    // A missing or non-string member yields null, which must not reach a string's constructor; it
    // becomes empty text instead.
    auto text_of = [&](const char *key) {
        const char *value = doc ? cJSON_GetStringValue(cJSON_GetObjectItem(doc.get(), key)) : nullptr;
        return html_escape(value ? value : "");
    };
    page += "<p class=\"muted\">" + text_of("software") + " " + text_of("version");
    // Without admins only the link is left out: /admin is still served, and says that the
    // management API is off.
    if (!g_admin_pubkeys.empty()) page += " · <a href=\"/admin\">Console</a>";
    // The script comes last so that the elements above it exist when it runs.
    page += "</p>\n<script src=\"/web/relay.js\"></script>\n</body></html>\n";
    return page;
}

// Takes no wsi because nothing in it depends on who asks; management.cpp authorizes the calls
// themselves.
std::string console_page() {
    const RelayInfo info = relay_info_in_force();
    std::string page = head(info.name + ": console");
    page += "<header><div><h1>" + html_escape(info.name) + ": console</h1>"
            "<p class=\"muted\">Each call is signed by your browser's Nostr signer (NIP-07); this page never asks for "
            "or keeps a secret key. The relay obeys only the pubkeys in its <code>[admin] pubkeys</code>.</p></div></header>\n";
    if (g_admin_pubkeys.empty())
        page += "<p class=\"error\">The management API is off: list the operators' pubkeys in <code>[admin] pubkeys</code>.</p>\n";
    // The script gets the URL through data-url because the policy allows no inline script to set
    // it. It is empty when no public URL is configured.
    page += "<p id=\"signer\" class=\"muted\"></p>\n<div id=\"console\" data-url=\"" + html_escape(management_url()) + "\">\n"
            "<h2>Answer</h2>\n<pre id=\"answer\" class=\"answer mono\" aria-live=\"polite\"></pre>\n<div id=\"methods\"></div>\n</div>\n"
            "<p class=\"muted\"><a href=\"/\">The relay's page</a></p>\n<script src=\"/web/console.js\"></script>\n</body></html>\n";
    return page;
}

// Every HTML page must go through here to carry the policy. With no-store a browser asks again
// each time, so a reload of the settings shows at the next visit.
WebAnswer page_answer(std::string body) {
    WebAnswer answer{200, "text/html; charset=utf-8", std::move(body), {}};
    answer.headers = {{"content-security-policy:", web_content_security_policy()},
                      {"x-content-type-options:", "nosniff"},
                      {"referrer-policy:", "no-referrer"},
                      {"cache-control:", "no-store"}};
    return answer;
}

} // namespace

// A kind of resource not named here falls to default-src and is blocked, so a page that needs
// fonts, say, needs a directive for them. The last three directives have no such fallback and must
// be spelled out.
std::string web_content_security_policy() {
    // The icon is the operator's URL, which may be elsewhere: images alone may come from https.
    return "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: https:; connect-src 'self'; "
           "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

std::optional<WebAnswer> web_answer(struct lws *wsi, std::string_view uri) {
    // Turns off the assets and the live figures along with the pages.
    if (!g_web_settings.enabled) return std::nullopt;
    // relay_page may read the Host header, so the library must still hold the request's headers at
    // this point.
    if (uri.empty() || uri == "/") return page_answer(relay_page(wsi));
    if (uri == "/admin" || uri == "/admin/") return page_answer(console_page());
    if (uri == "/api/stats") {
        // Judged by the client's address, not the socket's peer: behind a trusted proxy the
        // forwarded address decides.
        if (!web_stats_allowed(request_client_address(wsi)))
            return WebAnswer{403, "application/json", "{\"error\":\"the live figures are not served to this address\"}\n", {}};
        WebAnswer answer{200, "application/json", web_stats_json(static_cast<int64_t>(std::time(nullptr))), {}};
        answer.headers = {{"cache-control:", "no-store"}};
        return answer;
    }
    if (const WebAsset *asset = find_web_asset(uri)) {
        WebAnswer answer{200, std::string(asset->content_type), std::string(asset->body), {}};
        // A browser may reuse an asset for five minutes while pages are never stored, so for that
        // long after an upgrade a new page can run with an old script.
        answer.headers = {{"x-content-type-options:", "nosniff"}, {"cache-control:", "max-age=300"}};
        return answer;
    }
    return std::nullopt;
}
