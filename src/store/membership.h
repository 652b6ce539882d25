// The relay's members, their roles and the invite codes that make new ones, as the store keeps
// them: plain records that every store reads and writes behind EventStore.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A role members may hold; its id is the `d` of the role's event. The relay gives "admin" and
// "moderator" a meaning of their own (relay/membership.h); the rest are labels for clients.
struct Role {
    std::string id;
    std::string label, description;
    std::string color; // a hue "0" to "360", or ""
    std::string order; // a whole number, or ""
    bool operator==(const Role &) const = default;
};

struct Member {
    std::string pubkey;              // 64 lowercase hex
    std::vector<std::string> roles;  // sorted
    int64_t created_at = 0;          // when it became a member
    bool operator==(const Member &) const = default;
};

struct Invite {
    std::string code;
    int64_t uses_left = 1;  // 0: used up
    int64_t expires_at = 0; // unix seconds; 0: never
    int64_t created_at = 0;
    bool operator==(const Invite &) const = default;
};

struct MembershipState {
    std::vector<Member> members; // by pubkey
    std::vector<Role> roles;     // by id
    std::vector<Invite> invites; // by code, used up and expired ones too
};

// How long an expired invite code is still listed (as expired) before a new code's addition
// forgets it: codes given on request would otherwise pile up.
inline constexpr int64_t kForgetExpiredInvites = 7 * 86400;

// One change of the membership tables, made in one transaction.
struct MembershipChange {
    enum class Op {
        AddMember,    // pubkey
        RemoveMember, // pubkey, with its roles
        CreateRole,   // role; refused (Outcome::Exists) when its id is taken
        EditRole,     // role; refused (Outcome::Missing) when there is none of its id
        DeleteRole,   // role.id, and every member's hold of it
        AssignRole,   // pubkey, role.id: the role must exist; a pubkey that is no member becomes one
        UnassignRole, // pubkey, role.id
        AddInvite,    // invite; codes expired for over kForgetExpiredInvites go
        RevokeInvite, // invite.code
        ClaimInvite,  // invite.code, pubkey, now: a use taken and pubkey made a member
    };
    Op op = Op::AddMember;
    std::string pubkey;
    Role role;
    Invite invite;
    int64_t now = 0; // created_at of a new member; the clock an invite's expiry is read by
};

struct MembershipOutcome {
    enum class Result {
        Done,
        Unchanged,     // nothing to do (a member added again, a role not held)
        Exists,        // CreateRole: the id is taken
        Missing,       // the role, the invite or the member named is not there
        AlreadyMember, // ClaimInvite: pubkey is a member (no use taken)
        Expired,       // ClaimInvite
        UsedUp,        // ClaimInvite
    };
    Result result = Result::Done;
};

/** The refusal of a role id, "" when it is one: 1 to 64 characters of letters, digits, '-', '_'
 *  and '.'. Each refusal starts "invalid: ". Any thread. */
std::string role_id_refusal(std::string_view id);

/** The refusal of a role's other fields ("invalid: ..."), "" when they hold: label and
 *  description of at most 256 and 4096 bytes without control characters but for newlines in the
 *  description, color empty or a whole number 0 to 360, order empty or a whole number. */
std::string role_fields_refusal(const Role &role);

/** Whether code has the form of an invite code: 8 to 64 characters of letters, digits, '-' and
 *  '_'. Any thread. */
bool invite_code_valid(std::string_view code);
