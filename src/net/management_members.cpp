/*
 * Carries out the management methods about members, roles and invites, and decides which signer
 * may call which method. A changing method reads its positional parameters into a
 * MembershipChange, refuses bad ones with 400, and has the store apply it; a listing method reads
 * the store and builds a JSON array. The caller first asks is_membership_method, since the methods
 * for allowed pubkeys belong here only while the access policy is not open. A JSON result in a
 * MethodAnswer is handed to the caller, who must free it or put it into a document.
 */
#include "net/management_members.h"

#include <algorithm>
#include <map>

#include "relay/settings.h"
#include "base/log.h"
#include "relay/membership.h"
#include "nostr/event.h"
#include "store/event_store.h"

namespace {

using Op = MembershipChange::Op;
using Result = MembershipOutcome::Result;

// A refusal carries no JSON result, so the caller has nothing to free.
MethodAnswer bad(const std::string &error) { return {400, nullptr, error}; }

// Null for absent params as well as for an index past the end, so callers test one thing only.
const cJSON *param(const cJSON *params, int i) { return params ? cJSON_GetArrayItem(params, i) : nullptr; }

// A string parameter, or a number written as one (a role's color and order come either way).
bool text_param(const cJSON *params, int i, std::string &out) {
    const cJSON *p = param(params, i);
    // Absent and null both count as an empty text and succeed, which makes trailing parameters
    // optional.
    if (!p || cJSON_IsNull(p)) {
        out.clear();
        return true;
    }
    if (cJSON_IsString(p)) {
        out = p->valuestring;
        return true;
    }
    // Only whole numbers are taken: 3 becomes "3", while 1.5 differs from its truncated value and
    // is refused.
    if (cJSON_IsNumber(p) && p->valuedouble == static_cast<double>(static_cast<int64_t>(p->valuedouble))) {
        out = std::to_string(static_cast<int64_t>(p->valuedouble));
        return true;
    }
    return false;
}

bool pubkey_param(const cJSON *params, int i, std::string &out) {
    const cJSON *p = param(params, i);
    // cJSON_IsString is false for null, so a missing parameter is refused before p is read.
    if (!cJSON_IsString(p) || !is_lower_hex(p->valuestring, 64)) return false;
    out = p->valuestring;
    return true;
}

// The methods open to a moderator. A name not listed here, such as blockip or createrole, stays
// with administrators.
bool moderation_methods(const std::string &name) {
    static const std::set<std::string> names = {"supportedmethods", "banpubkey", "unbanpubkey", "listbannedpubkeys",
                                                "banevent", "allowevent", "listbannedevents",
                                                "listeventsneedingmoderation"};
    return names.contains(name);
}

// The names handled here under every access policy. A name added here also needs a branch in
// run_membership_method, or it falls through to role_method, and an entry in
// membership_method_reads_only if it changes nothing.
const std::vector<std::string> &own_methods() {
    static const std::vector<std::string> names = {"createrole", "editrole", "deleterole", "assignrole", "unassignrole",
                                                   "listroles", "createinvite", "listinvites", "revokeinvite",
                                                   "listeventsneedingmoderation"};
    return names;
}

// With open access this is false, and the same three names work on the plain list of allowed
// pubkeys in management.cpp instead.
bool member_methods(const std::string &name) {
    return g_policy.access != Access::Open &&
           (name == "allowpubkey" || name == "unallowpubkey" || name == "listallowedpubkeys");
}

// what completes the error sentence: "role editor" gives "there is no role editor", and "such
// member" gives "there is no such member".
MethodAnswer changed(EventStore &store, const MembershipChange &change, const std::string &name, const std::string &what) {
    MembershipOutcome outcome;
    size_t published = 0;
    std::string error;
    // False here is a failure of the operation itself and becomes a 500. A change that ran but did
    // not fit the present state is reported through outcome.result and becomes a 400.
    if (!apply_membership_change(store, change, outcome, published, error)) return {500, nullptr, "error: " + error};
    switch (outcome.result) {
    case Result::Exists: return bad("invalid: " + what + " exists already");
    case Result::Missing: return bad("invalid: there is no " + what);
    default: break;
    }
    std::string line = "Management: " + name;
    // Only the pubkey and the role id reach the log, each when set; an invite code is left out.
    for (const std::string *part : {&change.pubkey, &change.role.id})
        if (!part->empty()) line += " " + *part;
    log_info(line.c_str());
    return {200, cJSON_CreateTrue(), ""};
}

MethodAnswer role_method(EventStore &store, const std::string &name, const cJSON *params, int64_t now) {
    MembershipChange change;
    change.now = now;
    const bool with_pubkey = name == "assignrole" || name == "unassignrole";
    if (with_pubkey && !pubkey_param(params, 0, change.pubkey))
        return bad("invalid: " + name + " needs a pubkey of 64 hexadecimal characters as its first parameter");
    // The role id moves by one place: assignrole takes [pubkey, id], while createrole and
    // deleterole begin with the id.
    const cJSON *id = param(params, with_pubkey ? 1 : 0);
    if (!cJSON_IsString(id)) return bad("invalid: " + name + " needs a role id as a string");
    change.role.id = id->valuestring;
    if (std::string refusal = role_id_refusal(change.role.id); !refusal.empty()) return bad(refusal);
    if (name == "createrole" || name == "editrole") {
        Role &role = change.role;
        // Fields left out are passed on as empty strings, so editrole with only an id and a label
        // carries an empty description, color and order.
        if (!text_param(params, 1, role.label) || !text_param(params, 2, role.description) ||
            !text_param(params, 3, role.color) || !text_param(params, 4, role.order))
            return bad("invalid: " + name + " takes [id, label, description, color, order]");
        if (std::string refusal = role_fields_refusal(role); !refusal.empty()) return bad(refusal);
        change.op = name == "createrole" ? Op::CreateRole : Op::EditRole;
    } else {
        // The last case takes whatever name is left, so the caller must pass only the five role
        // methods.
        change.op = name == "deleterole" ? Op::DeleteRole : name == "assignrole" ? Op::AssignRole : Op::UnassignRole;
    }
    return changed(store, change, name, "role " + change.role.id);
}

MethodAnswer invite_method(EventStore &store, const std::string &name, const cJSON *params, int64_t now) {
    std::string error;
    if (name == "listinvites") {
        MembershipState state;
        if (!store.read_membership(state, error)) return {500, nullptr, "error: " + error};
        cJSON *result = cJSON_CreateArray();
        for (const Invite &invite : state.invites) {
            cJSON *item = cJSON_CreateObject();
            cJSON_AddStringToObject(item, "code", invite.code.c_str());
            // JSON numbers are doubles in cJSON, exact for whole numbers up to 2^53.
            cJSON_AddNumberToObject(item, "uses_left", static_cast<double>(invite.uses_left));
            cJSON_AddNumberToObject(item, "expires_at", static_cast<double>(invite.expires_at));
            cJSON_AddNumberToObject(item, "created_at", static_cast<double>(invite.created_at));
            cJSON_AddItemToArray(result, item);
        }
        return {200, result, ""};
    }
    MembershipChange change;
    change.now = now;
    if (name == "revokeinvite") {
        const cJSON *code = param(params, 0);
        if (!cJSON_IsString(code)) return bad("invalid: revokeinvite needs the code as its parameter");
        change.op = Op::RevokeInvite;
        change.invite.code = code->valuestring;
        // The wording does not repeat the code: an unknown one gives "there is no such invite
        // code".
        return changed(store, change, name, "such invite code");
    }
    // createinvite [uses, seconds valid]: one use, no expiry by default.
    const cJSON *uses = param(params, 0), *seconds = param(params, 1);
    // Returns true and leaves out at its default when the parameter is absent or null. The range
    // is tested after out is written, so after a false the value must not be used.
    auto whole = [](const cJSON *p, int64_t low, int64_t high, int64_t &out) {
        if (!p || cJSON_IsNull(p)) return true;
        if (!cJSON_IsNumber(p) || p->valuedouble != static_cast<double>(static_cast<int64_t>(p->valuedouble))) return false;
        out = static_cast<int64_t>(p->valuedouble);
        return out >= low && out <= high;
    };
    int64_t use_count = 1, valid = 0;
    // The longest validity is 10 * 365 * 86400 = 315360000 seconds. With [5, 3600] and now at
    // 1000000, the invite has 5 uses and expires at 1003600.
    if (!whole(uses, 1, 1000000, use_count) || !whole(seconds, 0, int64_t{10} * 365 * 86400, valid))
        return bad("invalid: createinvite takes [uses from 1 to 1000000, seconds it is valid (0: always)]");
    change.op = Op::AddInvite;
    change.invite.code = new_invite_code();
    change.invite.uses_left = use_count;
    // Zero stands for no expiry, so it must not be added to now, which would make the invite
    // expire at once.
    change.invite.expires_at = valid > 0 ? now + valid : 0;
    // An empty code means that no random code could be made; it must not reach the store.
    if (change.invite.code.empty()) return {500, nullptr, "error: the system's random source failed"};
    MembershipOutcome outcome;
    // Written directly rather than through changed, whose answer is a plain true: the client needs
    // the new code back.
    if (!store.change_membership(change, outcome, error)) return {500, nullptr, "error: " + error};
    log_info("Management: createinvite");
    cJSON *result = cJSON_CreateObject();
    cJSON_AddStringToObject(result, "code", change.invite.code.c_str());
    cJSON_AddNumberToObject(result, "uses_left", static_cast<double>(change.invite.uses_left));
    cJSON_AddNumberToObject(result, "expires_at", static_cast<double>(change.invite.expires_at));
    return {200, result, ""};
}

} // namespace

