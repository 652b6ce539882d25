// Whether a URL names this relay: the relay tag of an AUTH event or a request to vanish against
// the public URL (or the Host a connection came by), and the `u` tag of a signed HTTP request
// against the URL it was made to. One normal form for both, so that a URL that names the relay in
// one message names it in the other.
#pragma once
#include <optional>
#include <string>
#include <string_view>

// A URL as it is compared. Only what cannot change which relay a URL reaches is normalised away;
// percent-encoding and dot segments are left as written.
struct RelayUrl {
    std::string scheme; // lowercase: ws, wss, http or https
    std::string host;   // lowercase; an IPv6 literal keeps its brackets
    std::string port;   // decimal without leading zeros; "" when absent, empty or the scheme's default
    std::string path;   // as written, without its trailing slashes ("" for none and for "/")
    std::string query;  // from its '?' on, as written; "" without one
};

/** url in its compared form: scheme and host in lowercase, the port as a number with the default
 *  of its scheme (80 for ws and http, 443 for wss and https) the same as none, the trailing
 *  slashes of the path taken off, the query kept, a fragment dropped. nullopt when url is not an
 *  absolute ws, wss, http or https URL with a host, or holds user information, a port that is not
 *  digits, or a control character, space or non-ASCII byte in its host. Any thread. */
std::optional<RelayUrl> parse_relay_url(std::string_view url);

/** Whether two ws:// or wss:// URLs name the same relay in their compared form; ws and wss are
 *  different relays. False when either is not a ws:// or wss:// URL. Any thread. */
bool same_relay_url(std::string_view a, std::string_view b);

/** Whether url (ws:// or wss://) names the host and port of a Host header: what a relay tag is
 *  checked against when no public URL is configured. The scheme and path are not compared, and a
 *  Host port of 80 or 443 counts as none (behind a TLS proxy the relay cannot tell which scheme
 *  the client used). Any thread. */
bool relay_url_names_host(std::string_view url, std::string_view host_header);

/** Whether two URLs name the same HTTP resource in their compared form, ws taken as http and wss
 *  as https (the relay serves HTTP on the URL clients reach it by). False when either does not
 *  parse. Any thread. */
bool same_http_url(std::string_view a, std::string_view b);
