/*
 * Decides what a connection may do from the pubkeys in conn.authenticated, the policy in g_policy
 * and the tags of an event. The checks return their verdict as text: an empty string lets the
 * request go on, and otherwise the prefix before the colon tells the client which kind of refusal
 * it met. Where both can apply, "auth-required" is tested before "restricted", so a client that
 * has not authenticated is asked to do so first. send_challenge stores the challenge on the
 * connection, and auth_event_refusal compares an AUTH event with the challenge its caller passes.
 */
#include "relay/auth.h"

#include <algorithm>
#include <cerrno>

#include <cJSON.h>

#include "base/random_hex.h"
#include "relay/settings.h"
#include "base/handles.h"
#include "nostr/relay_url.h"
#include "relay/connection.h"
#include "relay/membership.h"
#include "relay/replies.h"

namespace {

// Returns the first match only, so a later tag of the same name is ignored. The size test lets
// callers read element 1 unchecked. The pointer goes into event.tags and is valid only while those
// stay unchanged.
const std::vector<std::string> *tag_named(const EventRecord &event, std::string_view name) {
    for (const std::vector<std::string> &tag : event.tags)
        if (tag.size() >= 2 && tag[0] == name) return &tag;
    return nullptr;
}

// A lone "-" is enough, with no value after it, which is why tag_named, asking for two elements,
// cannot serve here.
bool is_protected(const std::vector<std::vector<std::string>> &tags) {
    return std::any_of(tags.begin(), tags.end(), [](const std::vector<std::string> &tag) {
        return !tag.empty() && tag[0] == "-";
    });
}

// A repost (kinds 6 and 16) carries the reposted event as its content, when it embeds it.
bool embeds_protected_event(const EventRecord &event) {
    if ((event.kind != 6 && event.kind != 16) || event.content.empty()) return false;
    // Content that does not parse, or has no tags, counts as not protected: the loop below runs
    // zero times over a null array.
    JsonPtr embedded(cJSON_ParseWithLength(event.content.data(), event.content.size()));
    const cJSON *tags = embedded ? cJSON_GetObjectItemCaseSensitive(embedded.get(), "tags") : nullptr;
    const cJSON *tag = nullptr;
    cJSON_ArrayForEach(tag, tags) {
        const cJSON *name = cJSON_GetArrayItem(tag, 0);
        // An empty tag, or one whose first element is not a string, is passed over; name may be
        // null here, which cJSON_IsString answers with false.
        if (cJSON_IsString(name) && std::string_view(name->valuestring) == "-") return true;
    }
    return false;
}

// One listed pubkey is enough, even when the connection also authenticated as others that are not
// listed.
bool allowed_by_authentication(const Connection &conn) {
    return std::any_of(conn.authenticated.begin(), conn.authenticated.end(),
                       [](const std::string &pubkey) { return g_policy.pubkey_allow.count(pubkey) > 0; });
}

// pubkey_allow on the authenticated pubkey: whether it applies to what auth covers.
bool allow_checks_authenticated() {
    // An empty list restricts nobody, so it must not be read as "no pubkey is allowed".
    return !g_policy.pubkey_allow.empty() && g_policy.pubkey_allow_checks != AllowChecks::Author;
}

} // namespace

// 16 random bytes give the 32 hex characters.
std::string make_challenge() { return random_hex(16); }

std::string auth_event_refusal(const EventRecord &event, std::string_view challenge, std::string_view public_url,
                               std::string_view host_header, int64_t now) {
    if (event.kind != kAuthKind) return "invalid: an authentication event is of kind 22242";
    const std::vector<std::string> *challenge_tag = tag_named(event, "challenge");
    if (!challenge_tag) return "invalid: no challenge tag";
    // The empty case needs its own test: without it, an event with an empty challenge value would
    // match a connection that was never sent a challenge.
    if (challenge.empty() || (*challenge_tag)[1] != challenge) return "invalid: the challenge is not this connection's";
    const std::vector<std::string> *relay_tag = tag_named(event, "relay");
    if (!relay_tag) return "invalid: no relay tag";
    const std::string &url = (*relay_tag)[1];
    const bool ours = public_url.empty() ? relay_url_names_host(url, host_header) : same_relay_url(url, public_url);
    if (!ours) return "invalid: the relay tag names another relay";
    // Both ends are allowed: with now at 1000000, created_at from 999400 to 1000600 passes.
    if (event.created_at < now - kAuthWindowSeconds || event.created_at > now + kAuthWindowSeconds)
        return "invalid: created_at is more than 10 minutes from now";
    return {};
}

