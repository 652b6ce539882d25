/*
 * Splits a URL into normalised parts and answers questions of sameness by comparing those parts as
 * plain strings. split_authority reads host and port from a URL and from a Host header alike, so
 * the two agree on case and leading zeros. The public comparisons parse their URLs first and give
 * false when one does not parse; they differ in the schemes they admit and the parts they look at.
 * No state is kept between calls.
 */
#include "nostr/relay_url.h"

#include <algorithm>

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Compares text, so the scheme must already be lowercase and the port free of leading zeros:
// "0443" would not count as 443.
bool is_default_port(std::string_view scheme, std::string_view port) {
    return ((scheme == "ws" || scheme == "http") && port == "80") ||
           ((scheme == "wss" || scheme == "https") && port == "443");
}

// "host", "host:port", "[v6]", "[v6]:port" into a lowercase host and a port without leading
// zeros ("" when absent or empty). A port is a number: ":0443" reaches the same socket as ":443".
bool split_authority(std::string_view authority, std::string &host, std::string &port) {
    std::string_view h = authority, p;
    if (authority.starts_with('[')) {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        h = authority.substr(0, close + 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            p = rest.substr(1);
        }
    } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        // The last colon divides host from port: "relay.example:" gives an empty port, which
        // passes the digit test below.
        h = authority.substr(0, colon);
        p = authority.substr(colon + 1);
    }
    if (h.empty() || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    if (std::any_of(h.begin(), h.end(), [](char c) {
            return static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f;
        }))
        return false;
    while (p.size() > 1 && p.front() == '0') p.remove_prefix(1);
    // Written only once every test has passed, so a false return leaves both outputs as they were.
    host = lower(h);
    port = std::string(p);
    return true;
}

} // namespace

std::optional<RelayUrl> parse_relay_url(std::string_view url) {
    const size_t sep = url.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    RelayUrl out;
    out.scheme = lower(url.substr(0, sep));
    if (out.scheme != "ws" && out.scheme != "wss" && out.scheme != "http" && out.scheme != "https") return std::nullopt;
    std::string_view rest = url.substr(sep + 3);
    rest = rest.substr(0, rest.find('#'));
    const size_t path_at = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, path_at);
    if (authority.find('@') != std::string_view::npos || !split_authority(authority, out.host, out.port))
        return std::nullopt;
    if (is_default_port(out.scheme, out.port)) out.port.clear();
    std::string_view path = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
    const size_t query_at = path.find('?');
    if (query_at != std::string_view::npos) {
        // Cut off before the slashes are trimmed, so that a slash ending the query stays:
        // "/a/?q=b/" becomes path "/a" and query "?q=b/".
        out.query = std::string(path.substr(query_at));
        path = path.substr(0, query_at);
    }
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    out.path = std::string(path);
    return out;
}

namespace {

bool same_parts(const RelayUrl &x, const RelayUrl &y) {
    return x.scheme == y.scheme && x.host == y.host && x.port == y.port && x.path == y.path && x.query == y.query;
}

std::optional<RelayUrl> parse_ws_url(std::string_view url) {
    std::optional<RelayUrl> parsed = parse_relay_url(url);
    if (parsed && parsed->scheme != "ws" && parsed->scheme != "wss") return std::nullopt;
    return parsed;
}

} // namespace

bool same_relay_url(std::string_view a, std::string_view b) {
    const std::optional<RelayUrl> x = parse_ws_url(a), y = parse_ws_url(b);
    return x && y && same_parts(*x, *y);
}

bool relay_url_names_host(std::string_view url, std::string_view host_header) {
    const std::optional<RelayUrl> parsed = parse_ws_url(url);
    std::string host, port;
    if (!parsed || !split_authority(host_header, host, port)) return false;
    if (port == "80" || port == "443") port.clear();
    return parsed->host == host && parsed->port == port;
}

bool same_http_url(std::string_view a, std::string_view b) {
    std::optional<RelayUrl> x = parse_relay_url(a), y = parse_relay_url(b);
    if (!x || !y) return false;
    for (RelayUrl *u : {&*x, &*y}) {
        if (u->scheme == "ws") u->scheme = "http";
        if (u->scheme == "wss") u->scheme = "https";
    }
    return same_parts(*x, *y);
}
