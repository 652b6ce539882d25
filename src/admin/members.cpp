// pellmire-admin: the relay's key, its members, roles and invite codes. Changes go through the
// relay's own membership code, so that the tool publishes the same signed events a running relay
// would (the member list, additions and removals, roles).
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "admin.h"
#include "app/config.h"
#include "nip19.h"
#include "nostr_common.h"
#include "nostr/pubkey_text.h"
#include "relay/membership.h"
#include "relay/relay_key.h"
#include "store/membership.h"
#include "utils.h"

namespace {

using Op = MembershipChange::Op;
using Result = MembershipOutcome::Result;

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

// Fills the global g_relay_key, from which run_relay_key prints the pubkey. The created flag is
// required by the call but not used, so a newly made key is treated like an old one.
bool load_key() {
    bool created = false;
    std::string error;
    if (!load_relay_key(relay_key_path(), g_relay_key, created, error)) {
        admin_error(error);
        return false;
    }
    return true;
}

// "7d", "12h", "30m", "90s" or plain seconds.
bool parse_duration(const std::string &text, int64_t &seconds) {
    if (text.empty()) return false;
    int64_t unit = 1;
    std::string digits = text;
    switch (text.back()) {
    case 'd': unit = 86400; break;
    case 'h': unit = 3600; break;
    case 'm': unit = 60; break;
    case 's': unit = 1; break;
    default: digits.push_back('s');
    }
    digits.pop_back();
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    seconds = std::stoll(digits) * unit;
    return seconds > 0;
}

// Waits for the verdicts of the events the change submitted: the tool must not stop its store
// before they are stored.
bool await_published(EventStore &store, size_t published) {
    size_t answered = 0;
    bool ok = true;
    while (answered < published && !store.failed()) {
        store.wait();
        for (StoreCompletion &c : store.take()) {
            // Other completions, and verdicts on events that came from elsewhere, do not answer
            // this change; counting them would end the wait too early.
            if (c.kind != StoreCompletion::Kind::Verdict || c.from_elsewhere) continue;
            answered++;
            if (!c.verdict.accepted) {
                admin_error("the relay's event of kind " + std::to_string(c.event->kind) + " was not stored: " + c.verdict.reason);
                ok = false;
            }
        }
    }
    // The comparison catches a store that failed midway: the loop then ends with fewer answers
    // than events, which must not pass as success.
    return ok && answered == published;
}

// The common path of every change except making an invite: apply it, turn the outcome into a
// message, wait for the published events, and only then print the success line. The text in what
// completes the refusals, so "role x" becomes "there is no role x", and done is the line for
// success.
int apply(EventStore &store, const MembershipChange &change, const std::string &done, const std::string &what) {
    MembershipOutcome outcome;
    size_t published = 0;
    std::string error;
    if (!apply_membership_change(store, change, outcome, published, error)) {
        admin_error("cannot change the members: " + error);
        return 1;
    }
    if (outcome.result == Result::Exists) {
        admin_error(what + " exists already");
        return 1;
    }
    if (outcome.result == Result::Missing) {
        admin_error("there is no " + what);
        return 1;
    }
    if (!await_published(store, published)) return 1;
    // An unchanged result still exits with 0, so a script may repeat a command such as add-member
    // without seeing a failure.
    std::printf("%s%s\n", done.c_str(), outcome.result == Result::Unchanged ? " (nothing to change)" : "");
    return 0;
}

// Reads the whole membership state once and prints the part that the command names. The last
// branch stands for invites, since run_members passes only three commands here.
int print_members(EventStore &store, const std::string &command) {
    MembershipState state;
    std::string error;
    if (!store.read_membership(state, error)) {
        admin_error("cannot read the members: " + error);
        return 1;
    }
    if (command == "members") {
        for (const Member &m : state.members) {
            std::string line = m.pubkey;
            for (const std::string &role : m.roles) line += " " + role;
            std::printf("%s\n", line.c_str());
        }
    } else if (command == "roles") {
        for (const Role &r : state.roles)
            std::printf("%s label=%s color=%s order=%s %s\n", r.id.c_str(), r.label.c_str(), r.color.c_str(),
                        r.order.c_str(), r.description.c_str());
    } else {
        const int64_t t = now();
        for (const Invite &i : state.invites) {
            // A code with no uses left is called used even if it has expired as well. An
            // expires_at of 0 means no expiry, and a code whose expiry equals the current second
            // already counts as expired.
            const char *state_word = i.uses_left <= 0 ? "used" : (i.expires_at != 0 && i.expires_at <= t) ? "expired" : "valid";
            std::printf("%s uses_left=%lld expires_at=%lld %s\n", i.code.c_str(), static_cast<long long>(i.uses_left),
                        static_cast<long long>(i.expires_at), state_word);
        }
    }
    return 0;
}

bool pubkey_argument(const std::string &command, const std::string &text, std::string &hex) {
    if (nostr_pubkey_from_text(text, hex) == NOSTR_SUCCESS) return true;
    admin_error(command + " needs a pubkey: " + pubkey_text_problem(text));
    return false;
}

} // namespace

// parse_options uses it to accept and count arguments, and main uses it to route to run_members. A
// new member command needs its name here, its count in members_command_arguments and a branch in
// run_members.
bool is_members_command(const std::string &command) {
    static const std::set<std::string> commands = {"relay-key", "invite", "invites", "revoke-invite", "members",
                                                   "roles", "create-role", "edit-role", "delete-role", "assign-role",
                                                   "unassign-role", "add-member", "remove-member"};
    return commands.contains(command);
}

