// HTTP requests signed by a Nostr key (NIP-98): an `Authorization: Nostr <base64 of an event>`
// header whose event names the request it authorizes.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

// How far an authorization event's created_at may be from the checker's clock, either way.
inline constexpr int64_t kHttpAuthWindowSeconds = 60;

struct HttpRequestFacts {
    std::string_view method;  // "POST"
    std::string_view url;     // the absolute URL the request was made to (ws(s) taken as http(s))
    std::string_view body;    // its body, whose SHA-256 the event must carry
    int64_t now = 0;          // unix seconds
};

/** Checks authorization (the header's whole value) for request: the scheme "Nostr" (any case),
 *  Base64 of an event whose id and signature hold, of kind 27235, created_at within
 *  kHttpAuthWindowSeconds of now, a `u` tag naming request.url (same_http_url), a `method` tag
 *  equal to request.method, a `payload` tag with the lowercase or uppercase hex SHA-256 of the body, and a pubkey in
 *  allowed. Returns "" when it holds (with author filled when given), else why not (for the 401 answer; no secret in it). The
 *  core library must be started. Any thread. */
struct HttpAuthor {
    std::string pubkey;
    std::string event_id; // for refusing the same authorization twice
    int64_t created_at = 0;
};
std::string http_auth_refusal(std::string_view authorization, const HttpRequestFacts &request,
                              const std::set<std::string> &allowed, HttpAuthor *author = nullptr);
