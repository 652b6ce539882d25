/*
 * Keeps a shared snapshot of members and roles, answers access questions from it and carries
 * changes from the store back into it. Readers copy the pointer under the lock and search without
 * it, so a lookup sees one consistent set. Join and leave requests become a MembershipChange for
 * apply_membership_change, which changes the store, reads the state again, swaps the snapshot and
 * submits the signed events, in that order. Invite codes made on request go to the store directly,
 * without a new snapshot. Checks of a connection combine the snapshot with the configured admin
 * keys and the policy.
 */
#include "relay/membership.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "relay/settings.h"
#include "base/log.h"
#include "base/random_hex.h"
#include "relay/completion_router.h"
#include "relay/connection.h"
#include "relay/relay_key.h"

namespace {

// The members and their roles in force: one immutable snapshot, replaced whole by whichever thread
// reads them again (a service thread's refresh, or the tool's main thread), and read by every
// service thread under the lock for as long as it takes to copy the pointer.
struct Members {
    // The roles must stay sorted, since holds_role and members_holding use a binary search.
    // std::less<> lets find take a string_view without building a string.
    std::map<std::string, std::vector<std::string>, std::less<>> roles_of; // every member, its roles sorted
};
std::mutex g_members_lock; // guards g_members and g_last_replaceable_at
std::shared_ptr<const Members> g_members = std::make_shared<const Members>();

// The created_at of the replaceable events the relay signs (the member list, roles), kept rising
// within this process: a version made in the same second as the one before would tie with it,
// and a tie keeps the lower id, not the newer version.
int64_t g_last_replaceable_at = 0;

// Gives each call a later time than the last, running ahead of the clock if it must: with now at
// 100, three calls return 100, 101 and 102, and a call at 200 returns 200 again.
int64_t replaceable_at(int64_t now) {
    std::lock_guard lock(g_members_lock);
    g_last_replaceable_at = std::max(now, g_last_replaceable_at + 1);
    return g_last_replaceable_at;
}

// The returned pointer keeps its snapshot alive, so a caller can go on reading it after another
// thread has put a new one in force.
std::shared_ptr<const Members> members_in_force() {
    std::lock_guard lock(g_members_lock);
    return g_members;
}

void put_in_force(Members members) {
    // Built before the lock is taken, so readers don't wait for the allocation.
    auto made = std::make_shared<const Members>(std::move(members));
    std::lock_guard lock(g_members_lock);
    g_members = std::move(made);
}

// The tag may hold nothing but its name, as "-" does, so a caller that wants a value must check
// the size first.
const std::vector<std::string> *tag_named(const EventRecord &event, std::string_view name) {
    for (const std::vector<std::string> &tag : event.tags)
        if (!tag.empty() && tag[0] == name) return &tag;
    return nullptr;
}

// One suitable key among those the connection has authenticated is enough. Administrators pass in
// both cases, even when they are not members; with no keys at all the answer is false.
bool any_authenticated(const Connection &conn, bool admins_only) {
    return std::any_of(conn.authenticated.begin(), conn.authenticated.end(), [&](const std::string &pubkey) {
        return is_admin(pubkey) || (!admins_only && is_member(pubkey));
    });
}

std::string relay_named() {
    const std::string &url = network_settings().public_url;
    return url.empty() ? std::string("this relay") : url;
}

std::vector<std::vector<std::string>> protected_tags(std::vector<std::vector<std::string>> more) {
    more.insert(more.begin(), std::vector<std::string>{"-"});
    return more;
}

// The events that tell of change, from state as it is after it.
std::vector<EventPtr> events_of(const MembershipChange &change, const MembershipState &state, int64_t now) {
    using Op = MembershipChange::Op;
    const RelayKey &key = g_relay_key;
    std::vector<EventPtr> out;
    auto push = [&](EventPtr event) {
        if (event) out.push_back(std::move(event));
        else log_error("Cannot sign a membership event with the relay's key");
    };
    // Decides whether the member list is published again. Creating or editing a role leaves it
    // out, because the list carries the roles' ids and not their labels or colors; deleting a role
    // counts as a change to it.
    const bool members_changed = change.op == Op::AddMember || change.op == Op::RemoveMember ||
                                 change.op == Op::ClaimInvite || change.op == Op::AssignRole ||
                                 change.op == Op::UnassignRole || change.op == Op::DeleteRole;
    if (change.op == Op::AddMember || change.op == Op::ClaimInvite)
        push(sign_relay_event(key, kMemberAddedKind, protected_tags({{"p", change.pubkey}}), "", now));
    if (change.op == Op::RemoveMember)
        push(sign_relay_event(key, kMemberRemovedKind, protected_tags({{"p", change.pubkey}}), "", now));
    if (change.op == Op::CreateRole || change.op == Op::EditRole) {
        // The tags come from the role as the store now holds it, not from the change. Fields that
        // are empty get no tag.
        for (const Role &role : state.roles) {
            if (role.id != change.role.id) continue;
            std::vector<std::vector<std::string>> tags = {{"d", role.id}};
            if (!role.label.empty()) tags.push_back({"label", role.label});
            if (!role.description.empty()) tags.push_back({"description", role.description});
            if (!role.color.empty()) tags.push_back({"color", role.color});
            if (!role.order.empty()) tags.push_back({"order", role.order});
            push(sign_relay_event(key, kRoleKind, protected_tags(std::move(tags)), "", replaceable_at(now)));
        }
    }
    // A deletion reaches the versions up to its created_at: on the same clock as the role's.
    if (change.op == Op::DeleteRole && !key.pubkey.empty())
        push(sign_relay_event(key, 5, {{"a", std::to_string(kRoleKind) + ":" + key.pubkey + ":" + change.role.id}, {"k", "33534"}},
                              "", replaceable_at(now)));
    // The list is written out whole each time, since a new version replaces the one before. A
    // member holding two roles becomes {"member", pubkey, role, role}, and one with none is just
    // the first two.
    if (members_changed) {
        std::vector<std::vector<std::string>> tags;
        for (const Member &member : state.members) {
            std::vector<std::string> tag = {"member", member.pubkey};
            tag.insert(tag.end(), member.roles.begin(), member.roles.end());
            tags.push_back(std::move(tag));
        }
        push(sign_relay_event(key, kMemberListKind, protected_tags(std::move(tags)), "", replaceable_at(now)));
    }
    return out;
}

} // namespace