bool is_membership_method(const std::string &name) {
    return member_methods(name) || std::find(own_methods().begin(), own_methods().end(), name) != own_methods().end();
}

// management_answer records an authorization event for every membership method not named here, so
// a listing missing from this line could not be asked twice with the same event.
bool membership_method_reads_only(const std::string &name) {
    return name == "listallowedpubkeys" || name == "listroles" || name == "listinvites" ||
           name == "listeventsneedingmoderation";
}

std::vector<std::string> membership_method_names() { return own_methods(); }

// A pubkey that holds both roles appears once, because the result is a set.
std::set<std::string> management_role_holders() {
    std::set<std::string> out;
    for (std::string_view role : {kAdminRole, kModeratorRole})
        for (std::string &pubkey : members_holding(role)) out.insert(std::move(pubkey));
    return out;
}

// An administrator may call everything, even an unknown name, which is refused later as
// unsupported. A moderator needs both the role and a method from the moderators' list.
bool may_call(const std::string &pubkey, const std::string &method) {
    if (is_admin(pubkey)) return true;
    return holds_role(pubkey, kModeratorRole) && moderation_methods(method);
}

// The name must have passed is_membership_method, since the last line sends whatever is left to
// role_method. params may be null.
MethodAnswer run_membership_method(EventStore &store, const std::string &name, const cJSON *params, int64_t now) {
    std::string error;
    if (name == "listallowedpubkeys" || name == "listroles") {
        MembershipState state;
        // One read fills both the roles and the members, and the name decides which are listed.
        if (!store.read_membership(state, error)) return {500, nullptr, "error: " + error};
        cJSON *result = cJSON_CreateArray();
        if (name == "listroles") {
            for (const Role &role : state.roles) {
                cJSON *item = cJSON_CreateObject();
                cJSON_AddStringToObject(item, "id", role.id.c_str());
                cJSON_AddStringToObject(item, "label", role.label.c_str());
                cJSON_AddStringToObject(item, "description", role.description.c_str());
                cJSON_AddStringToObject(item, "color", role.color.c_str());
                cJSON_AddStringToObject(item, "order", role.order.c_str());
                cJSON_AddItemToArray(result, item);
            }
            return {200, result, ""};
        }
        for (const Member &member : state.members) {
            cJSON *item = cJSON_CreateObject();
            cJSON_AddStringToObject(item, "pubkey", member.pubkey.c_str());
            // The array is owned by item and filled in place; a member without roles gets an empty
            // array.
            cJSON *roles = cJSON_AddArrayToObject(item, "roles");
            for (const std::string &role : member.roles) cJSON_AddItemToArray(roles, cJSON_CreateString(role.c_str()));
            cJSON_AddItemToArray(result, item);
        }
        return {200, result, ""};
    }
    if (name == "listeventsneedingmoderation") {
        std::vector<ModerationEntry> reported;
        if (!store.reported_events(1000, reported, error)) return {500, nullptr, "error: " + error};
        cJSON *result = cJSON_CreateArray();
        for (const ModerationEntry &entry : reported) {
            cJSON *item = cJSON_CreateObject();
            cJSON_AddStringToObject(item, "id", entry.value.c_str());
            // The reason is left out, not sent empty, when there is none.
            if (!entry.reason.empty()) cJSON_AddStringToObject(item, "reason", entry.reason.c_str());
            cJSON_AddItemToArray(result, item);
        }
        return {200, result, ""};
    }
    if (name == "allowpubkey" || name == "unallowpubkey") {
        MembershipChange change;
        change.now = now;
        if (!pubkey_param(params, 0, change.pubkey))
            return bad("invalid: " + name + " needs 64 hexadecimal characters as its first parameter");
        change.op = name == "allowpubkey" ? Op::AddMember : Op::RemoveMember;
        return changed(store, change, name, "such member");
    }
    if (name == "createinvite" || name == "listinvites" || name == "revokeinvite")
        return invite_method(store, name, params, now);
    return role_method(store, name, params, now);
}
