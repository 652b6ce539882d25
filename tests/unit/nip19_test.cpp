/*
 * Holds the bech32 names of NIP-19 against tables of names and the values they carry. One row
 * drives both directions: expect_decodes_to compares a decoded name with its row, while entity_of
 * builds the encoder's input from the row itself, so a mistake in the decoder can't hide one in
 * the encoder. Refused input is checked for its error code and, where there is an output to watch,
 * for that output being left alone. Further tests cover the calls for bare keys, the size limits
 * and reading a pubkey from text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto_test_util.h"
#include "nip19.h"
#include "nostr_common.h"
#include "vector_file.h"

namespace {

// The tables below copy this at start-up, so it must stay defined above them: objects in one file
// are built in the order of their definitions.
const std::string kKey = "3bf0c63fcb93463407af97a5e5ee64fa883d107ef9e558472c4eb9aaaefa459d";

// Absent values need a mark of their own. kind is signed and wider than the 32-bit kind of the
// entity, so -1 can't be mistaken for a real one and 0 stays usable.
struct Named {
    std::string text;
    nostr_nip19_type type;
    std::string bytes; // hex of the key, id or pubkey; "" for naddr
    std::vector<std::string> relays;
    std::string author; // hex, "" when absent
    int64_t kind = -1;  // -1 when absent
    std::string identifier;
};

// The NIP's own examples, then names made by an independent encoder for what they lack.
const std::vector<Named> kValid = {
    {"npub180cvv07tjdrrgpa0j7j7tmnyl2yr6yr7l8j4s3evf6u64th6gkwsyjh6w6", NOSTR_NIP19_NPUB, kKey, {}, "", -1, ""},
    {"npub10elfcs4fr0l0r8af98jlmgdh9c8tcxjvz9qkw038js35mp4dma8qzvjptg", NOSTR_NIP19_NPUB,
     "7e7e9c42a91bfef19fa929e5fda1b72e0ebc1a4c1141673e2794234d86addf4e", {}, "", -1, ""},
    {"nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5", NOSTR_NIP19_NSEC,
     "67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa", {}, "", -1, ""},
    {"note180cvv07tjdrrgpa0j7j7tmnyl2yr6yr7l8j4s3evf6u64th6gkws4c58hj", NOSTR_NIP19_NOTE, kKey, {}, "", -1, ""},
    {"nprofile1qqsrhuxx8l9ex335q7he0f09aej04zpazpl0ne2cgukyawd24mayt8gpp4mhxue69uhhytnc9e3k7mgpz4mhxue69uhkg6nzv9ejuumpv34kytnrdaksjlyr9p",
     NOSTR_NIP19_NPROFILE, kKey, {"wss://r.x.com", "wss://djbas.sadkb.com"}, "", -1, ""},
    {"nevent1qqsrhuxx8l9ex335q7he0f09aej04zpazpl0ne2cgukyawd24mayt8gpqamhxue69uhkzq3q80cvv07tjdrrgpa0j7j7tmnyl2yr6yr7l8j4s3evf6u64th6gkwsxpqqqqqqzv7l8hv",
     NOSTR_NIP19_NEVENT, kKey, {"wss://a"}, kKey, 1, ""},
    {"naddr1qqqqygpm7rrrljungc6q0tuh5hj7ue863q73qlheu4vywtzwhx42a7j9n5psgqqqyugqm80cqe", NOSTR_NIP19_NADDR, "", {}, kKey,
     10000, ""},
};

// Names that decode the same as an encoded entity but are not what the encoder writes.
const std::vector<Named> kValidNotCanonical = {
    {"NPUB180CVV07TJDRRGPA0J7J7TMNYL2YR6YR7L8J4S3EVF6U64TH6GKWSYJH6W6", NOSTR_NIP19_NPUB, kKey, {}, "", -1, ""},
    // TLV type 9 is unknown and skipped.
    {"nprofile1qqsrhuxx8l9ex335q7he0f09aej04zpazpl0ne2cgukyawd24mayt8gfqdu8j7spqamhxue69uhkz7p873n", NOSTR_NIP19_NPROFILE,
     kKey, {"wss://a"}, "", -1, ""},
    // Kind, author, relay, special: the order of the values does not matter.
    {"nevent1qvzqqqqqqupzqwlsccluhy6xxsr6l9a9uhhxf75g85g8a709tprjcn4e42h053vaqyrhwumn8ghj7cgqyqalp33lewf5vdq847t6te0wvnags0gs0mu72kz8938tn24wlfze6l2mncy",
     NOSTR_NIP19_NEVENT, kKey, {"wss://a"}, kKey, 7, ""},
};

struct Bad {
    std::string text;
    const char *why;
};

// A bech32 character carries five bits, so a 32-byte key takes 52 of them: 260 bits, of which the
// last four are padding and must be zero. The rows about byte counts and padding lie just beside
// that. In the rows with nprofile, nevent and naddr the list of typed values inside is what is
// wrong.
const std::vector<Bad> kInvalid = {
    {"", "empty"},
    {"npub10elfcs4fr0l0r8af98jlmgdh9c8tcxjvz9qkw038js35mp4dma8qzvjpth", "checksum"},
    {"Npub10elfcs4fr0l0r8af98jlmgdh9c8tcxjvz9qkw038js35mp4dma8qzvjptg", "mixed case"},
    {"npub10elfcs4fr0l0r8af98jlmgdh9c8tcxjvz9qkw038js35mp4dma8qzvjpbg", "b is not a bech32 character"},
    {"npub 0elfcs4fr0l0r8af98jlmgdh9c8tcxjvz9qkw038js35mp4dma8qzvjptg", "space"},
    {"npubqqqqqqqq", "no separator"},
    {"npub1qqqqq", "shorter than a checksum"},
    {"npub180cvv07tjdrrgpa0j7j7tmnyl2yr6yr7l8j4s3evf6u64th6gkwsqaacg5m", "33 bytes"},
    {"npub180cvv07tjdrrgpa0j7j7tmnyl2yr6yr7l8j4s3evf6u64th6g5f6fxy8", "31 bytes"},
    {"npub180cvv07tjdrrgpa0j7j7tmnyl2yr6yr7l8j4s3evf6u64th6gkw3eyr0ng", "padding bits not zero"},
    {"npub180cvv07tjdrrgpa0j7j7tmnyl2yr6yr7l8j4s3evf6u64th6gkwsqqy3jnr8", "more than 4 padding bits"},
    {"nfoo180cvv07tjdrrgpa0j7j7tmnyl2yr6yr7l8j4s3evf6u64th6gkws7q0hpd", "unknown prefix"},
    {"nrelay1qqrhwumn8ghj7cgs8r4up", "deprecated nrelay"},
    {"nprofile1qyxhwumn8ghj7u3w0qhxxmmdyq2ql8", "nprofile without a pubkey"},
    {"nprofile1qq0nhuxx8l9ex335q7he0f09aej04zpazpl0ne2cgukyawd24may2nlp78g", "nprofile pubkey of 31 bytes"},
    {"nprofile1qqsrhuxx8l9ex335q7he0f09aej04zpazpl0ne2cgukyawd24mayt8gpz3mhxue69uhspmwuay", "value past the end"},
    {"nprofile1qqsrhuxx8l9ex335q7he0f09aej04zpazpl0ne2cgukyawd24mayt8gp0l4q3r", "type without a length"},
    {"nprofile1qqsrhuxx8l9ex335q7he0f09aej04zpazpl0ne2cgukyawd24mayt8gpqamhxue69uhl75a2g57", "relay not UTF-8"},
    {"nevent1qqsrhuxx8l9ex335q7he0f09aej04zpazpl0ne2cgukyawd24mayt8gzrualp33lewf5vdq847t6te0wvnags0gs0mu72kz8938tn24wlfzsr8h8na",
     "author of 31 bytes"},
    {"nevent1qqsrhuxx8l9ex335q7he0f09aej04zpazpl0ne2cgukyawd24mayt8grqvqqqqgah8vsx", "kind of 3 bytes"},
    {"naddr1qqqkgq3q80cvv07tjdrrgpa0j7j7tmnyl2yr6yr7l8j4s3evf6u64th6gkwsrtwmnt", "naddr without kind"},
    {"naddr1qqqkgqcyqqq82gcgk9cfz", "naddr without author"},
    {"npub1" + std::string(NOSTR_BECH32_MAX_LENGTH, 'q'), "longer than the limit"},
};

// An naddr row has no bytes, so the copy is skipped. Elsewhere the hex must give at least 32
// bytes, as memcpy doesn't look at the length. A flag is set together with its value, because the
// encoder treats a value without its flag as absent.
nostr_nip19_entity entity_of(const Named &n) {
    nostr_nip19_entity e;
    e.type = n.type;
    if (!n.bytes.empty()) std::memcpy(e.bytes, from_hex(n.bytes).data(), 32);
    e.relays = n.relays;
    e.identifier = n.identifier;
    if (!n.author.empty()) {
        e.has_author = true;
        std::memcpy(e.author, from_hex(n.author).data(), 32);
    }
    if (n.kind >= 0) {
        e.has_kind = true;
        e.kind = static_cast<uint32_t>(n.kind);
    }
    return e;
}

// A failed ASSERT leaves this helper and not the test that called it, so one name that doesn't
// decode won't stop the rest of the table. The trace puts the name into the failures reported
// here.
void expect_decodes_to(const Named &n) {
    SCOPED_TRACE(n.text);
    nostr_nip19_entity e;
    ASSERT_EQ(nostr_nip19_decode(n.text, e), NOSTR_SUCCESS);
    EXPECT_EQ(e.type, n.type);
    if (!n.bytes.empty()) {
        EXPECT_EQ(to_hex(e.bytes, 32), n.bytes);
    }
    EXPECT_EQ(e.relays, n.relays);
    EXPECT_EQ(e.has_author ? to_hex(e.author, 32) : "", n.author);
    EXPECT_EQ(e.has_kind ? static_cast<int64_t>(e.kind) : -1, n.kind);
    EXPECT_EQ(e.identifier, n.identifier);
}

} // namespace

TEST(Nip19, DecodesAndEncodesTheExamples) {
    for (const Named &n : kValid) {
        expect_decodes_to(n);
        std::string text;
        ASSERT_EQ(nostr_nip19_encode(entity_of(n), text), NOSTR_SUCCESS) << n.text;
        EXPECT_EQ(text, n.text);
    }
    for (const Named &n : kValidNotCanonical) expect_decodes_to(n);
}

TEST(Nip19, RefusesMalformedNames) {
    for (const Bad &b : kInvalid) {
        nostr_nip19_entity e;
        EXPECT_EQ(nostr_nip19_decode(b.text, e), NOSTR_ERROR_INVALID_INPUT) << b.why;
        // Rows with another prefix are refused here for that alone; the npub rows are the ones
        // that reach the key itself.
        Sentinel<32> key;
        EXPECT_EQ(nostr_nip19_decode_key("npub", b.text.c_str(), key.bytes), NOSTR_ERROR_INVALID_INPUT) << b.why;
        EXPECT_TRUE(key.untouched()) << b.why;
    }
}

TEST(Nip19, KeysOfTheNip06Vectors) {
    JsonPtr root = load_vector_file("nip06.json");
    ASSERT_TRUE(root);
    const cJSON *item = nullptr;
    int count = 0;
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(root.get(), "cases")) {
        for (auto [prefix, hex_member, name_member] : {std::tuple{"nsec", "private_key", "nsec"}, std::tuple{"npub", "public_key", "npub"}}) {
            const std::string hex = json_string(item, hex_member), name = json_string(item, name_member);
            char text[NOSTR_NIP19_KEY_SIZE];
            ASSERT_EQ(nostr_nip19_encode_key(prefix, from_hex(hex).data(), text), NOSTR_SUCCESS);
            EXPECT_EQ(std::string(text), name);
            // The decoder gets the name from the file and not the text just made, so the two
            // directions are tested apart.
            unsigned char bytes[32];
            ASSERT_EQ(nostr_nip19_decode_key(prefix, name.c_str(), bytes), NOSTR_SUCCESS);
            EXPECT_EQ(to_hex(bytes, 32), hex);
        }
        count++;
    }
    // cJSON_ArrayForEach runs zero times over a missing array, so without this count a renamed or
    // empty section would pass.
    EXPECT_EQ(count, 2);
}

TEST(Nip19, KeyNamesMustHaveTheAskedPrefix) {
    // This is a well-formed name, so the prefix is the one reason left to refuse it. nprofile and
    // nevent are refused as well, since such names carry more than a bare key.
    const char *nsec = "nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5";
    Sentinel<32> key;
    EXPECT_EQ(nostr_nip19_decode_key("npub", nsec, key.bytes), NOSTR_ERROR_INVALID_INPUT);
    EXPECT_EQ(nostr_nip19_decode_key("nprofile", nsec, key.bytes), NOSTR_ERROR_INVALID_INPUT);
    EXPECT_TRUE(key.untouched());
    char text[NOSTR_NIP19_KEY_SIZE];
    EXPECT_EQ(nostr_nip19_encode_key("nevent", key.bytes, text), NOSTR_ERROR_INVALID_INPUT);
}

TEST(Nip19, EncodeLimits) {
    // Rows are picked by position, 4 for the nprofile and 6 for the naddr, so a row inserted above
    // them changes what is tested.
    nostr_nip19_entity e = entity_of(kValid[4]);
    // Twelve relays of 246 bytes fit under the length limit, and come back whole.
    e.relays.assign(12, "wss://" + std::string(240, 'a'));
    std::string text;
    // A relay takes 248 bytes with its type and length. Twelve of them and 34 for the pubkey make
    // 3010 bytes, or 4816 characters of five bits; prefix, separator and checksum add 15, for
    // 4831.
    ASSERT_EQ(nostr_nip19_encode(e, text), NOSTR_SUCCESS);
    EXPECT_LE(text.size(), NOSTR_BECH32_MAX_LENGTH);
    nostr_nip19_entity back;
    ASSERT_EQ(nostr_nip19_decode(text, back), NOSTR_SUCCESS);
    EXPECT_EQ(back.relays, e.relays);

    text = "unchanged";
    // The thirteenth relay brings the name to 5228 characters.
    e.relays.push_back(e.relays[0]);
    EXPECT_EQ(nostr_nip19_encode(e, text), NOSTR_ERROR_INVALID_INPUT) << "past the length limit";
    // A length byte counts to 255. A single relay keeps the whole name far below the total limit,
    // so its own length is what gets it refused.
    e.relays = {std::string(256, 'a')};
    EXPECT_EQ(nostr_nip19_encode(e, text), NOSTR_ERROR_INVALID_INPUT) << "a value longer than its length byte";

    nostr_nip19_entity addr = entity_of(kValid[6]);
    addr.has_kind = false;
    EXPECT_EQ(nostr_nip19_encode(addr, text), NOSTR_ERROR_INVALID_INPUT) << "naddr without kind";
    // Built anew, so that the author is the one thing missing.
    addr = entity_of(kValid[6]);
    addr.has_author = false;
    EXPECT_EQ(nostr_nip19_encode(addr, text), NOSTR_ERROR_INVALID_INPUT) << "naddr without author";
    EXPECT_EQ(text, "unchanged");
}

TEST(Nip19, PubkeyFromText) {
    struct Case {
        std::string text;
        bool ok;
    };
    // The note row carries the same 32 bytes as the npub, so there the prefix decides. The row of
    // 65 characters is a good 63-character npub followed by a null and an x: code that read it as
    // a C string would stop at the null and accept it. Upper case passes in bech32 but not in hex.
    const std::vector<Case> cases = {
        {kKey, true},
        {"npub180cvv07tjdrrgpa0j7j7tmnyl2yr6yr7l8j4s3evf6u64th6gkwsyjh6w6", true},
        {"NPUB180CVV07TJDRRGPA0J7J7TMNYL2YR6YR7L8J4S3EVF6U64TH6GKWSYJH6W6", true},
        {"3BF0C63FCB93463407AF97A5E5EE64FA883D107EF9E558472C4EB9AAAEFA459D", false},
        {kKey.substr(1), false},
        {"note180cvv07tjdrrgpa0j7j7tmnyl2yr6yr7l8j4s3evf6u64th6gkws4c58hj", false},
        {"nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5", false},
        {std::string("npub180cvv07tjdrrgpa0j7j7tmnyl2yr6yr7l8j4s3evf6u64th6gkwsyjh6w6\0x", 65), false},
        {"", false},
    };
    for (const Case &c : cases) {
        std::string hex = "unchanged";
        EXPECT_EQ(nostr_pubkey_from_text(c.text, hex) == NOSTR_SUCCESS, c.ok) << c.text;
        EXPECT_EQ(hex, c.ok ? kKey : "unchanged") << c.text;
    }
}
