// The reasons a typed pubkey is refused: each names what was pasted and what to use instead.
#include <gtest/gtest.h>

#include <string>

#include "nip19.h"
#include "nostr/pubkey_text.h"

namespace {
const std::string kNpub = "npub1zutzeysacnf9rru6zqwmxd54mud0k44tst6l70ja5mhv8jjumytsd2x7nu";
const std::string kHex = "17162c921dc4d2518f9a101db33695df1afb56ab82f5ff3e5da6eec3ca5cd917";

// Encodes the fixed bytes 1 to 32 under the given prefix, so the text is the same on each run and
// its checksum is valid: a refusal then comes from the prefix, not from damage.
std::string encoded(const char *prefix) {
    unsigned char bytes[32];
    for (int i = 0; i < 32; i++) bytes[i] = static_cast<unsigned char>(i + 1);
    char out[NOSTR_NIP19_KEY_SIZE];
    EXPECT_EQ(nostr_nip19_encode_key(prefix, bytes, out), 0);
    return out;
}
} // namespace

TEST(PubkeyText, SaysWhatIsWrongAndNeverEchoesASecret) {
    std::string mistyped = kNpub;
    // Swaps in another bech32 letter, here '6' for 'q', so length and alphabet stay right and only
    // the checksum fails. The choice between two letters guarantees a change.
    mistyped[20] = mistyped[20] == 'q' ? 'p' : 'q';
    std::string upper_hex = kHex;
    // The leading '1' becomes 'A', still a hex digit among 64, which leaves case as the one fault.
    upper_hex[0] = 'A';
    const std::string nsec = encoded("nsec");
    struct Case {
        std::string text;
        // The whole expected message, empty when the text is accepted. Positions in it count from
        // 1: the 'b' put at index 10 is reported as character 11.
        std::string problem;
    } cases[] = {
        {kNpub, ""},
        {kHex, ""},
        {"NPUB1ZUTZEYSACNF9RRU6ZQWMXD54MUD0K44TST6L70JA5MHV8JJUMYTSD2X7NU", ""},
        {nsec, "this is a secret key (nsec): use the public key (npub), and keep the nsec out of any file or list others may read"},
        {encoded("note"), "this is a NIP-19 note, not a pubkey: use the npub or hex pubkey"},
        {mistyped, "the npub's checksum does not match: a character is mistyped (copy it again from its source)"},
        {kNpub.substr(0, 62), "an npub is 63 characters, this one is 62 (a character is missing or extra)"},
        {kNpub.substr(0, 10) + "b" + kNpub.substr(11), "character 11 ('b') is not used in an npub (bech32 has no 1, b, i or o after the prefix)"},
        {upper_hex, "a hex pubkey is written in lowercase"},
        {kHex.substr(1), "a hex pubkey is 64 characters, this one is 63"},
        {"", "expected 64 lowercase hex characters or an npub"},
        {"alice@example.org", "expected 64 lowercase hex characters or an npub"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const std::string problem = pubkey_text_problem(c.text);
        EXPECT_EQ(problem, c.problem);
        // An empty string is found at position 0 of any message, so the empty case searches for a
        // byte no message holds.
        EXPECT_EQ(problem.find(c.text.empty() ? std::string("\x01") : c.text), std::string::npos);
    }
    // Any case of the secret is still called a secret.
    std::string shouted = nsec;
    for (char &ch : shouted) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(pubkey_text_problem(shouted).starts_with("this is a secret key (nsec)"));
}
