/*
 * Checks how relay URLs are brought to one normal form, how two of them compare, and how one
 * compares with a Host header. A small helper joins the parsed parts back into a string, so the
 * first table can state the expected form of each URL, or an empty string for a refused one. The
 * second table puts two questions to each pair, one for relay tags and one for signed HTTP
 * requests, and the last test sets URLs against header values.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "nostr/relay_url.h"

namespace {

// The compared form as one line, "" when the URL does not parse.
std::string compared(std::string_view url) {
    const std::optional<RelayUrl> u = parse_relay_url(url);
    if (!u) return "";
    // A colon is added only for a port that is left after parsing, since a default port comes back
    // empty. The query is appended as it is because it carries its own question mark.
    return u->scheme + "://" + u->host + (u->port.empty() ? "" : ":" + u->port) + u->path + u->query;
}

} // namespace

TEST(RelayUrl, NormalisesSchemeHostPortAndTrailingSlashesOnly) {
    struct Case {
        const char *url, *expected;
    };
    // The default port depends on the scheme: 443 goes for https and wss, 80 for http and ws, so
    // https with port 80 keeps it. Leading zeros go first, which turns 0443 into 443 and then into
    // nothing. A path of "/" becomes empty, so "/?a=/" is left as "?a=/" with the slash inside the
    // query kept. The fragment is dropped, while user info, an empty host, a port with letters and
    // an unclosed bracket are refused.
    const Case cases[] = {
        {"wss://relay.example.org", "wss://relay.example.org"},
        {"HTTPS://Relay.Example.ORG:443/", "https://relay.example.org"},
        {"ws://relay.example.org:80", "ws://relay.example.org"},
        {"http://relay.example.org:8080", "http://relay.example.org:8080"},
        {"https://relay.example.org:80/", "https://relay.example.org:80"},
        {"wss://relay.example.org:0443", "wss://relay.example.org"},
        {"ws://relay.example.org:08080/", "ws://relay.example.org:8080"},
        {"ws://relay.example.org:/", "ws://relay.example.org"},
        {"wss://relay.example.org/nostr//", "wss://relay.example.org/nostr"},
        {"https://relay.example.org/Path?x=1#frag", "https://relay.example.org/Path?x=1"},
        {"https://relay.example.org?x=1", "https://relay.example.org?x=1"},
        {"wss://relay.example.org/?a=/", "wss://relay.example.org?a=/"},
        {"http://[::1]:7000/", "http://[::1]:7000"},
        {"http://[::1]", "http://[::1]"},
        // Not rewritten: a different path is a different URL.
        {"https://relay.example.org/%41", "https://relay.example.org/%41"},
        {"https://relay.example.org/a/../b", "https://relay.example.org/a/../b"},
        {"ftp://relay.example.org/", ""},
        {"relay.example.org", ""},
        {"https://user@relay.example.org/", ""},
        {"https://:443/", ""},
        {"https:///", ""},
        {"ws://relay.example.org:80a", ""},
        {"ws://relay example.org", ""},
        {"ws://[::1:7000", ""},
        {"ws://[::1]7000", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(compared(c.url), c.expected);
    }
}

// One table for both questions: a relay tag (NIP-42, NIP-62) names a ws(s) relay, a signed HTTP
// request's u tag names the relay's URL in its http(s) form. Apart from the schemes they agree.
TEST(RelayUrl, RelayTagsAndHttpUrlsCompareInOneForm) {
    // relay is the answer expected of same_relay_url, and http the one expected of same_http_url.
    struct Case {
        const char *a, *b;
        bool relay, http;
    };
    // The relay question takes only ws and wss, so even two equal https URLs fail it. The HTTP
    // question counts wss as https and ws as http, so wss against http still differs. Port 443 is
    // the default for wss but not for ws, and a URL that does not parse is equal to nothing,
    // itself included.
    const Case cases[] = {
        {"wss://relay.example.org", "wss://relay.example.org/", true, true},
        {"wss://Relay.Example.ORG", "WSS://relay.example.org", true, true},
        {"wss://relay.example.org:443/", "wss://relay.example.org", true, true},
        {"wss://relay.example.org:0443", "wss://relay.example.org", true, true},
        {"ws://relay.example.org:80", "ws://relay.example.org", true, true},
        {"wss://relay.example.org/nostr", "wss://relay.example.org/nostr/", true, true},
        {"ws://[::1]:7000/", "ws://[::1]:7000", true, true},
        {"wss://relay.example.org/#top", "wss://relay.example.org", true, true},
        {"wss://relay.example.org", "ws://relay.example.org", false, false},
        {"wss://relay.example.org:443", "ws://relay.example.org:443", false, false},
        {"wss://relay.example.org", "https://relay.example.org/", false, true},
        {"ws://relay.example.org", "http://relay.example.org", false, true},
        {"wss://relay.example.org", "http://relay.example.org", false, false},
        {"https://relay.example.org", "https://relay.example.org", false, true},
        {"wss://relay.example.org:8443", "wss://relay.example.org", false, false},
        {"wss://relay.example.org/a", "wss://relay.example.org/b", false, false},
        {"wss://relay.example.org/Nostr", "wss://relay.example.org/nostr", false, false}, // paths keep their case
        {"wss://relay.example.org/%6Eostr", "wss://relay.example.org/nostr", false, false},
        {"wss://relay.example.org/?x=1", "wss://relay.example.org", false, false},
        {"wss://evil.example@relay.example.org", "wss://relay.example.org", false, false},
        {"ws://relay.example.org:x", "ws://relay.example.org:x", false, false},
        {"relay.example.org", "relay.example.org", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(same_relay_url(c.a, c.b), c.relay);
        // Asked in both orders, since the answer must not depend on which side is the tag and
        // which the relay's own URL.
        EXPECT_EQ(same_relay_url(c.b, c.a), c.relay);
        EXPECT_EQ(same_http_url(c.a, c.b), c.http);
        EXPECT_EQ(same_http_url(c.b, c.a), c.http);
    }
}

TEST(RelayUrl, RelayUrlAgainstTheHostHeader) {
    EXPECT_TRUE(relay_url_names_host("ws://127.0.0.1:7000", "127.0.0.1:7000"));
    EXPECT_TRUE(relay_url_names_host("wss://relay.example.org/", "relay.example.org"));
    // A Host header has no scheme, so whether its port is the default follows from the URL: 443 is
    // the default for wss and matches a URL without a port.
    EXPECT_TRUE(relay_url_names_host("wss://relay.example.org", "Relay.Example.org:443"));
    EXPECT_TRUE(relay_url_names_host("wss://relay.example.org:0443", "relay.example.org:443"));
    // The hosts are equal here, and the port alone decides.
    EXPECT_FALSE(relay_url_names_host("ws://127.0.0.1:7001", "127.0.0.1:7000"));
    EXPECT_FALSE(relay_url_names_host("ws://other.example", "relay.example.org"));
    // An empty header names no host, so it matches no URL.
    EXPECT_FALSE(relay_url_names_host("ws://relay.example.org", ""));
    // The host would match, but only ws and wss URLs name a relay here.
    EXPECT_FALSE(relay_url_names_host("https://relay.example.org", "relay.example.org"));
}
