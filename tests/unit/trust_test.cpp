/*
 * Checks how many leading zero bits an event id is credited with and when its proof of work is
 * refused, then which keys compute_trust lets into the trusted set. The trust tests keep follow
 * lists in a Lists object and hand them over through the callback that source() returns, so no
 * database is involved. The outcome is read from the snapshot that compute_trust fills.
 */
#include <gtest/gtest.h>

#include <map>

#include "nostr/pow.h"
#include "relay/trust.h"

namespace {

// Pads n in hex to 64 digits, so key(10) is 62 zeros and then 0a; the 65th byte holds the
// terminator.
std::string key(int n) {
    char buf[65];
    std::snprintf(buf, sizeof buf, "%064x", n);
    return buf;
}

EventRecord with_tags(std::string id, std::vector<std::vector<std::string>> tags) {
    EventRecord e;
    e.id = std::move(id);
    e.tags = std::move(tags);
    return e;
}

TEST(Pow, LeadingZeroBitsCountsWithinTheFirstNonzeroDigit) {
    // Each leading zero digit is worth four bits and the first nonzero digit adds its own: 002f
    // gives 8 for the zeros and 2 for binary 0010, hence 10.
    const std::pair<std::string, int> cases[] = {
        {"000000000e9d97a1ab09fc381030b346cdd7a142ad57e6df0b46dc9bef6c7e2d", 36},
        {"002f" + std::string(60, 'f'), 10},
        {"8" + std::string(63, '0'), 0},
        {"7" + std::string(63, '0'), 1},
        {"1" + std::string(63, '0'), 3},
        {std::string(64, '0'), 256},
    };
    for (const auto &[id, bits] : cases) EXPECT_EQ(leading_zero_bits(id), bits) << id;
}

TEST(Pow, RefusalChecksTheIdAndTheCommittedTarget) {
    const std::string twenty = "00000f" + std::string(58, 'f'); // 20 bits
    struct Case {
        const char *what;
        EventRecord event;
        std::string starts; // "" for accepted
    };
    const Case cases[] = {
        {"enough bits, target committed", with_tags(twenty, {{"nonce", "1", "20"}}), ""},
        {"target above the floor", with_tags(twenty, {{"nonce", "1", "18"}}), ""},
        {"too few bits", with_tags("0000ff" + std::string(58, 'f'), {{"nonce", "1", "20"}}), "pow: difficulty 16 is less than 18"},
        // Lucky: the id has the bits, but the miner aimed lower.
        {"target below the floor", with_tags(twenty, {{"nonce", "1", "10"}}), "pow: committed target 10"},
        {"no target", with_tags(twenty, {{"nonce", "1"}}), "pow: a nonce tag must commit"},
        {"no nonce tag", with_tags(twenty, {}), "pow: a nonce tag must commit"},
        {"target not a number", with_tags(twenty, {{"nonce", "1", "twenty"}}), "pow: the nonce tag's target is not"},
        {"target with trailing text", with_tags(twenty, {{"nonce", "1", "20x"}}), "pow: the nonce tag's target is not"},
        {"negative target", with_tags(twenty, {{"nonce", "1", "-5"}}), "pow: the nonce tag's target is not"},
    };
    for (const Case &c : cases) {
        const std::string refusal = pow_refusal(c.event, 18);
        // An empty prefix matches any string under starts_with, so accepted events need this exact
        // comparison.
        if (c.starts.empty())
            EXPECT_EQ(refusal, "") << c.what;
        else
            EXPECT_TRUE(refusal.starts_with(c.starts)) << c.what << ": " << refusal;
    }
    // With a floor of 0, an id without a single leading zero bit and without a nonce tag passes.
    EXPECT_EQ(pow_refusal(with_tags(std::string(64, 'f'), {}), 0), "");
}

// Follow lists in memory, as the store would give them: every stored list of the authors asked.
struct Lists {
    std::vector<EventRecord> events;
    int reads = 0;
    void follow(const std::string &author, std::vector<std::string> targets, int64_t at = 100, std::string id = "") {
        EventRecord e;
        e.pubkey = author;
        e.kind = 3;
        e.created_at = at;
        e.id = id.empty() ? std::to_string(events.size()) : id;
        e.p_targets = std::move(targets);
        events.push_back(std::move(e));
    }
    FollowListSource source() {
        // The function captures this, so the Lists object must outlive it. Lists go out in
        // insertion order, outdated ones included, which leaves picking the newest to
        // compute_trust.
        return [this](const std::vector<std::string> &authors, const std::function<void(const EventRecord &)> &sink, std::string &) {
            reads++;
            for (const EventRecord &e : events)
                if (std::find(authors.begin(), authors.end(), e.pubkey) != authors.end()) sink(e);
            return true;
        };
    }
};

bool trusts(const TrustSnapshot &s, const std::string &hex) {
    PubkeyBytes k;
    return pubkey_bytes(hex, k) && s.trusted.contains(k);
}

TEST(Trust, DepthsFollowTheNewestListsAndSkipWhatIsNotAKey) {
    Lists lists;
    const std::string root = key(1), friend1 = key(2), friend2 = key(3), far = key(4), stale = key(5);
    lists.follow(root, {stale}, 50);
    // One bad entry has the wrong length; the other has 64 characters but ends in G, so a length
    // check alone would let it in.
    lists.follow(root, {friend1, "not-a-key", key(2).substr(1) + "G", friend2}, 100); // newest wins
    lists.follow(friend1, {far});
    TrustSettings settings;
    settings.roots = {root};
    for (int depth : {1, 2}) {
        settings.depth = depth;
        TrustSnapshot s;
        std::string error;
        ASSERT_TRUE(compute_trust(settings, lists.source(), s, error)) << error;
        EXPECT_TRUE(trusts(s, root) && trusts(s, friend1) && trusts(s, friend2)) << depth;
        EXPECT_FALSE(trusts(s, stale)) << depth;
        EXPECT_EQ(trusts(s, far), depth == 2);
        // The root and its two friends make 3; far, followed by friend1, is the fourth at depth 2.
        EXPECT_EQ(s.trusted.size(), depth == 1 ? 3u : 4u);
        // At depth 2 the depth-1 keys' lists make the set too: a change of theirs counts.
        PubkeyBytes f;
        pubkey_bytes(friend1, f);
        EXPECT_EQ(s.sources.contains(f), depth == 2);
    }
}

TEST(Trust, MaxTrustedBoundsTheSetRootsFirst) {
    Lists lists;
    std::vector<std::string> many;
    for (int i = 100; i < 100100; i++) many.push_back(key(i));
    lists.follow(key(1), many);
    TrustSettings settings;
    settings.roots = {key(1), key(2)};
    settings.depth = 2;
    // The two roots leave 998 places for 100,000 follows. key(2) is in nobody's list here, so it
    // gets in only as a root.
    settings.max_trusted = 1000;
    TrustSnapshot s;
    std::string error;
    ASSERT_TRUE(compute_trust(settings, lists.source(), s, error));
    EXPECT_EQ(s.trusted.size(), 1000u);
    EXPECT_TRUE(trusts(s, key(1)) && trusts(s, key(2)) && trusts(s, key(100)));
    EXPECT_FALSE(trusts(s, key(100099)));
}

TEST(Trust, ReadsManyAuthorsInBoundedGroupsAndKeepsTheSetOnFailure) {
    Lists lists;
    std::vector<std::string> friends;
    for (int i = 10; i < 12010; i++) friends.push_back(key(i));
    lists.follow(key(1), friends);
    // Only the last of the 12,000 friends follows key(99999), so that key goes missing if the
    // final group is dropped. One read for the root and one for all friends would make 2, hence
    // the check for more.
    lists.follow(key(12009), {key(99999)});
    TrustSettings settings;
    settings.roots = {key(1)};
    settings.depth = 2;
    TrustSnapshot s;
    std::string error;
    ASSERT_TRUE(compute_trust(settings, lists.source(), s, error));
    EXPECT_TRUE(trusts(s, key(99999)));
    EXPECT_GT(lists.reads, 2); // the 12,000 depth-1 authors were not asked for in one read

    TrustSnapshot kept = s;
    FollowListSource failing = [](const std::vector<std::string> &, const std::function<void(const EventRecord &)> &, std::string &e) {
        e = "disk on fire";
        return false;
    };
    // The snapshot from the successful run is passed in again, so a failed run that cleared or
    // part-filled it would show in its size.
    EXPECT_FALSE(compute_trust(settings, failing, s, error));
    EXPECT_EQ(error, "disk on fire");
    EXPECT_EQ(s.trusted.size(), kept.trusted.size());
}

} // namespace