void refresh_membership(EventStore &store) {
    MembershipState state;
    std::string error;
    if (!store.read_membership(state, error)) {
        if (store.moderation_version() >= 0) log_error(("Cannot read the members: " + error).c_str());
        return;
    }
    Members members;
    // The state is not needed after this loop, so the roles can be moved out of it.
    for (Member &member : state.members) members.roles_of[member.pubkey] = std::move(member.roles);
    put_in_force(std::move(members));
}

bool is_member(std::string_view pubkey) {
    const auto members = members_in_force();
    return members->roles_of.find(pubkey) != members->roles_of.end();
}

bool holds_role(std::string_view pubkey, std::string_view role) {
    const auto members = members_in_force();
    auto found = members->roles_of.find(pubkey);
    return found != members->roles_of.end() && std::binary_search(found->second.begin(), found->second.end(), role);
}

bool is_admin(std::string_view pubkey) {
    // The configured keys are asked first and need no membership, so they hold even while the
    // snapshot is empty.
    return g_admin_pubkeys.contains(std::string(pubkey)) || holds_role(pubkey, kAdminRole);
}

std::vector<std::string> members_holding(std::string_view role) {
    std::vector<std::string> out;
    // Held for the loop: the range of a range-for does not keep a temporary of its own alive.
    const auto members = members_in_force();
    for (const auto &[pubkey, roles] : members->roles_of)
        if (std::binary_search(roles.begin(), roles.end(), role)) out.push_back(pubkey);
    return out;
}

std::string membership_publication_refusal(const Connection &conn) {
    // Any mode but Open restricts writing, while membership_reading_refusal acts only in Members;
    // a mode that is neither takes events from members and serves everyone.
    if (g_policy.access == Access::Open) return {};
    // Asked before the keys are looked at: any_authenticated is false for an empty set too, and a
    // client that could still authenticate would be told "restricted" instead.
    if (conn.authenticated.empty()) return "auth-required: this relay takes events from its members only";
    if (!any_authenticated(conn, false))
        return "restricted: this relay takes events from its members only; join with an invite code";
    return {};
}