bool authenticated_as(const Connection &conn, std::string_view pubkey) {
    return std::find(conn.authenticated.begin(), conn.authenticated.end(), pubkey) != conn.authenticated.end();
}

void send_challenge(Connection &conn) {
    if (conn.challenge_sent) return;
    if (conn.challenge.empty()) conn.challenge = make_challenge();
    // Returning before challenge_sent is set lets a later call try again after the random source
    // failed.
    if (conn.challenge.empty()) return;
    conn.challenge_sent = true;
    queue_message(conn, auth_reply(conn.challenge));
}

std::string publisher_refusal(const Connection &conn) {
    const bool writes = g_policy.auth_required == AuthRequired::Writes || g_policy.auth_required == AuthRequired::All;
    // An allow list checked on the authenticated pubkey demands authentication by itself, even
    // when auth_required does not cover writes.
    if ((writes || allow_checks_authenticated()) && conn.authenticated.empty())
        return "auth-required: this relay takes events from authenticated users only";
    if (allow_checks_authenticated() && !allowed_by_authentication(conn))
        return "restricted: the authenticated pubkey may not publish here";
    return {};
}

std::string protected_event_refusal(const Connection &conn, const EventRecord &event) {
    if (is_protected(event.tags)) {
        if (conn.authenticated.empty()) return "auth-required: this event may only be published by its author";
        // Any of the connection's pubkeys may be the author, not just the latest one.
        if (!authenticated_as(conn, event.pubkey)) return "restricted: this event may only be published by its author";
    }
    // Tested whoever publishes, so authenticating does not lift it, not even for the author of the
    // embedded event.
    if (embeds_protected_event(event)) return "blocked: a repost may not embed a protected event";
    return {};
}

bool names_relay(const EventRecord &event, std::string_view public_url, std::string_view host_header) {
    for (const std::vector<std::string> &tag : event.tags) {
        // Goes on to the next tag on a mismatch, so one request can name several relays; an AUTH
        // event is judged by its first relay tag alone.
        if (tag.size() < 2 || tag[0] != "relay") continue;
        if (tag[1] == "ALL_RELAYS") return true;
        if (public_url.empty() ? relay_url_names_host(tag[1], host_header) : same_relay_url(tag[1], public_url))
            return true;
    }
    return false;
}

bool names_this_relay(const Connection &conn, const EventRecord &event) {
    return names_relay(event, network_settings().public_url, conn.host);
}

std::string reading_refusal(const Connection &conn) {
    // The membership refusal comes first and applies even when auth_required leaves reads open.
    if (std::string refusal = membership_reading_refusal(conn); !refusal.empty()) return refusal;
    const bool reads = g_policy.auth_required == AuthRequired::Reads || g_policy.auth_required == AuthRequired::All;
    // Unlike in publisher_refusal, the allow list has no effect on reads here unless auth_required
    // covers them.
    if (!reads) return {};
    if (conn.authenticated.empty()) return "auth-required: this relay serves authenticated users only";
    if (allow_checks_authenticated() && !allowed_by_authentication(conn))
        return "restricted: the authenticated pubkey may not read here";
    return {};
}

std::string private_kinds_refusal(const Connection &conn, std::vector<Filter> &filters) {
    if (g_policy.private_kinds.empty()) return {};
    auto access = std::make_shared<ReadAccess>();
    access->private_kinds.assign(g_policy.private_kinds.begin(), g_policy.private_kinds.end()); // a set: sorted
    if (conn.authenticated.empty()) {
        // only_private starts true, so any is needed to keep a request with no filter that can
        // match from being refused.
        bool any = false, only_private = true;
        for (const Filter &filter : filters) {
            if (filter.matches_nothing) continue; // a limit of 0 still asks for live events
            any = true;
            // A filter without kinds asks for every kind, so it is not private alone. With private
            // kinds {4}, a request for kinds [4] is refused, while [4, 1], or [4] beside a second
            // filter for [1], goes on and is limited below.
            only_private = only_private && !filter.kinds.empty() &&
                           std::all_of(filter.kinds.begin(), filter.kinds.end(),
                                       [](int64_t kind) { return g_policy.private_kinds.count(kind) > 0; });
        }
        if (any && only_private) return "auth-required: private messages are served to their parties only";
    }
    // A copy of the pubkeys as they are now, sorted apart from conn, which is const; empty when
    // nobody authenticated.
    access->readers = conn.authenticated;
    std::sort(access->readers.begin(), access->readers.end());
    // The filters are first changed here, after the last refusal, and all share one ReadAccess.
    for (Filter &filter : filters) filter.access = access;
    return {};
}
