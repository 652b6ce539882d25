// Who a connection is (NIP-42) and what that lets it do: the challenge, the check of an AUTH
// event, and the rules that need an authenticated pubkey (the policy's auth_required and
// pubkey_allow on it, protected events). Everything here runs on the service thread that serves
// the connection, except where a contract says any thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/event.h"
#include "nostr/filter.h"

struct Connection;

inline constexpr int64_t kAuthKind = 22242;
inline constexpr int64_t kAuthWindowSeconds = 600; // how far an AUTH event's created_at may be from now
inline constexpr size_t kMaxAuthenticated = 16;    // pubkeys one connection may authenticate as

/** 32 lowercase hex characters from the system's random source (getrandom); empty when it
 *  fails. Any thread. */
std::string make_challenge();

/** The refusal of an AUTH event whose id and signature hold, "" when it authenticates: the kind,
 *  the challenge tag against challenge (empty: none was sent), the relay tag against public_url
 *  (same_relay_url; when that is empty, against host_header by relay_url_names_host), created_at
 *  within kAuthWindowSeconds of now. Each refusal starts "invalid: ". Any thread. */
std::string auth_event_refusal(const EventRecord &event, std::string_view challenge, std::string_view public_url,
                               std::string_view host_header, int64_t now);

/** Whether conn authenticated as pubkey. */
bool authenticated_as(const Connection &conn, std::string_view pubkey);

/** Sends conn its challenge (["AUTH", <challenge>]) unless it was sent already, making one when
 *  it has none. Queued as any message, so it arrives before a refusal queued after it. */
void send_challenge(Connection &conn);

/** The refusal of a publication by conn under the policy ("auth-required: ...", "restricted:
 *  ..."), "" when it may go on: auth_required for writes, pubkey_allow on the authenticated
 *  pubkey. Reads the policy. */
std::string publisher_refusal(const Connection &conn);
/** The refusal of event by conn for what it protects ("auth-required: ...", "restricted: ...",
 *  "blocked: ..."), "" when it may go on: a protected event (a ["-"] tag) only from its author,
 *  a repost that embeds a protected event never. */
std::string protected_event_refusal(const Connection &conn, const EventRecord &event);
/** Whether a request to vanish (kind 62) names the relay: a `relay` tag of ALL_RELAYS, or one
 *  checked as an AUTH event's relay tag is (against public_url, else host_header; with both
 *  empty, only ALL_RELAYS names it). Any thread. */
bool names_relay(const EventRecord &event, std::string_view public_url, std::string_view host_header);

/** names_relay for this relay as conn reached it. */
bool names_this_relay(const Connection &conn, const EventRecord &event);

/** The refusal of a REQ or COUNT by conn under the policy ("auth-required: ...", "restricted:
 *  ..."): the access mode (membership.h), then auth_required for reads; "" when it may be read. */
std::string reading_refusal(const Connection &conn);

/** Limits filters to what conn may see under the policy's private kinds (each gets the same
 *  ReadAccess: conn's authenticated pubkeys). Returns "auth-required: ..." instead, leaving the
 *  filters as they were, when conn is not authenticated and every filter that can match asks
 *  for private kinds alone (a request of direct messages); "" otherwise. */
std::string private_kinds_refusal(const Connection &conn, std::vector<Filter> &filters);
