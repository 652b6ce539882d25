/*
 * Feeds a table of URLs to comparable_url and checks the single spelling it gives back, or nullopt
 * for input it refuses: another scheme, no scheme, user info or an empty host.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "relay/http_auth.h"

// A port goes only when it is the default of its own scheme, so ws with :80 loses it and https
// with :80 keeps it. The fragment is dropped, while the case of the path stays.
TEST(ComparableUrl, NormalisesSchemeHostPortAndEmptyPathOnly) {
    struct Case {
        const char *url;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"wss://relay.example.org", "https://relay.example.org/"},
        {"HTTPS://Relay.Example.ORG:443/", "https://relay.example.org/"},
        {"ws://relay.example.org:80", "http://relay.example.org/"},
        {"http://relay.example.org:8080", "http://relay.example.org:8080/"},
        {"https://relay.example.org:80/", "https://relay.example.org:80/"},
        {"https://relay.example.org/Path?x=1#frag", "https://relay.example.org/Path?x=1"},
        {"https://relay.example.org?x=1", "https://relay.example.org/?x=1"},
        {"http://[::1]:8888/", "http://[::1]:8888/"},
        {"http://[::1]", "http://[::1]/"},
        // Not rewritten: a different path is a different URL.
        {"https://relay.example.org/%41", "https://relay.example.org/%41"},
        {"ftp://relay.example.org/", std::nullopt},
        {"relay.example.org", std::nullopt},
        {"https://user@relay.example.org/", std::nullopt},
        {"https://:443/", std::nullopt},
        {"https:///", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(comparable_url(c.url), c.expected);
    }
}
