/*
 * Checks how event JSON becomes an EventRecord, how filter JSON becomes a Filter, and which parts
 * of a message are taken as filters. Table texts with short placeholders are expanded, parsed by
 * cJSON into an owning pointer and handed to the function under test, whose result is compared
 * with the row. sample_event() supplies the one event that the filter table is matched against, so
 * a change to its JSON can shift the expected answers there too. The last test hands over raw text
 * instead, because it looks for an escape that parsing would already have decoded.
 */
#include <gtest/gtest.h>

#include <cJSON.h>

#include <memory>
#include <string>

#include "nostr/event_record.h"
#include "nostr/filter_parse.h"
#include "relay/budget.h"

namespace {

// cJSON_Delete on the root frees the whole tree, so pointers into it are good only while the
// JsonPtr lives.
struct JsonDeleter {
    void operator()(cJSON *p) const noexcept { cJSON_Delete(p); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// Each is 64 lowercase hex digits, the shape an id or pubkey must have, and each repeats a letter
// of its own, so a value read from the wrong member shows up as a mismatch.
const std::string kId(64, 'a');
const std::string kAuthor(64, 'b');
const std::string kOther(64, 'c');

// Lets the tables spell ids as $ID, $AUTHOR and $OTHER.
std::string expand(std::string text) {
    const std::pair<std::string, std::string> names[] = {
        {"$ID", kId}, {"$AUTHOR", kAuthor}, {"$OTHER", kOther}};
    for (const auto &[name, value] : names) {
        // The search restarts at the front after each replacement and still ends, because no value
        // contains a `$`. Names may stand side by side or touch other text: $ID$ID becomes the 128
        // characters of a signature, and $ID0 a text of 65 characters, one too long for an id.
        for (size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
    }
    return text;
}

// Text that cJSON cannot parse gives an empty pointer, not an error. cJSON copies the strings it
// keeps, so the expanded text may vanish at the end of the statement.
JsonPtr parse(const std::string &text) { return JsonPtr(cJSON_Parse(expand(text).c_str())); }

// Member names in mixed case: the relay finds event members without regard to case.
const char *const kEvent = R"({"ID":"$ID","pubkey":"$AUTHOR","Created_At":1000,"kind":1,
    "content":"","sig":"$ID$ID","tags":[["e","$OTHER","wss://r.example"],["p","$AUTHOR"],["t","nostr"],
    ["alt","reply"],["E","Upper"],["t"],["d","first"],["d","second"],["expiration","x"],["expiration","2000"],
    ["a","30023:$AUTHOR:first"]]})";

EventRecord sample_event() {
    JsonPtr event = parse(kEvent);
    EventRecord record;
    // An ASSERT would not compile in a function that returns a value, so a failed conversion is
    // reported here and the calling test still goes on with whatever the record holds.
    EXPECT_EQ(make_event_record(event.get(), record).status, RecordStatus::Ok);
    return record;
}

} // namespace

TEST(EventRecord, ReadsMembersInAnyCaseAndTheFactsInOneWalk) {
    const EventRecord event = sample_event();
    EXPECT_EQ(event.id, kId);
    EXPECT_EQ(event.pubkey, kAuthor);
    EXPECT_EQ(event.created_at, 1000);
    EXPECT_EQ(event.kind, 1);
    EXPECT_EQ(event.tags.size(), 11u);
    // A tag without a value is not dropped: the bare t counts among the eleven and keeps its
    // place.
    EXPECT_EQ(event.tags[5], std::vector<std::string>{"t"});
    // Of the two d tags the first one counts.
    EXPECT_EQ(event.d_value, "first");
    // The first expiration tag holds "x", which is no number, so the later "2000" is the one
    // taken.
    EXPECT_EQ(event.expiration, 2000);
    // Only the value right after the name e is a target: neither the wss text behind it nor the
    // value of the upper-case E tag is listed.
    EXPECT_EQ(event.e_targets, std::vector<std::string>{kOther});
    EXPECT_EQ(event.p_targets, std::vector<std::string>{kAuthor});
    EXPECT_EQ(event.a_targets, std::vector<std::string>{"30023:" + kAuthor + ":first"});
}

TEST(EventRecord, RefusesWhatNip01DoesNotSpellSo) {
    struct Case { const char *json; RecordStatus status; const char *reason; };
    // Only Invalid carries a reason. A missing id is NoId and a missing pubkey Malformed, yet a
    // missing sig is Invalid, like one of the wrong length. The time limit is tested with 2^53 and
    // 2^53 + 2 because a double cannot hold 2^53 + 1: that number would round to 2^53 and pass.
    // 1e400 is too large for any finite double.
    const Case cases[] = {
        {R"({"pubkey":"$AUTHOR","created_at":1,"kind":1,"tags":[],"content":"","sig":"$ID$ID"})", RecordStatus::NoId, ""},
        {R"({"id":"$ID","created_at":1,"kind":1,"tags":[],"content":"","sig":"$ID$ID"})", RecordStatus::Malformed, ""},
        {R"({"id":"$ID","pubkey":"$AUTHOR","created_at":1.5,"kind":1,"tags":[],"content":"","sig":"$ID$ID"})", RecordStatus::Malformed, ""},
        {R"({"id":"$ID","pubkey":"$AUTHOR","created_at":9007199254740992,"kind":1,"tags":[],"content":"","sig":"$ID$ID"})", RecordStatus::Ok, ""},
        {R"({"id":"$ID","pubkey":"$AUTHOR","created_at":9007199254740994,"kind":1,"tags":[],"content":"","sig":"$ID$ID"})", RecordStatus::Invalid, "invalid: created_at beyond 2^53"},
        {R"({"id":"$ID","pubkey":"$AUTHOR","created_at":-1e300,"kind":1,"tags":[],"content":"","sig":"$ID$ID"})", RecordStatus::Invalid, "invalid: created_at beyond 2^53"},
        {R"({"id":"$ID","pubkey":"$AUTHOR","created_at":1e400,"kind":1,"tags":[],"content":"","sig":"$ID$ID"})", RecordStatus::Invalid, "invalid: created_at beyond 2^53"},
        {R"({"id":"$ID","pubkey":"$AUTHOR","created_at":1,"kind":1,"tags":[["e",1]],"content":"","sig":"$ID$ID"})", RecordStatus::Malformed, ""},
        {R"({"id":"AA$ID","pubkey":"$AUTHOR","created_at":1,"kind":1,"tags":[],"content":"","sig":"$ID$ID"})", RecordStatus::Invalid, "invalid: id must be 64 lowercase hex characters"},
        {R"({"id":"$ID","pubkey":"B$AUTHOR","created_at":1,"kind":1,"tags":[],"content":"","sig":"$ID$ID"})", RecordStatus::Invalid, "invalid: pubkey must be 64 lowercase hex characters"},
        {R"({"id":"$ID","pubkey":"$AUTHOR","created_at":1,"kind":1,"tags":[],"content":"","sig":"$ID"})", RecordStatus::Invalid, "invalid: sig must be 128 lowercase hex characters"},
        {R"({"id":"$ID","pubkey":"$AUTHOR","created_at":1,"kind":1,"tags":[],"content":""})", RecordStatus::Invalid, "invalid: sig must be 128 lowercase hex characters"},
        {R"({"id":"$ID","pubkey":"$AUTHOR","created_at":1,"kind":65536,"tags":[],"content":"","sig":"$ID$ID"})", RecordStatus::Invalid, "invalid: kind"},
        {R"({"id":"$ID","pubkey":"$AUTHOR","created_at":1,"kind":-1,"tags":[],"content":"","sig":"$ID$ID"})", RecordStatus::Invalid, "invalid: kind"},
        {R"({"id":"$ID","pubkey":"$AUTHOR","created_at":1,"kind":65535,"tags":[],"content":"","sig":"$ID$ID"})", RecordStatus::Ok, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        // This must come before parse() expands the names. Once expanded, AA$ID would be 66
        // characters long and refused for its length; replaced here by 64 times A, it can be
        // refused only for its case.
        std::string json = c.json;
        // Upper-case variants: the leading marker letters become part of a 64-character text.
        for (const char *marker : {"AA$ID", "B$AUTHOR"}) {
            size_t at = json.find(marker);
            if (at != std::string::npos) json.replace(at, std::string(marker).size(), std::string(64, 'A'));
        }
        JsonPtr event = parse(json);
        EventRecord record;
        RecordResult result = make_event_record(event.get(), record);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.reason, c.reason);
    }
}

TEST(ParseFilter, MembersTypesAndInvalidValues) {
    // The flags tell two kinds of refusal apart: matches false alone means a usable filter that
    // does not fit the sample event, while nothing means that the filter can fit no event at all.
    struct Case {
        const char *name;
        const char *json;
        bool matches;       // against sample_event()
        bool nothing;       // matches_nothing
        int limit = kDefaultLimit; // checked unless nothing
    };
    // A value of the right type but out of range is dropped from its list, so [70000,1] still asks
    // for kind 1; if none is left, as with [-1,65536], the filter matches nothing instead of
    // everything. A value of the wrong type spoils the whole filter even beside a good one, as in
    // ["$ID", 1]. Unknown members are ignored, and so are known names in another case, unlike the
    // members of an event.
    const Case cases[] = {
        {"empty filter", R"({})", true, false},
        {"id", R"({"ids":["$ID"]})", true, false},
        {"other id", R"({"ids":["$OTHER"]})", false, false},
        {"invalid id dropped", R"({"ids":["aaaa","$ID"]})", true, false},
        {"upper-case id never matches", R"({"ids":["AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"]})", false, true},
        {"only invalid ids", R"({"ids":["aaaa", "$ID0"]})", false, true},
        {"empty ids", R"({"ids":[]})", false, true},
        {"ids not an array", R"({"ids":"$ID"})", false, true},
        {"ids with a number", R"({"ids":["$ID", 1]})", false, true},
        {"author", R"({"authors":["$OTHER","$AUTHOR"]})", true, false},
        {"other author", R"({"authors":["$OTHER"]})", false, false},
        {"prefix author is invalid", R"({"authors":["bbbb"]})", false, true},
        {"kind", R"({"kinds":[0,1]})", true, false},
        {"other kind", R"({"kinds":[7]})", false, false},
        {"kind out of range dropped", R"({"kinds":[70000,1]})", true, false},
        {"only kinds out of range", R"({"kinds":[-1,65536]})", false, true},
        {"fractional kind", R"({"kinds":[1.5]})", false, true},
        {"kind as string", R"({"kinds":["1"]})", false, true},
        {"empty kinds", R"({"kinds":[]})", false, true},
        {"e tag", R"({"#e":["$OTHER"]})", true, false},
        {"tag values are matched as given", R"({"#t":["nostr","x"]})", true, false},
        {"tag other value", R"({"#t":["Nostr"]})", false, false},
        {"tag names are case-sensitive", R"({"#e":["Upper"]})", false, false},
        {"upper-case tag name", R"({"#E":["Upper"]})", true, false},
        {"tag conditions are AND'ed", R"({"#e":["$OTHER"],"#t":["other"]})", false, false},
        {"only the first value of a tag", R"({"#e":["wss://r.example"]})", false, false},
        {"multi-letter tag member is unknown", R"({"#alt":["nothing"]})", true, false},
        {"# alone is unknown", R"({"#":["x"]})", true, false},
        {"tag not an array", R"({"#t":"nostr"})", false, true},
        {"tag with a number", R"({"#t":[1]})", false, true},
        {"empty tag list", R"({"#t":[]})", false, true},
        {"since inclusive", R"({"since":1000})", true, false},
        {"since after", R"({"since":1001})", false, false},
        {"until inclusive", R"({"until":1000})", true, false},
        {"until before", R"({"until":999})", false, false},
        {"since huge", R"({"since":1e30})", false, false},
        {"since after until", R"({"since":1001,"until":1000})", false, true},
        {"since as string", R"({"since":"1000"})", false, true},
        {"fractional until", R"({"until":1000.5})", false, true},
        {"limit", R"({"limit":20})", true, false, 20},
        {"limit 0 still matches live", R"({"limit":0})", true, false, 0},
        {"limit clamped", R"({"limit":100000})", true, false, kMaxLimit},
        {"negative limit", R"({"limit":-1})", false, true},
        {"fractional limit", R"({"limit":2.5})", false, true},
        {"limit as string", R"({"limit":"5"})", false, true},
        {"search looks at the content, not the tags", R"({"search":"nostr"})", false, false},
        {"empty search", R"({"search":""})", false, true},
        {"search of extensions alone", R"({"search":"language:en include:spam"})", false, true},
        {"search not a string", R"({"search":["nostr"]})", false, true},
        {"unknown member", R"({"foo":{"bar":1},"kinds":[1]})", true, false},
        {"names are exact", R"({"Kinds":[7],"IDS":["$OTHER"],"Search":"x"})", true, false},
        {"first of a repeated member counts", R"({"kinds":[1],"kinds":[7]})", true, false},
        {"repeated member of the wrong type is ignored", R"({"limit":3,"limit":"x"})", true, false, 3},
        {"members are AND'ed", R"({"kinds":[1],"authors":["$OTHER"]})", false, false},
        {"not an object", R"([{"kinds":[1]}])", false, true},
    };
    const EventRecord event = sample_event();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        JsonPtr json = parse(c.json);
        // A row that does not parse would reach parse_filter as null, which also matches nothing,
        // so a typing slip in a row expecting that would pass unseen.
        ASSERT_TRUE(json);
        const Filter filter = parse_filter(json.get());
        EXPECT_EQ(filter.matches_nothing, c.nothing);
        EXPECT_EQ(filter_matches(filter, event), c.matches);
        if (!c.nothing) {
            EXPECT_EQ(filter.limit, c.limit);
        }
    }
    EXPECT_TRUE(parse_filter(nullptr).matches_nothing);
    // Limits in force other than the defaults.
    EXPECT_EQ(parse_filter(parse(R"({"limit":100})").get(), 50, 20).limit, 50);
    // The second argument caps a limit that is given, so 100 became 50 above; the third stands in
    // when there is none, so the empty filter gets 20.
    EXPECT_EQ(parse_filter(parse(R"({})").get(), 50, 20).limit, 20);
}

TEST(CollectFilterObjects, BothFormsSkippingNonObjects) {
    struct Case {
        const char *name;
        const char *message;
        // Where filters may begin: 2 passes over the verb and the id.
        int first_index;
        std::vector<double> limits; // the `limit` of each object found, in order
    };
    // What stands at first_index picks the form. If it is an array, only its own elements are
    // looked at, and the {"limit":2} after it is left out. Otherwise the objects from there on are
    // taken, and a later array is skipped like any other non-object, so its 9 never appears.
    const Case cases[] = {
        {"objects after the id", R"(["REQ","s",{"limit":1},{"limit":2}])", 2, {1, 2}},
        {"an array of filters", R"(["REQ","s",[{"limit":1},{"limit":2}]])", 2, {1, 2}},
        {"no filter", R"(["REQ","s"])", 2, {}},
        {"empty array", R"(["REQ","s",[]])", 2, {}},
        {"non-objects skipped", R"(["REQ","s",1,{"limit":1},"x",null,[{"limit":9}],{"limit":2}])", 2, {1, 2}},
        {"non-objects in the array skipped", R"(["REQ","s",[1,{"limit":1},[{"limit":9}],null]])", 2, {1}},
        {"only the array's elements", R"(["REQ","s",[{"limit":1}],{"limit":2}])", 2, {1}},
        {"COUNT", R"(["COUNT","c",{"limit":4}])", 2, {4}},
        {"not an array", R"({"limit":1})", 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        JsonPtr message = parse(c.message);
        ASSERT_TRUE(message);
        std::vector<double> limits;
        for (const cJSON *object : collect_filter_objects(message.get(), c.first_index)) {
            // The limit serves as a label showing which objects came back and in what order. The
            // lookup gives null for an absent member, so each object expected here needs a limit.
            limits.push_back(cJSON_GetObjectItemCaseSensitive(object, "limit")->valuedouble);
        }
        EXPECT_EQ(limits, c.limits);
    }
}

TEST(EventRecord, AnEscapedNulIsFoundOnlyWhereItIsOne) {
    struct Case { const char *text; bool nul; };
    // What decides is whether the backslash before u0000 is itself escaped: one or three
    // backslashes leave an escape, two leave plain text. Raw literals keep them exactly as
    // written. The check needs the JSON text because cJSON hands out strings without a length,
    // where a decoded NUL looks like the end.
    const Case cases[] = {
        {R"({"content":"a\u0000b"})", true},
        {R"({"content":"a\\u0000b"})", false},    // an escaped backslash, then text
        {R"({"content":"a\\\u0000b"})", true},    // an escaped backslash, then the escape
        {R"({"content":"a\u0001b"})", false},
        {R"({"content":"u0000"})", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(json_text_holds_nul(c.text), c.nul);
    }
}
