// Membership in force (NIP-43): who is a member and with which roles, the access mode's checks
// of reads and writes, join and leave requests, invite codes, and the events the relay signs
// about all of it with its own key (relay_key.h) and stores like any other.
//
// Roles with a meaning here: "admin" may call every management method (as [admin] pubkeys may)
// and counts as an administrator wherever the access mode lets administrators in; "moderator" may
// call the methods that ban and unban pubkeys and events and list what needs moderation.
//
// The state is one immutable snapshot that any service thread (a tool's main thread in
// pellmire-admin) reads and replaces whole, read again with the moderation lists whenever the
// store's change counter moves.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <cJSON.h>

#include "nostr/event.h"
#include "store/event_store.h"

struct Connection;

inline constexpr int64_t kMemberListKind = 13534, kMemberAddedKind = 8000, kMemberRemovedKind = 8001;
inline constexpr int64_t kJoinRequestKind = 28934, kInviteKind = 28935, kLeaveRequestKind = 28936;
inline constexpr int64_t kRoleKind = 33534;
// How far a join or leave request's created_at may be from now.
inline constexpr int64_t kMembershipRequestWindowSeconds = 300;
// An invite code given to a client that asks for one: single use, valid this long.
inline constexpr int64_t kRequestedInviteSeconds = 86400;

inline constexpr std::string_view kAdminRole = "admin", kModeratorRole = "moderator";

/** Reads the store's members and roles again; a read that fails keeps those in force (logged
 *  when the store keeps members). refresh_moderation calls it whenever it reads the lists. */
void refresh_membership(EventStore &store);

/** Whether pubkey is a member. */
bool is_member(std::string_view pubkey);
/** Whether pubkey is a member holding role. */
bool holds_role(std::string_view pubkey, std::string_view role);
/** Whether pubkey is an administrator: in [admin] pubkeys, or a member holding "admin". */
bool is_admin(std::string_view pubkey);
/** The members holding role. */
std::vector<std::string> members_holding(std::string_view role);

/** The refusal of an EVENT by conn under [policy] access ("auth-required: ..." before AUTH,
 *  "restricted: ..." for a pubkey that is neither member nor administrator), "" when it may be
 *  published. Join and leave requests are not asked about: anyone may send them. */
std::string membership_publication_refusal(const Connection &conn);
/** The same for a REQ, COUNT or set reconciliation: refused only in the members mode. */
std::string membership_reading_refusal(const Connection &conn);

/** Whether kind is a join or leave request, which membership_request answers instead of the
 *  store. */
bool is_membership_request(int64_t kind);

struct RequestAnswer {
    bool accepted = false;
    std::string reason; // the OK message
};

/** Answers a join request (kind 28934: the claim's invite code makes the author a member) or a
 *  leave request (kind 28936: the author is a member no more), whose id and signature hold,
 *  received at now. Bad input is refused "invalid: ..." with nothing changed; a code that cannot
 *  be used "restricted: ..." saying whether another code could do; a store that fails "error:
 *  ..." (worth a retry). A change publishes the member list and the addition or removal. Any
 *  service thread; it blocks on the store as the management API does. */
RequestAnswer membership_request(EventStore &store, const EventRecord &event, int64_t now);

/** Whether a REQ message asks for an invite code: one of its filters names kind 28935. */
bool asks_for_invite(const cJSON *message);
/** The refusal of conn's request for an invite code under [policy] invite_requests, "" when it
 *  gets one. */
std::string invite_request_refusal(const Connection &conn);
/** A new single-use invite code, valid for kRequestedInviteSeconds, as a kind 28935 event signed
 *  by the relay; null with a line in error when the store or the signature fails. Blocks on the
 *  store. */
EventPtr make_invite_event(EventStore &store, int64_t now, std::string &error);

/** A new random invite code of this relay: the first 8 hex digits of its pubkey, '-', and 24
 *  random hex digits. Empty when the random source fails. Any thread. */
std::string new_invite_code();
/** Whether code names another relay: an invite code whose prefix is not this relay's. */
bool invite_code_of_other_relay(std::string_view code);

/** Makes change in the store and, when it changed something, puts it in force here and submits
 *  the events that tell of it, signed by the relay: the member list (kind 13534) after a change
 *  of members or their roles, an addition or removal (8000, 8001), a role's event (33534) or,
 *  for a deleted role, the deletion of that event (kind 5). published receives how many events
 *  were submitted (their verdicts come back as any submission's). False with a line in error
 *  when the store fails. Any service thread (their verdicts come back to it), or a tool's. */
bool apply_membership_change(EventStore &store, const MembershipChange &change, MembershipOutcome &outcome,
                             size_t &published, std::string &error);
