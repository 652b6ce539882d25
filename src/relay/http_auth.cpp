/*
 * Decides whether an HTTP request may act for the key that signed its Authorization header. The
 * header is cut down to its token, decoded from Base64, parsed as JSON and made into an
 * EventRecord, which must pass the id and signature checks before its kind, time and tags are
 * compared with the request's facts. Each step relies on those before it, and the first to fail
 * returns its own message. The author is written only after the last check, so a refusal leaves it
 * as it was.
 */
#include "relay/http_auth.h"

#include <cctype>
#include <vector>

#include <cJSON.h>

#include "base/handles.h"
#include "nostr/event_check.h"
#include "nostr/event_record.h"
#include "nostr/relay_url.h"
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
        // High half first: the byte 0xa7 gives 'a', then '7'.
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

} // namespace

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
    // Four Base64 characters become three bytes, and the extra 3 leaves room for a short last
    // group: 10 characters give 10 / 4 * 3 + 3 = 9 bytes, enough for the 7 they encode.
    std::vector<unsigned char> decoded(text.size() / 4 * 3 + 3);
    size_t length = base64_decode(text.c_str(), decoded.data());
    if (length == 0) return "the authorization event is not Base64";
    JsonPtr json(cJSON_ParseWithLength(reinterpret_cast<const char *>(decoded.data()), length));
    EventRecord event;
    if (!json || !cJSON_IsObject(json.get()) || make_event_record(json.get(), event).status != RecordStatus::Ok)
        return "the authorization is not a well-formed event";
    // Handed from the id check to the signature check, so the two have to run in this order.
    unsigned char digest[32];
    if (!record_id_matches(event, digest)) return "the authorization event's id is wrong";
    if (!record_signature_valid(event, digest)) return "the authorization event's signature is invalid";
    if (event.kind != 27235) return "the authorization event must be of kind 27235";
    // Both ends count as inside: with now at 1000, created_at may run from 940 to 1060.
    if (event.created_at < request.now - kHttpAuthWindowSeconds || event.created_at > request.now + kHttpAuthWindowSeconds)
        return "the authorization event is not from the last 60 seconds";
    const std::string *u = tag_value(event, "u");
    if (!u || !same_http_url(*u, request.url)) return "the authorization event's u tag is not this URL";
    const std::string *method = tag_value(event, "method");
    if (!method || *method != request.method) return "the authorization event's method tag is not " + std::string(request.method);
    const std::string *payload = tag_value(event, "payload");
    // sha256_hex writes lowercase, so the tag is lowered before comparing. A request with an empty
    // body still needs the tag, holding the hash of zero bytes.
    if (!payload || lower(*payload) != sha256_hex(request.body))
        return "the authorization event's payload tag is not the SHA-256 of the body";
    if (!allowed.contains(event.pubkey)) return "the pubkey is not an administrator of this relay";
    if (author) *author = {event.pubkey, event.id, event.created_at};
    return {};
}
