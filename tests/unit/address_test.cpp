/*
 * Checks how address text is parsed into ranges, matched against them, turned into a per-client
 * key and picked out of proxy headers. Most tests walk a table of rows and print the row's inputs
 * on failure, so a new rule is usually one more row. The trusted list of the last test goes
 * through the same range parser that the first two tests pin down. Throughout, an IPv4 address
 * written in its ::ffff: form is expected to act as the plain IPv4 address.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/address.h"

namespace {

// A text that does not parse fails the calling test but does not stop it; the entry is left out,
// so the result can be shorter than the list given.
std::vector<IpRange> ranges(std::initializer_list<const char *> texts) {
    std::vector<IpRange> out;
    for (const char *text : texts) {
        auto range = parse_ip_range(text);
        EXPECT_TRUE(range) << text;
        if (range) out.push_back(*range);
    }
    return out;
}

TEST(IpRange, MatchesTable) {
    struct Case {
        const char *range;
        const char *address;
        bool match;
    };
    const Case cases[] = {
        {"10.0.0.0/8", "10.255.1.2", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"10.1.2.3/8", "10.9.9.9", true}, // host bits of the base are ignored
        {"192.168.1.0/23", "192.168.0.200", true},
        {"192.168.1.0/23", "192.168.2.1", false},
        {"172.16.0.0/12", "172.31.255.255", true},
        {"172.16.0.0/12", "172.32.0.0", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "::1", false}, // families never match each other
        {"203.0.113.7", "203.0.113.7", true},
        {"203.0.113.7", "203.0.113.8", false},
        {"127.0.0.0/8", "::ffff:127.0.0.1", true}, // a dual-stack socket's IPv4 peer
        {"::ffff:10.0.0.0/104", "10.2.3.4", true},
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"fd00::/7", "fdff::1", true},
        {"fd00::/7", "fc00::1", true},
        {"fd00::/7", "fe00::1", false},
        {"2001:db8::1:0/113", "2001:db8::1:7fff", true},
        {"2001:db8::1:0/113", "2001:db8::1:8000", false},
        {"::/0", "2001:db8::1", true},
        {"::1", "::1", true},
        {"::1", "::2", false},
        {"[::1]", "::1", true},
        {"10.0.0.0/8", "not an address", false},
    };
    for (const Case &c : cases) {
        auto range = parse_ip_range(c.range);
        // Must be an ASSERT: the next line dereferences the optional.
        ASSERT_TRUE(range) << c.range;
        EXPECT_EQ(in_any_range(c.address, {*range}), c.match) << c.range << " " << c.address;
    }
}

TEST(IpRange, RefusesMalformed) {
    // The bounds are 32 bits for IPv4 and 128 for IPv6. A mapped range needs at least 96, since
    // /95 would reach past the IPv4 addresses.
    for (const char *text : {"", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/8x", "10.0.0.0/-1", "10.0.0",
                             "example.com", "10.0.0.0/8/8", "1.2.3.4 ", "::ffff:10.0.0.0/95"})
        EXPECT_FALSE(parse_ip_range(text)) << text;
}

TEST(AddressKey, AnIpv6ClientIsItsPrefixAnIpv4OneItsAddress) {
    struct Case {
        const char *address;
        int prefix;
        const char *key;
    };
    // In the /57 rows, 48 bits fill three groups and 9 fall in the fourth: 0x82 keeps only 0x80,
    // while 0x2 becomes 0. A full /128 key carries no suffix, and text that is no address comes
    // back unchanged.
    const Case cases[] = {
        {"2001:db8:1:2::1", 64, "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", 64, "2001:db8:1:2::/64"}, // the same /64
        {"2001:db8:1:3::1", 64, "2001:db8:1:3::/64"},                  // the next one
        {"[2001:db8:1:2::9]", 64, "2001:db8:1:2::/64"},
        {"2001:db8:1:2:3:4:5:6", 56, "2001:db8:1::/56"},
        {"2001:db8:1:2:3:4:5:6", 57, "2001:db8:1::/57"},
        {"2001:db8:1:82:3:4:5:6", 57, "2001:db8:1:80::/57"}, // a prefix inside a group
        {"2001:db8:1:2:3:4:5:6", 128, "2001:db8:1:2:3:4:5:6"},
        {"2001:db8:1:2:3:4:5:6", 127, "2001:db8:1:2:3:4:5:6/127"},
        {"::1", 64, "::/64"},
        // IPv4, and IPv4 as a dual-stack socket reports it, stays one address each.
        {"203.0.113.5", 64, "203.0.113.5"},
        {"203.0.113.6", 64, "203.0.113.6"},
        {"::ffff:203.0.113.5", 64, "203.0.113.5"},
        {"::ffff:203.0.113.5", 1, "203.0.113.5"},
        {"", 64, ""},
        {"not an address", 64, "not an address"},
    };
    for (const Case &c : cases) EXPECT_EQ(address_key(c.address, c.prefix), c.key) << c.address << " /" << c.prefix;
}

TEST(ClientAddress, BelievesForwardedHeadersOnlyFromTrustedProxies) {
    const auto trusted = ranges({"127.0.0.1", "10.0.0.0/8"});
    struct Case {
        const char *peer, *forwarded_for, *real_ip, *expected;
    };
    const Case cases[] = {
        {"127.0.0.1", "", "", "127.0.0.1"},
        {"127.0.0.1", "203.0.113.5", "", "203.0.113.5"},
        {"::ffff:127.0.0.1", "203.0.113.5", "", "203.0.113.5"},
        // The rightmost hop that is not ours: what the client wrote left of it proves nothing.
        {"127.0.0.1", "198.51.100.1, 203.0.113.5", "", "203.0.113.5"},
        {"127.0.0.1", "198.51.100.1, 203.0.113.5, 10.1.1.1", "", "203.0.113.5"},
        {"127.0.0.1", "203.0.113.5,10.1.1.1,10.2.2.2", "", "203.0.113.5"},
        {"127.0.0.1", "2001:db8::5", "", "2001:db8::5"},
        {"127.0.0.1", "", "198.51.100.7", "198.51.100.7"},
        {"127.0.0.1", "203.0.113.5", "198.51.100.7", "203.0.113.5"}, // X-Forwarded-For first
        {"127.0.0.1", "garbage", "198.51.100.7", "198.51.100.7"},
        {"127.0.0.1", "10.1.1.1", "", "10.1.1.1"}, // only our proxies: the farthest of them
        // An untrusted peer's headers are ignored.
        {"192.0.2.1", "203.0.113.5", "198.51.100.7", "192.0.2.1"},
        {"::ffff:192.0.2.1", "203.0.113.5", "", "192.0.2.1"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(client_address(c.peer, c.forwarded_for, c.real_ip, trusted), c.expected)
            << c.peer << " | " << c.forwarded_for << " | " << c.real_ip;
    EXPECT_EQ(client_address("127.0.0.1", "203.0.113.5", "", {}), "127.0.0.1"); // no proxy is trusted
}

} // namespace