std::string membership_reading_refusal(const Connection &conn) {
    if (g_policy.access != Access::Members) return {};
    // The same order as for writing: a connection without keys is told to authenticate, not that
    // it is shut out.
    if (conn.authenticated.empty()) return "auth-required: this relay serves its members only";
    if (!any_authenticated(conn, false))
        return "restricted: this relay serves its members only; join with an invite code";
    return {};
}

bool is_membership_request(int64_t kind) { return kind == kJoinRequestKind || kind == kLeaveRequestKind; }

// Whatever is not a join is handled as a leave, so the caller must have asked
// is_membership_request first. The checks up to the time window change nothing; after them the
// store decides.
RequestAnswer membership_request(EventStore &store, const EventRecord &event, int64_t now) {
    const bool join = event.kind == kJoinRequestKind;
    const std::vector<std::string> *claim = join ? tag_named(event, "claim") : nullptr;
    // Must come before the two checks below, which read the claim's second element.
    if (join && (!claim || claim->size() < 2)) return {false, "invalid: a join request needs a claim tag with an invite code"};
    if (join && !invite_code_valid((*claim)[1])) return {false, "invalid: the claim is not an invite code"};
    if (join && invite_code_of_other_relay((*claim)[1]))
        return {false, "invalid: that invite code is another relay's; send it there"};
    if (!join && !tag_named(event, "-")) return {false, "invalid: a leave request needs the \"-\" tag"};
    // With now at 1000, created_at may run from 700 to 1300, both included.
    if (event.created_at < now - kMembershipRequestWindowSeconds || event.created_at > now + kMembershipRequestWindowSeconds)
        return {false, "invalid: created_at is more than 5 minutes from now; sign the request again"};

    MembershipChange change;
    change.op = join ? MembershipChange::Op::ClaimInvite : MembershipChange::Op::RemoveMember;
    // The key that signed the request is the one that joins or leaves, so nobody can ask on behalf
    // of another.
    change.pubkey = event.pubkey;
    change.now = now;
    if (join) change.invite.code = (*claim)[1];
    MembershipOutcome outcome;
    size_t published = 0;
    std::string error;
    if (!apply_membership_change(store, change, outcome, published, error)) {
        log_error(("Cannot answer a membership request: " + error).c_str());
        return {false, "error: could not record the request; try again later"};
    }
    using R = MembershipOutcome::Result;
    switch (outcome.result) {
    case R::Done:
        log_info(join ? "Member joined with an invite code" : "Member left");
        return {true, join ? "info: welcome to " + relay_named() + "!" : "info: you are no longer a member of " + relay_named()};
    // Repeating a request that already took effect counts as accepted, here and for a leave below,
    // so a client that missed the first answer doesn't see a failure.
    case R::AlreadyMember: return {true, "duplicate: you are already a member of this relay"};
    case R::Unchanged: return {true, "duplicate: you are not a member of this relay"};
    case R::Expired: return {false, "restricted: that invite code is expired; ask for a new one"};
    case R::UsedUp: return {false, "restricted: that invite code was used already; ask for a new one"};
    // Both leave the switch for the general refusal at the end.
    case R::Missing:
    case R::Exists: break;
    }
    return {false, "restricted: that is not a valid invite code; do not retry it"};
}

bool asks_for_invite(const cJSON *message) {
    // Filters start at index 2, after "REQ" and the subscription id. A filter without kinds gives
    // null, over which the inner loop runs zero times.
    for (int i = 2; i < cJSON_GetArraySize(message); i++) {
        const cJSON *kinds = cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(message, i), "kinds");
        const cJSON *kind = nullptr;
        cJSON_ArrayForEach(kind, kinds) {
            if (cJSON_IsNumber(kind) && kind->valuedouble == static_cast<double>(kInviteKind)) return true;
        }
    }
    return false;
}

