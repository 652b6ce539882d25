#include <gtest/gtest.h>

#include <string>

#include "relay/event_check.h"
#include "app/handles.h"
#include "vector_file.h"
#include "nostr_common.h"

namespace {

class EventCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(nostr_init(), NOSTR_SUCCESS);
        vectors = load_vector_file("nip01-events.json");
        ASSERT_TRUE(vectors);
    }
    void TearDown() override { nostr_cleanup(); }

    static bool verifies(const cJSON *event) { return check_event(event) == 0; }
    JsonPtr vectors;
};

// Changes one byte of a string member (or of the first string of the first tag).
void flip_string(cJSON *item) {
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

        struct Change { const char *what; void (*apply)(cJSON *); };
        const Change changes[] = {
            {"content", [](cJSON *e) { flip_string(cJSON_GetObjectItem(e, "content")); }},
            {"pubkey", [](cJSON *e) { flip_string(cJSON_GetObjectItem(e, "pubkey")); }},
            {"created_at", [](cJSON *e) { cJSON_SetNumberValue(cJSON_GetObjectItem(e, "created_at"), cJSON_GetObjectItem(e, "created_at")->valuedouble + 1); }},
            {"kind", [](cJSON *e) { cJSON_SetNumberValue(cJSON_GetObjectItem(e, "kind"), cJSON_GetObjectItem(e, "kind")->valuedouble + 1); }},
            {"tag", [](cJSON *e) {
                 cJSON *tags = cJSON_GetObjectItem(e, "tags");
                 if (cJSON_GetArraySize(tags) == 0) cJSON_AddItemToArray(tags, cJSON_CreateArray());
                 cJSON *tag = cJSON_GetArrayItem(tags, 0);
                 if (cJSON_GetArraySize(tag) == 0) cJSON_AddItemToArray(tag, cJSON_CreateString("t"));
                 else flip_string(cJSON_GetArrayItem(tag, 0));
             }},
        };
        for (const Change &change : changes) {
            SCOPED_TRACE(change.what);
            JsonPtr copy(cJSON_Duplicate(event, 1));
            change.apply(copy.get());
            EXPECT_FALSE(verifies(copy.get()));
        }
    }
}

TEST(EventSerialization, EscapesOnlyTheSevenCharacters) {
    JsonPtr event(cJSON_Parse(R"({"pubkey":"pk","created_at":1700000000,"kind":1,)"
                              R"("tags":[["e","v\"1"],[]],"content":"a\n\"\\\r\t\b\f\u0001\u00e9/<\u007f"})"));
    std::string out;
    ASSERT_TRUE(serialize_event_for_id(event.get(), out));
    EXPECT_EQ(out, "[0,\"pk\",1700000000,1,[[\"e\",\"v\\\"1\"],[]],\"a\\n\\\"\\\\\\r\\t\\b\\f\x01\xc3\xa9/<\x7f\"]");
}

TEST(EventSerialization, NumbersMustBeExactWholeNumbers) {
    struct Case { const char *created_at; bool ok; const char *text; };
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
        JsonPtr event(cJSON_Parse(body));
        std::string out;
        EXPECT_FALSE(serialize_event_for_id(event.get(), out));
    }
}
