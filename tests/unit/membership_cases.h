// What every store answers to the membership changes, checked on two stores over one database as
// two relay processes would hold them (or one store twice, where a file takes one writer).
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "store/event_store.h"

// Runs as one long scenario, so both stores must start without members, roles or invites: later
// checks compare whole lists and build on what earlier steps left. When one and other are the same
// store, the race at the end calls it from two threads at once.
inline void expect_membership_kept(EventStore &one, EventStore &other) {
    using Op = MembershipChange::Op;
    using R = MembershipOutcome::Result;
    // In ascending order, the order in which the member list is expected back.
    const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
    // Time is passed in as now, so expiry is tested without waiting; fields an operation does not
    // need stay empty or at their defaults.
    auto change = [](Op op, std::string pubkey, std::string role, std::string code, int64_t now) {
        MembershipChange m;
        m.op = op;
        m.pubkey = std::move(pubkey);
        m.role.id = std::move(role);
        m.invite.code = std::move(code);
        m.now = now;
        return m;
    };
    // Two uses for three claimants: a and b spend them, so c finds the code used up.
    MembershipChange two_uses = change(Op::AddInvite, "", "", "code-two-uses", 100);
    two_uses.invite.uses_left = 2;
    MembershipChange expiring = change(Op::AddInvite, "", "", "code-expiring", 100);
    // Claimed below at exactly 200 and refused: the code has already expired at the second given
    // here.
    expiring.invite.expires_at = 200;
    MembershipChange role = change(Op::CreateRole, "", "moderator", "", 100);
    role.role.label = "Moderator";
    role.role.color = "120";
    struct Step {
        EventStore *store;
        MembershipChange change;
        R result;
    };
    // The order matters. All three claims by c are refused, so c is still no member when the role
    // is assigned at 160, and that assignment is what lets c in. b is removed while holding the
    // role and comes back at 180 without it.
    const std::vector<Step> steps = {
        {&one, two_uses, R::Done},
        {&other, two_uses, R::Exists},
        {&one, expiring, R::Done},
        {&one, change(Op::ClaimInvite, a, "", "code-two-uses", 150), R::Done},
        {&other, change(Op::ClaimInvite, a, "", "code-two-uses", 150), R::AlreadyMember}, // no use taken
        {&other, change(Op::ClaimInvite, b, "", "code-two-uses", 150), R::Done},
        {&one, change(Op::ClaimInvite, c, "", "code-two-uses", 150), R::UsedUp},
        {&one, change(Op::ClaimInvite, c, "", "code-expiring", 200), R::Expired},
        {&one, change(Op::ClaimInvite, c, "", "code-unknown", 150), R::Missing},
        {&other, role, R::Done},
        {&one, role, R::Exists},
        {&one, change(Op::EditRole, "", "nobody", "", 100), R::Missing},
        {&one, change(Op::AssignRole, c, "nobody", "", 100), R::Missing},
        {&one, change(Op::AssignRole, c, "moderator", "", 160), R::Done}, // c becomes a member
        {&other, change(Op::AssignRole, c, "moderator", "", 160), R::Unchanged},
        {&one, change(Op::AssignRole, a, "moderator", "", 160), R::Done},
        {&other, change(Op::UnassignRole, a, "moderator", "", 160), R::Done},
        {&other, change(Op::UnassignRole, a, "moderator", "", 160), R::Unchanged},
        {&one, change(Op::AssignRole, b, "moderator", "", 160), R::Done},
        {&one, change(Op::RemoveMember, b, "", "", 170), R::Done}, // with its roles
        {&one, change(Op::RemoveMember, b, "", "", 170), R::Unchanged},
        {&other, change(Op::AddMember, b, "", "", 180), R::Done},
        {&other, change(Op::AddMember, b, "", "", 181), R::Unchanged},
        {&one, change(Op::RevokeInvite, "", "", "code-expiring", 100), R::Done},
        {&one, change(Op::RevokeInvite, "", "", "code-expiring", 100), R::Missing},
    };
    std::string error;
    // Read before the first change, as the baseline the other store's counter has to pass.
    const int64_t before = one.moderation_version();
    for (size_t i = 0; i < steps.size(); i++) {
        SCOPED_TRACE("step " + std::to_string(i));
        MembershipOutcome outcome;
        outcome.result = R::Unchanged;
        // A refusal such as Expired or Missing still returns true and is told by the result; false
        // means the change could not be carried out, and ends the check here.
        ASSERT_TRUE(steps[i].store->change_membership(steps[i].change, outcome, error)) << error;
        EXPECT_EQ(outcome.result, steps[i].result);
    }
    // Every process polls the one counter: the members and roles moved it (a listening store
    // reads it every so often).
    for (int i = 0; i < 100 && other.moderation_version() <= before; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The wait above lasts at most 5 seconds, 100 sleeps of 50 ms.
    EXPECT_GT(other.moderation_version(), before);

    MembershipState state;
    ASSERT_TRUE(other.read_membership(state, error)) << error;
    // The times are those of joining: a by its claim at 150, b by being added again at 180 (the
    // repeat at 181 changed nothing), c by its role at 160.
    EXPECT_EQ(state.members, (std::vector<Member>{{a, {}, 150}, {b, {}, 180}, {c, {"moderator"}, 160}}));
    EXPECT_EQ(state.roles, (std::vector<Role>{{"moderator", "Moderator", "", "120", ""}}));
    // A used-up code stays listed with no uses left, while the revoked one is gone.
    EXPECT_EQ(state.invites, (std::vector<Invite>{{"code-two-uses", 0, 0, 100}}));

    // A code expired for long is forgotten once another is added; one expired lately is kept.
    MembershipChange old_code = change(Op::AddInvite, "", "", "code-expired-long-ago", 100);
    old_code.invite.expires_at = 1000;
    MembershipChange late_code = change(Op::AddInvite, "", "", "code-expired-lately", 100);
    late_code.invite.expires_at = 2000;
    // The last add comes 1 past the limit for the code that expired at 1000, and 999 short of it
    // for the one that expired at 2000.
    for (const MembershipChange &add : {old_code, late_code, change(Op::AddInvite, "", "", "code-later", 1001 + kForgetExpiredInvites)}) {
        MembershipOutcome added;
        ASSERT_TRUE(one.change_membership(add, added, error)) << error;
    }
    ASSERT_TRUE(other.read_membership(state, error)) << error;
    std::vector<std::string> codes;
    for (const Invite &invite : state.invites) codes.push_back(invite.code);
    // Sorted by code, not by when they were added.
    EXPECT_EQ(codes, (std::vector<std::string>{"code-expired-lately", "code-later", "code-two-uses"}));

    // A deleted role goes from every member who held it.
    MembershipOutcome outcome;
    ASSERT_TRUE(one.change_membership(change(Op::DeleteRole, "", "moderator", "", 100), outcome, error)) << error;
    ASSERT_TRUE(other.read_membership(state, error)) << error;
    EXPECT_TRUE(state.roles.empty());
    // The last member is c, the one remaining holder of the role.
    EXPECT_TRUE(state.members.back().roles.empty());

    // Both racing to claim a code of five uses for twenty newcomers: five get in.
    MembershipChange five = change(Op::AddInvite, "", "", "code-five-uses", 100);
    five.invite.uses_left = 5;
    ASSERT_TRUE(one.change_membership(five, outcome, error)) << error;
    std::atomic<int> admitted{0};
    // Each thread claims for ten keys of its own, ending in 0 to 9, so no claim is refused as
    // AlreadyMember. Outcome and error are local because both threads run this at once.
    const auto race = [&](EventStore *store, char first) {
        for (int i = 0; i < 10; i++) {
            MembershipOutcome o;
            std::string e;
            EXPECT_TRUE(store->change_membership(change(Op::ClaimInvite, std::string(63, first) + char('0' + i), "",
                                                        "code-five-uses", 150),
                                                 o, e))
                << e;
            if (o.result == R::Done) admitted++;
        }
    };
    std::thread x(race, &one, 'd'), y(race, &other, 'e');
    x.join();
    y.join();
    // More than five would mean two claims spent the same use; fewer, that a use was lost.
    EXPECT_EQ(admitted.load(), 5);
    ASSERT_TRUE(one.read_membership(state, error)) << error;
    // a, b and c plus the five admitted.
    EXPECT_EQ(state.members.size(), 8u);
}