std::string invite_request_refusal(const Connection &conn) {
    switch (g_policy.invite_requests) {
    case InviteRequests::Anyone: return {};
    case InviteRequests::None: return "restricted: this relay gives no invite codes on request";
    case InviteRequests::Admins:
    // Only these two settings depend on who is asking, and the checks below tell them apart
    // through admins.
    case InviteRequests::Members: break;
    }
    const bool admins = g_policy.invite_requests == InviteRequests::Admins;
    if (conn.authenticated.empty())
        return admins ? "auth-required: invite codes are given to administrators only"
                      : "auth-required: invite codes are given to members only";
    if (!any_authenticated(conn, admins))
        return admins ? "restricted: invite codes are given to administrators only"
                      : "restricted: invite codes are given to members only";
    return {};
}

std::string new_invite_code() {
    // Twelve bytes make 24 hex digits, so with the 8 of the prefix and the dash a code has 33
    // characters, the length invite_code_of_other_relay looks for.
    const std::string random = random_hex(12);
    if (random.empty()) return {};
    return g_relay_key.pubkey.substr(0, 8) + "-" + random;
}

bool invite_code_of_other_relay(std::string_view code) {
    // Codes the operator made by hand need not carry a prefix: only one that looks like ours
    // and names another key is another relay's.
    if (code.size() != 33 || code[8] != '-' || g_relay_key.pubkey.empty()) return false;
    if (!is_lower_hex(code.substr(0, 8), 8) || !is_lower_hex(code.substr(9), 24)) return false;
    // With a relay key starting "ab12cd34", a code "ff00ff00-" plus 24 digits is another relay's,
    // while "ab12cd34-" plus 24 digits is not, whether or not the store knows it.
    return code.substr(0, 8) != std::string_view(g_relay_key.pubkey).substr(0, 8);
}

EventPtr make_invite_event(EventStore &store, int64_t now, std::string &error) {
    MembershipChange change;
    change.op = MembershipChange::Op::AddInvite;
    change.invite.code = new_invite_code();
    change.invite.uses_left = 1;
    // A code requested at 1000000 expires at 1086400.
    change.invite.expires_at = now + kRequestedInviteSeconds;
    change.now = now;
    if (change.invite.code.empty()) {
        error = "the system's random source failed";
        return nullptr;
    }
    MembershipOutcome outcome;
    // Stored before it is signed, so a code is not handed out when the store failed to take it.
    if (!store.change_membership(change, outcome, error)) return nullptr;
    // The event goes back to the caller and is not submitted here; "-" and the claim are its only
    // tags.
    EventPtr event = sign_relay_event(g_relay_key, kInviteKind, {{"-"}, {"claim", change.invite.code}}, "", now);
    if (!event) error = "cannot sign with the relay's key";
    return event;
}

bool apply_membership_change(EventStore &store, const MembershipChange &change, MembershipOutcome &outcome,
                             size_t &published, std::string &error) {
    // Cleared first, so that each early return reports no events.
    published = 0;
    if (!store.change_membership(change, outcome, error)) return false;
    // True here means only that the store answered: the caller must read outcome to learn whether
    // anything changed. Nothing is published for an expired code or a member already there.
    if (outcome.result != MembershipOutcome::Result::Done) return true;
    MembershipState state;
    // The store has made the change by now. If this read fails, the earlier snapshot stays in
    // force and no event is submitted.
    if (!store.read_membership(state, error)) {
        error = "changed, but cannot read the members again: " + error;
        return false;
    }
    Members members;
    // Copied and not moved as in refresh_membership, because events_of still reads the roles from
    // state.
    for (const Member &member : state.members) members.roles_of[member.pubkey] = member.roles;
    // In force before the events are submitted, so access checks made from then on already see the
    // new members.
    put_in_force(std::move(members));
    std::vector<EventPtr> events = events_of(change, state, change.now);
    // Counted before the vector is moved into the store. It is the number submitted, not the
    // number accepted, and leaves out events that could not be signed.
    published = events.size();
    // Through the router, so that the verdicts come back to this thread as its own.
    if (!events.empty()) router_issue(events.size(), [&] { return store.submit(std::move(events)); });
    return true;
}
