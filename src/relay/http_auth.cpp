#include "relay/http_auth.h"

#include <cctype>
#include <vector>

#include <cJSON.h>

#include "app/handles.h"
#include "relay/event_check.h"
#include "relay/event_record.h"
#include "utils.h"

namespace {

constexpr size_t kMaxHeaderBytes = 16384;

std::string lower(std::string_view text) {
    std::string out(text);
    for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The second element of the first tag named name, when there is one.
const std::string *tag_value(const EventRecord &event, std::string_view name) {
    for (const std::vector<std::string> &tag : event.tags)
        if (tag.size() >= 2 && tag[0] == name) return &tag[1];
    return nullptr;
}

std::string sha256_hex(std::string_view data) {
    unsigned char digest[32];
    nostr_sha256(reinterpret_cast<const unsigned char *>(data.data()), data.size(), digest);
    static const char *digits = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

} // namespace

std::optional<std::string> comparable_url(std::string_view url) {
    size_t colon = url.find("://");
    if (colon == std::string_view::npos) return std::nullopt;
    std::string scheme = lower(url.substr(0, colon));
    if (scheme == "ws") scheme = "http";
    if (scheme == "wss") scheme = "https";
    if (scheme != "http" && scheme != "https") return std::nullopt;
    std::string_view rest = url.substr(colon + 3);
    rest = rest.substr(0, rest.find('#'));
    size_t path_at = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, path_at);
    std::string_view path = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    std::string host = lower(authority);
    // The port is what follows the last colon, unless that colon is inside an IPv6 literal.
    size_t port_colon = host.rfind(':');
    if (port_colon != std::string::npos && host.find(']', port_colon) == std::string::npos) {
        std::string port = host.substr(port_colon + 1);
        host.resize(port_colon);
        while (port.size() > 1 && port[0] == '0') port.erase(0, 1);
        if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443") || port.empty())
            port.clear();
        if (!port.empty()) host += ":" + port;
    }
    if (host.empty() || host[0] == ':') return std::nullopt;
    for (char c : host)
        if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f) return std::nullopt;
    std::string out = scheme + "://" + host;
    if (path.empty() || path[0] != '/') out += "/";
    out += path;
    return out;
}

std::string http_auth_refusal(std::string_view authorization, const HttpRequestFacts &request,
                              const std::set<std::string> &allowed, HttpAuthor *author) {
    while (!authorization.empty() && authorization.front() == ' ') authorization.remove_prefix(1);
    size_t space = authorization.find(' ');
    if (authorization.empty()) return "no Authorization header";
    if (space == std::string_view::npos || lower(authorization.substr(0, space)) != "nostr")
        return "the Authorization scheme must be Nostr";
    std::string_view token = authorization.substr(space + 1);
    while (!token.empty() && (token.front() == ' ')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ')) token.remove_suffix(1);
    if (token.empty() || token.size() > kMaxHeaderBytes) return "the authorization event is missing or too large";
    std::string text(token);
    std::vector<unsigned char> decoded(text.size() / 4 * 3 + 3);
    size_t length = base64_decode(text.c_str(), decoded.data());
    if (length == 0) return "the authorization event is not Base64";
    JsonPtr json(cJSON_ParseWithLength(reinterpret_cast<const char *>(decoded.data()), length));
    EventRecord event;
    if (!json || !cJSON_IsObject(json.get()) || make_event_record(json.get(), event).status != RecordStatus::Ok)
        return "the authorization is not a well-formed event";
    unsigned char digest[32];
    if (!record_id_matches(event, digest)) return "the authorization event's id is wrong";
    if (!record_signature_valid(event, digest)) return "the authorization event's signature is invalid";
    if (event.kind != 27235) return "the authorization event must be of kind 27235";
    if (event.created_at < request.now - kHttpAuthWindowSeconds || event.created_at > request.now + kHttpAuthWindowSeconds)
        return "the authorization event is not from the last 60 seconds";
    const std::string *u = tag_value(event, "u");
    std::optional<std::string> signed_url = u ? comparable_url(*u) : std::nullopt;
    if (!signed_url || signed_url != comparable_url(request.url)) return "the authorization event's u tag is not this URL";
    const std::string *method = tag_value(event, "method");
    if (!method || *method != request.method) return "the authorization event's method tag is not " + std::string(request.method);
    const std::string *payload = tag_value(event, "payload");
    if (!payload || lower(*payload) != sha256_hex(request.body))
        return "the authorization event's payload tag is not the SHA-256 of the body";
    if (!allowed.contains(event.pubkey)) return "the pubkey is not an administrator of this relay";
    if (author) *author = {event.pubkey, event.id, event.created_at};
    return {};
}
