/*
 * Checks how text becomes search words, how a query becomes terms, and when an event matches them.
 * The tests follow the path of a search: splitting and folding words, the same result for plain
 * ASCII as for the Unicode mapping, terms without repeats or extensions, the document made from an
 * event by its kind, and last the match of terms against an event. Events are built with a kind,
 * content and tags only.
 */
#include <gtest/gtest.h>

#include "nostr/search.h"

namespace {

EventRecord event_of(int64_t kind, std::string content, std::vector<std::vector<std::string>> tags = {}) {
    EventRecord event;
    event.kind = kind;
    event.content = std::move(content);
    event.tags = std::move(tags);
    return event;
}

const std::vector<int64_t> kKinds = {0, 1, 30023};

} // namespace

TEST(Search, WordsAreFoldedRunsOfLettersAndDigits) {
    struct Case { std::string text; std::vector<std::string> words; };
    // A run of 65 letters is left out whole, not cut to 64, and the word after it still counts.
    // Text that is not valid UTF-8 gives no words at all, not even from its readable end.
    const Case cases[] = {
        {"Hello, World!", {"hello", "world"}},
        {"Café Zürich naïve", {"cafe", "zurich", "naive"}},          // marks removed
        {"STRASSE Straße", {"strasse", "strasse"}},                  // full case folding
        {"ﬁne Ｆｕｌｌ①", {"fine", "full1"}},                         // compatibility forms
        {"#nostr @alice e-mail 3.14", {"nostr", "alice", "e", "mail", "3", "14"}},
        {"東京タワー行き", {"東", "京", "タ", "ワ", "ー", "行", "き"}}, // each ideograph and kana alone
        {"Привет мир", {"привет", "мир"}},
        {"emoji 🎉 between", {"emoji", "between"}},
        {std::string(65, 'a') + " short", {"short"}},              // no word over 64 bytes
        {"\xff\xfe not utf-8", {}},
        {"", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(search_words(c.text), c.words);
    }
}

// Text of ASCII alone takes a shorter way than the Unicode mapping, for its words and for the
// document the store indexes: both must be what the mapping gives. One non-ASCII character at the
// end sends the same text the long way.
TEST(Search, AsciiTextGivesTheWordsOfTheFullMapping) {
    // All 128 ASCII characters, NUL included; appending them one by one keeps the NUL, which would
    // end a C string.
    std::string every;
    for (int c = 0; c < 0x80; c++) every += static_cast<char>(c);
    // Words of 64, 65, 66 and 70 letters stand at the start, middle and end, so the length limit
    // is tried at each place where a word can close.
    const std::string texts[] = {
        every,
        every + every,
        "MiXeD case, Digits 0123456789 and_under-score\tTab\n",
        std::string(64, 'Q') + " " + std::string(65, 'q') + " end",
        std::string(65, 'z') + " mid " + std::string(70, 'y'),
        std::string(66, 'x') + "-" + std::string(65, 'X'),
        "a",
        "...",
    };
    for (const std::string &text : texts) {
        SCOPED_TRACE(text);
        // The space before the added letter makes it a word of its own, so it comes last and can
        // be taken off again.
        std::vector<std::string> expected = search_words(text + " \xc3\xa9"); // é, folded to e
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(expected.back(), "e");
        std::string document = *search_document(event_of(1, text + " \xc3\xa9"), kKinds);
        ASSERT_EQ(document.back(), 'e');
        // Words in a document are joined by one space, so dropping the last one takes two
        // characters: "a e" becomes "a". For "..." the document is "e" alone, with no space before
        // it, and becomes empty.
        document.resize(document.size() == 1 ? 0 : document.size() - 2);
        expected.pop_back();
        EXPECT_EQ(search_words(text), expected);
        EXPECT_EQ(search_document(event_of(1, text), kKinds), document);
    }
}

TEST(Search, TermsLeaveOutExtensionsAndRepeats) {
    // The terms come back sorted, and folding makes "Best" and "best" one term.
    EXPECT_EQ(search_terms("Best nostr apps best"), (std::vector<std::string>{"apps", "best", "nostr"}));
    EXPECT_EQ(search_terms("orange language:en include:spam"), std::vector<std::string>{"orange"});
    // Only a name and a value around a single colon make an extension; with an empty side or a
    // second colon the text is split into words as usual.
    EXPECT_EQ(search_terms(":colon trailing: a:b:c"), (std::vector<std::string>{"a", "b", "c", "colon", "trailing"}));
    EXPECT_TRUE(search_terms("language:en").empty());
    // The forty words all differ, so it is the limit that shortens the list and not the removal of
    // repeats.
    std::string many;
    for (int i = 0; i < 40; ++i) many += "w" + std::to_string(i) + " ";
    EXPECT_EQ(search_terms(many).size(), kMaxSearchTerms);
}

TEST(Search, EachKindIsSearchedByItsText) {
    struct Case { EventRecord event; std::optional<std::string> document; };
    // An empty document and no document differ: "!!!" is of a searchable kind but has no words,
    // while kind 7 is not searched. A profile gives its name, display name and about text but not
    // its website, and an article puts its title before the body.
    const Case cases[] = {
        {event_of(1, "Hello there"), "hello there"},
        {event_of(0, R"({"name":"Alice","display_name":"Ally B","about":"Nostr dev","website":"x.example"})"),
         "alice ally b nostr dev"},
        {event_of(0, "not json"), ""},
        {event_of(30023, "Body text", {{"d", "slug"}, {"title", "The Title"}}), "the title body text"},
        {event_of(7, "+"), std::nullopt},   // not a searchable kind
        {event_of(1, "!!!"), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.event.content);
        EXPECT_EQ(search_document(c.event, kKinds), c.document);
    }
}

TEST(Search, AnEventMatchesWhenItHoldsEveryTerm) {
    const EventRecord note = event_of(1, "The Orange Café opens today");
    EXPECT_TRUE(search_matches(search_terms("orange CAFE"), note, kKinds));
    // The extension is left out, so the event has to hold "cafe" only.
    EXPECT_TRUE(search_matches(search_terms("café language:fr"), note, kKinds));
    EXPECT_FALSE(search_matches(search_terms("orange juice"), note, kKinds));
    EXPECT_FALSE(search_matches(search_terms("oran"), note, kKinds)); // words, not prefixes
    // No terms match nothing, so a query made of extensions alone does not return every event.
    EXPECT_FALSE(search_matches({}, note, kKinds));
    EXPECT_FALSE(search_matches(search_terms("orange"), note, {0}));   // kind 1 not searched
}