// run_members reads args[0] and args[1] on the strength of these counts. A command that takes an
// argument but is not listed falls through to 0, and parse_options would refuse that argument as
// unexpected.
size_t members_command_arguments(const std::string &command) {
    if (command == "assign-role" || command == "unassign-role") return 2;
    if (command == "revoke-invite" || command == "create-role" || command == "edit-role" || command == "delete-role" ||
        command == "add-member" || command == "remove-member")
        return 1;
    return 0;
}

// Goes from hex to the 32 raw bytes and from there to the npub form, as the encoder works on
// bytes. The flush decides the exit status, so that output which could not be written does not
// look like success.
int run_relay_key() {
    if (!load_key()) return 1;
    unsigned char bytes[32];
    char npub[NOSTR_NIP19_KEY_SIZE];
    if (nostr_hex_to_bytes(g_relay_key.pubkey.c_str(), bytes, 32) != 0 || nostr_nip19_encode_key("npub", bytes, npub) != 0) {
        admin_error("cannot name the relay's pubkey");
        return 1;
    }
    std::printf("%s\n%s\n", g_relay_key.pubkey.c_str(), npub);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int run_members(EventStore &store, const std::string &command, const std::vector<std::string> &args,
                const std::map<std::string, std::string> &options) {
    // The listings return before the key is loaded, so they do not depend on the key file.
    if (command == "members" || command == "roles" || command == "invites") return print_members(store, command);
    if (!load_key()) return 1;
    // Gives an empty string for an option that is absent, so --label "" and no --label look the
    // same to the code below.
    auto option = [&](const char *name) {
        auto found = options.find(name);
        return found == options.end() ? std::string() : found->second;
    };
    MembershipChange change;
    // Taken once, so that an invite's expiry is counted from the same second that the change
    // itself carries.
    change.now = now();
    if (command == "invite") {
        int64_t uses = 1, valid = 0;
        if (!option("--uses").empty()) {
            const std::string text = option("--uses");
            if (text.size() > 7 || text.find_first_not_of("0123456789") != std::string::npos || (uses = std::stoll(text)) < 1) {
                admin_error("--uses needs a count from 1 to 1000000, not '" + text + "'");
                return 1;
            }
        }
        if (!option("--expires").empty() && !parse_duration(option("--expires"), valid)) {
            admin_error("--expires needs a duration such as 7d, 12h, 30m or 3600, not '" + option("--expires") + "'");
            return 1;
        }
        change.op = Op::AddInvite;
        change.invite.code = new_invite_code();
        change.invite.uses_left = uses;
        // valid stays 0 without --expires, and 0 is stored as no expiry. With 7d at time
        // 1700000000 the code expires at 1700000000 + 604800 = 1700604800.
        change.invite.expires_at = valid > 0 ? change.now + valid : 0;
        MembershipOutcome outcome;
        std::string error;
        // Goes to the store directly, not through apply, so there are no published events to wait
        // for. An empty code short-circuits the test before the store is touched and leaves error
        // empty, which is how the message tells a failed random source from a store error.
        if (change.invite.code.empty() || !store.change_membership(change, outcome, error)) {
            admin_error("cannot make an invite code: " + (error.empty() ? std::string("the random source failed") : error));
            return 1;
        }
        std::printf("%s\n", change.invite.code.c_str());
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (command == "revoke-invite") {
        change.op = Op::RevokeInvite;
        change.invite.code = args[0];
        return apply(store, change, "revoked " + args[0], "invite code " + args[0]);
    }
    if (command == "add-member" || command == "remove-member") {
        if (!pubkey_argument(command, args[0], change.pubkey)) return 1;
        change.op = command == "add-member" ? Op::AddMember : Op::RemoveMember;
        return apply(store, change, (command == "add-member" ? "added member " : "removed member ") + change.pubkey,
                     "member " + change.pubkey);
    }
    const bool with_pubkey = command == "assign-role" || command == "unassign-role";
    if (with_pubkey && !pubkey_argument(command, args[0], change.pubkey)) return 1;
    // The role id is the second argument after a pubkey and otherwise the first: "assign-role
    // PUBKEY mod" takes args[1], "delete-role mod" takes args[0].
    change.role.id = args[with_pubkey ? 1 : 0];
    if (std::string refusal = role_id_refusal(change.role.id); !refusal.empty()) {
        // Cuts off the prefix meant for relay clients before showing the reason. This relies on
        // the refusal starting with those nine characters; substr would throw on a shorter text.
        admin_error(refusal.substr(std::string_view("invalid: ").size()));
        return 1;
    }
    if (command == "create-role" || command == "edit-role") {
        change.role.label = option("--label");
        change.role.description = option("--description");
        change.role.color = option("--color");
        change.role.order = option("--order");
        if (std::string refusal = role_fields_refusal(change.role); !refusal.empty()) {
            admin_error(refusal.substr(std::string_view("invalid: ").size()));
            return 1;
        }
        change.op = command == "create-role" ? Op::CreateRole : Op::EditRole;
        return apply(store, change, (command == "create-role" ? "created role " : "edited role ") + change.role.id,
                     "role " + change.role.id);
    }
    // Only delete-role, assign-role and unassign-role get this far, so the last alternative needs
    // no test of its own. A missing outcome is worded in terms of the role for all three.
    change.op = command == "delete-role" ? Op::DeleteRole : command == "assign-role" ? Op::AssignRole : Op::UnassignRole;
    const std::string done = command == "delete-role" ? "deleted role " + change.role.id
                             : command == "assign-role" ? "assigned role " + change.role.id + " to " + change.pubkey
                                                        : "unassigned role " + change.role.id + " from " + change.pubkey;
    return apply(store, change, done, "role " + change.role.id);
}
