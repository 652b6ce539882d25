/*
 * Checks two pieces of the relay's authentication: the random challenge handed to clients, and the
 * decision whether a request to vanish is addressed to this relay. The second is a table of events
 * set against a public URL and a host.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "relay/auth.h"

TEST(Auth, ChallengesAreFreshHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; i++) {
        const std::string challenge = make_challenge();
        // 32 hex digits can hold 128 bits, so with good randomness a repeat among 100 draws is
        // practically impossible.
        ASSERT_EQ(challenge.size(), 32u);
        EXPECT_EQ(challenge.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_TRUE(seen.insert(challenge).second);
    }
}

TEST(Auth, ARequestToVanishNamesTheRelayByItsUrlOrAllRelays) {
    const auto request = [](std::vector<std::vector<std::string>> tags) {
        EventRecord event;
        event.kind = 62;
        event.tags = std::move(tags);
        return event;
    };
    struct Case {
        const char *name;
        EventRecord event;
        const char *public_url, *host;
        bool named;
    };
    // The host counts only while the public URL is empty; once a URL is set, the tag has to name
    // that URL. One matching relay tag among several is enough, a trailing slash makes no
    // difference, and ALL_RELAYS must be in capitals and in a relay tag.
    const Case cases[] = {
        {"every relay", request({{"relay", "ALL_RELAYS"}}), "", "", true},
        {"the public URL", request({{"relay", "wss://other.example"}, {"relay", "wss://relay.example.org/"}}), "wss://relay.example.org", "", true},
        {"the host it was reached by", request({{"relay", "ws://127.0.0.1:7000"}}), "", "127.0.0.1:7000", true},
        {"another relay", request({{"relay", "wss://other.example"}}), "wss://relay.example.org", "relay.example.org", false},
        {"the host, though a public URL is set", request({{"relay", "ws://127.0.0.1:7000"}}), "wss://relay.example.org", "127.0.0.1:7000", false},
        {"no relay tag", request({{"p", "ALL_RELAYS"}}), "", "", false},
        {"lower-case all_relays", request({{"relay", "all_relays"}}), "", "", false},
        {"a URL, with nothing to compare it to (tools without public_url)", request({{"relay", "ws://127.0.0.1:7000"}}), "", "", false},
    };
    for (const Case &c : cases) EXPECT_EQ(names_relay(c.event, c.public_url, c.host), c.named) << c.name;
}
