/*
 * Checks how an event is turned into the bytes its id hashes, how an id is matched against those
 * bytes, and that whole events verify. One test loads events from a JSON vector file, expects each
 * to pass, then alters a copy in one place and expects it to fail. The others build small events
 * from JSON text or record fields and compare the exact serialization or its SHA-256. The fixture
 * must start the library and load the vectors before its test body runs; the other tests use no
 * fixture and share no state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nostr/event_check.h"
#include "base/handles.h"
#include "vector_file.h"
#include "nostr_common.h"
#include "utils.h"

namespace {

class EventCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(nostr_init(), NOSTR_SUCCESS);
        vectors = load_vector_file("nip01-events.json");
        // A failed ASSERT here keeps the test body from running, so the body can use vectors
        // without a null check. TearDown still runs.
        ASSERT_TRUE(vectors);
    }
    void TearDown() override { nostr_cleanup(); }

    // Zero is the only passing result. Other codes all count as a refusal, so the test does not
    // tell which check refused the event.
    static bool verifies(const cJSON *event) { return check_event(event) == 0; }
    // Owns the parsed tree; the entries and events the test walks are borrowed from it.
    JsonPtr vectors;
};

// Changes one byte of a string member (or of the first string of the first tag).
void flip_string(cJSON *item) {
    // Works on a copy of the text and always ends with a different value: "abc" becomes "bbc",
    // "xyz" becomes "ayz", and an empty string becomes "x". Both replacement letters are hex
    // digits, so a changed pubkey is still well-formed hex.
    std::string s = item->valuestring;
    if (s.empty()) s = "x";
    else s[0] = s[0] == 'a' ? 'b' : 'a';
    cJSON_SetValuestring(item, s.c_str());
}

} // namespace

TEST_F(EventCheck, RealEventsVerifyAndFailAfterOneChange) {
    const cJSON *entry = nullptr;
    cJSON_ArrayForEach(entry, cJSON_GetObjectItem(vectors.get(), "events")) {
        const cJSON *event = cJSON_GetObjectItem(entry, "event");
        SCOPED_TRACE(cJSON_GetObjectItem(entry, "why")->valuestring);
        EXPECT_TRUE(verifies(event));

        // The changes cover the five members that go into the serialization. The id and signature
        // stay as they were, so they no longer fit the changed event.
        struct Change { const char *what; void (*apply)(cJSON *); };
        const Change changes[] = {
            {"content", [](cJSON *e) { flip_string(cJSON_GetObjectItem(e, "content")); }},
            {"pubkey", [](cJSON *e) { flip_string(cJSON_GetObjectItem(e, "pubkey")); }},
            {"created_at", [](cJSON *e) { cJSON_SetNumberValue(cJSON_GetObjectItem(e, "created_at"), cJSON_GetObjectItem(e, "created_at")->valuedouble + 1); }},
            {"kind", [](cJSON *e) { cJSON_SetNumberValue(cJSON_GetObjectItem(e, "kind"), cJSON_GetObjectItem(e, "kind")->valuedouble + 1); }},
            {"tag", [](cJSON *e) {
                 cJSON *tags = cJSON_GetObjectItem(e, "tags");
                 // An event without tags first gets an empty one, which the next step fills: both
                 // [] and [[]] end as [["t"]]. Otherwise the tag's name changes, as from "e" to
                 // "a".
                 if (cJSON_GetArraySize(tags) == 0) cJSON_AddItemToArray(tags, cJSON_CreateArray());
                 cJSON *tag = cJSON_GetArrayItem(tags, 0);
                 if (cJSON_GetArraySize(tag) == 0) cJSON_AddItemToArray(tag, cJSON_CreateString("t"));
                 else flip_string(cJSON_GetArrayItem(tag, 0));
             }},
        };
        for (const Change &change : changes) {
            SCOPED_TRACE(change.what);
            // A deep copy for each change, so that changes don't pile up and a refusal can come
            // only from the one named in the trace.
            JsonPtr copy(cJSON_Duplicate(event, 1));
            change.apply(copy.get());
            EXPECT_FALSE(verifies(copy.get()));
        }
    }
}

TEST(EventSerialization, EscapesOnlyTheSevenCharacters) {
    // cJSON decodes these escapes, so the serializer sees plain characters and must escape them
    // again itself. U+0001, é, the slash, < and U+007F must come out as raw bytes, and the empty
    // second tag must be kept.
    JsonPtr event(cJSON_Parse(R"({"pubkey":"pk","created_at":1700000000,"kind":1,)"
                              R"("tags":[["e","v\"1"],[]],"content":"a\n\"\\\r\t\b\f\u0001\u00e9/<\u007f"})"));
    std::string out;
    ASSERT_TRUE(serialize_event_for_id(event.get(), out));
    EXPECT_EQ(out, "[0,\"pk\",1700000000,1,[[\"e\",\"v\\\"1\"],[]],\"a\\n\\\"\\\\\\r\\t\\b\\f\x01\xc3\xa9/<\x7f\"]");
}

// Control characters other than the seven named escapes: the id may hash them raw (NIP-01's
// words) or as \u00XX (what JSON serializers, and so most clients, write), and nothing else.
TEST(EventSerialization, IdOfEitherControlCharacterForm) {
    struct Case {
        const char *why;
        std::string content;
        // Empty means the event has no tags at all.
        std::vector<std::string> tag;
        std::string hashed; // the serialization whose hash is the id
        bool matches;
    };
    // The literal is split after \x01 because a hex escape takes every hex digit that follows, and
    // b is one.
    const Case cases[] = {
        {"raw U+0001", "a\x01" "b", {}, "[0,\"pk\",1,1,[],\"a\x01" "b\"]", true},
        {"escaped U+0001", "a\x01" "b", {}, "[0,\"pk\",1,1,[],\"a\\u0001b\"]", true},
        {"escaped U+001F in lowercase", "\x1f", {}, "[0,\"pk\",1,1,[],\"\\u001f\"]", true},
        {"escaped U+001F in uppercase", "\x1f", {}, "[0,\"pk\",1,1,[],\"\\u001F\"]", false},
        {"escaped in a tag", "", {"t", "x\x02"}, "[0,\"pk\",1,1,[[\"t\",\"x\\u0002\"]],\"\"]", true},
        {"another character", "a\x01" "b", {}, "[0,\"pk\",1,1,[],\"a\\u0002b\"]", false},
        {"one form per event, not per character", "\x01\x02", {}, "[0,\"pk\",1,1,[],\"\x01\\u0002\"]", false},
        {"named escape, short", "a\nb", {}, "[0,\"pk\",1,1,[],\"a\\nb\"]", true},
        {"named escape as \\u000a", "a\nb", {}, "[0,\"pk\",1,1,[],\"a\\u000ab\"]", false},
        {"named escape as \\u000a beside U+0001", "\x01\n", {}, "[0,\"pk\",1,1,[],\"\\u0001\\u000a\"]", false},
        {"named escape short beside escaped U+0001", "\x01\n", {}, "[0,\"pk\",1,1,[],\"\\u0001\\n\"]", true},
        {"named escape raw", "a\tb", {}, "[0,\"pk\",1,1,[],\"a\tb\"]", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        EventRecord record;
        record.pubkey = "pk";
        record.created_at = 1;
        record.kind = 1;
        record.content = c.content;
        if (!c.tag.empty()) record.tags.push_back(c.tag);
        unsigned char expected[32];
        ASSERT_EQ(nostr_sha256(reinterpret_cast<const unsigned char *>(c.hashed.data()), c.hashed.size(), expected), 0);
        // 32 bytes give 64 digits, plus room for a terminator that the id leaves out.
        char hex[65];
        nostr_bytes_to_hex(expected, 32, hex);
        record.id.assign(hex, 64);
        unsigned char digest[32] = {};
        EXPECT_EQ(record_id_matches(record, digest), c.matches);
        // The signature is checked against the digest of the form that matched.
        if (c.matches) {
            // Compared with explicit lengths, since a digest may contain zero bytes.
            EXPECT_EQ(std::string(reinterpret_cast<char *>(digest), 32), std::string(reinterpret_cast<char *>(expected), 32));
        }
    }
}

TEST(EventSerialization, NumbersMustBeExactWholeNumbers) {
    struct Case { const char *created_at; bool ok; const char *text; };
    // cJSON keeps numbers as doubles, which are exact for every whole number up to 2^53 =
    // 9007199254740992. Beyond that they step by 2, so 9007199254740993 would be read as its
    // neighbour; the range therefore ends at 2^53, even though 9007199254740994 itself is
    // representable. Exponent notation is accepted but written out in digits.
    const Case cases[] = {
        {"1700000000", true, "1700000000"},
        {"1.7e9", true, "1700000000"},
        {"0", true, "0"},
        {"-5", true, "-5"},
        {"9007199254740992", true, "9007199254740992"},
        {"9007199254740994", false, nullptr},
        {"1700000000.5", false, nullptr},
        {"\"1700000000\"", false, nullptr},
        {"null", false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.created_at);
        // The value is spliced in unquoted, so each case arrives with its own JSON type: number,
        // string or null.
        std::string json = std::string(R"({"pubkey":"p","kind":1,"tags":[],"content":"","created_at":)") + c.created_at + "}";
        JsonPtr event(cJSON_Parse(json.c_str()));
        std::string out;
        ASSERT_EQ(serialize_event_for_id(event.get(), out), c.ok);
        if (c.ok) {
            EXPECT_EQ(out, std::string("[0,\"p\",") + c.text + ",1,[],\"\"]");
        }
    }
}

TEST(EventSerialization, MistypedMembersFail) {
    // Each body has one defect: a member is missing or has the wrong type, down to a tag that is a
    // string and a tag item that is a number.
    const char *bodies[] = {
        R"({"created_at":1,"kind":1,"tags":[],"content":""})",
        R"({"pubkey":1,"created_at":1,"kind":1,"tags":[],"content":""})",
        R"({"pubkey":"p","created_at":1,"kind":1,"tags":{},"content":""})",
        R"({"pubkey":"p","created_at":1,"kind":1,"tags":["e"],"content":""})",
        R"({"pubkey":"p","created_at":1,"kind":1,"tags":[["e",1]],"content":""})",
        R"({"pubkey":"p","created_at":1,"kind":1,"tags":[]})",
        R"({"pubkey":"p","created_at":1,"tags":[],"content":""})",
    };
    for (const char *body : bodies) {
        SCOPED_TRACE(body);
        // Every body is valid JSON, so the refusal comes from the serializer's own checks and not
        // from a failed parse.
        JsonPtr event(cJSON_Parse(body));
        std::string out;
        EXPECT_FALSE(serialize_event_for_id(event.get(), out));
    }
}
