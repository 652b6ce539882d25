/*
 * Checks how events are written to the SQLite tables and read back: the event row with its JSON
 * text, and the tag, deletion, expiration and search rows made from it. Each test starts with a
 * fresh in-memory database and statement cache from the base fixture, inserts records through
 * insert_event_rows, then reads the rows with plain SQL or loads the record again. Keys therefore
 * start from 1 in each test, which some of them rely on. Search words are written with their event
 * or later for a whole batch, and the last tests follow both ways.
 */
#include <gtest/gtest.h>

#include <cJSON.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/handles.h"
#include "sqlite_layer.h"
#include "filter_gen.h"
#include "nostr/event_record.h"
#include "nostr/search.h"
#include "store/sqlite/rows.h"
#include "vector_file.h"

using layer::hex;
using layer::kAuthor;
using layer::kOther;
using layer::record;

namespace {

// The helpers put ids straight into the SQL text, which works because the ids in these tests are
// hexadecimal and hold no quotes.
class Rows : public layer::Database {
protected:
    // Inserts and loads event back; the loaded record.
    EventRecord round_trip(const EventRecord &event) {
        // EXPECT and not ASSERT, because the fatal form can only be used in a function that
        // returns void; a failure is noted and the record is returned as far as it was filled.
        EXPECT_EQ(insert_event_rows(*cache, event), InsertResult::Inserted);
        EventRecord loaded;
        EXPECT_TRUE(load_event(*cache, event.id, loaded));
        return loaded;
    }
    std::string stored_text(const std::string &id) {
        std::vector<std::string> text = rows("SELECT json FROM event WHERE id = '" + id + "'");
        // Any count other than one gives a text like "(0 rows)", which no event's JSON can equal,
        // so the failed comparison shows what went wrong.
        return text.size() == 1 ? text[0] : "(" + std::to_string(text.size()) + " rows)";
    }
    std::vector<std::string> tag_rows(const std::string &id) {
        // A tag's key is its event's key shifted left by 20 bits, with the low bits telling the
        // event's tags apart. Shifting right finds the event again (tags of event 3 start at
        // 3145728), and ordering by key gives the tags in their order in the event.
        return rows("SELECT name, value, parameters FROM tag JOIN event ON event.key = tag.key >> 20 WHERE event.id = '" +
                    id + "' ORDER BY tag.key");
    }
};

// Rows written before the store took records were printed by cJSON; both must read alike.
std::string cjson_printed(const std::vector<std::string> &elements) {
    JsonPtr array(cJSON_CreateArray());
    // The array takes over each string and frees it with itself. The text is passed as a C string,
    // so an element with a NUL inside would be cut here, and the callers use none.
    for (const std::string &e : elements) cJSON_AddItemToArray(array.get(), cJSON_CreateString(e.c_str()));
    JsonTextPtr text(cJSON_Print(array.get()));
    // The result is copied into a std::string before the printed text is freed.
    return text.get();
}

} // namespace

TEST_F(Rows, TagRowsHoldNameValueAndTheRestAsJsonText) {
    // The shapes are chosen for their NULLs: a missing value is NULL but an empty one is "", and a
    // tag without members still gets a row, so its place in the event is not lost.
    const EventRecord event = record(hex('1'), 1, 1700000000,
                                     {{"p", "v"}, {"e", "x", "c", "d"}, {"single"}, {}, {"ok", "last"}, {"t", "", ""}});
    std::string log = layer::captured_log([&] { EXPECT_EQ(insert_event_rows(*cache, event), InsertResult::Inserted); });
    EXPECT_EQ(log, "\033[32m[SUCCESS]\033[0m Event stored in database\n");
    EXPECT_EQ(tag_rows(event.id), (std::vector<std::string>{
                                      "p|v|NULL",
                                      "e|x|[\"c\", \"d\"]",
                                      "single|NULL|NULL",
                                      "NULL|NULL|NULL",
                                      "ok|last|NULL",
                                      "t||[\"\"]",
                                  }));
}

TEST_F(Rows, ParametersAreWrittenAsCJsonPrintsThem) {
    const std::vector<std::vector<std::string>> cases = {
        {"plain", "two words"},
        {"quote \" and backslash \\", "slash / stays"},
        {"\b\f\n\r\t", std::string("\x01\x1f\x7f", 3)},
        {"caf\xc3\xa9", "\xf0\x9f\x98\x80", "\xff not UTF-8"},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        // The first two members go to the name and value columns, so only what follows them ends
        // up in the parameters text.
        std::vector<std::string> tag = {"x", "y"};
        tag.insert(tag.end(), cases[i].begin(), cases[i].end());
        // Each case needs its own id, as a second event with the same id would be answered with
        // Exists.
        const EventRecord event = record(hex('2', static_cast<int>(i)), 1, 1, {tag});
        ASSERT_EQ(insert_event_rows(*cache, event), InsertResult::Inserted);
        // cJSON itself makes the expected text, so escapes, spacing and bytes that are not UTF-8
        // are held to its output and not to a copy written by hand.
        EXPECT_EQ(tag_rows(event.id), std::vector<std::string>{"x|y|" + cjson_printed(cases[i])});
    }
}

// The id covers every tag and every member, so each must come back exactly.
namespace {

// n tags of every shape in turn, each of them distinct.
std::vector<std::vector<std::string>> many_tags(int n) {
    std::vector<std::vector<std::string>> tags;
    for (int i = 0; i < n; i++) {
        const std::string text = std::to_string(i);
        // The tags have two, one, four and no members in turn, so rows with and without NULL
        // columns meet in the same statement.
        switch (i % 4) {
        case 0: tags.push_back({"t", text}); break;
        case 1: tags.push_back({"x" + text}); break;
        case 2: tags.push_back({"e", hex('5', i), "wss://r/" + text, "reply"}); break;
        default: tags.push_back({}); break;
        }
    }
    return tags;
}

} // namespace

TEST_F(Rows, EventsComeBackExactly) {
    // More than 32 bits can hold, as is the kind 7000003023 below: both columns must keep 64-bit
    // values.
    const int64_t big = int64_t{1} << 40;
    const std::vector<EventRecord> cases = {
        record(hex('3', 1), 1, 1700000000, {{"-"}, {}, {"p", "v"}}),
        record(hex('3', 2), 7000003023, big, {{"e", "x", "c", "d"}}),
        record(hex('3', 3), 1, std::numeric_limits<int64_t>::min(), {}),
        record(hex('3', 4), 1, std::numeric_limits<int64_t>::max(), {{"t", std::string("a\0b", 3), std::string("c\0", 2)}}),
        record(hex('3', 5), 30023, 5, {{"d", "x"}, {"expiration", "99"}, {"e", hex('9')}, {"a", "1:2:3"}}),
        record(hex('3', 6), 1, 1, {{"x", "\"\\\n\x01", "\xf0\x9f\x98\x80", "\\u0041"}}),
        // Written several rows a statement: a last statement of one row, of fewer, and of a full one.
        record(hex('3', 7), 1, 1, many_tags(17)),
        record(hex('3', 8), 1, 1, many_tags(13)),
        record(hex('3', 9), 1, 1, many_tags(16)),
    };
    for (const EventRecord &event : cases) {
        SCOPED_TRACE(event.id);
        EventRecord loaded = round_trip(event);
        // The JSON covers the id, author, time, kind, tags, content and signature in one
        // comparison.
        EXPECT_EQ(event_json(loaded), event_json(event));
        EXPECT_EQ(stored_text(event.id), event_json(event));
        // The time of receipt does not come back with the event, so a loaded record has 0 there.
        EXPECT_EQ(loaded.received_at, 0);
        // The facts are filled as for a new event.
        EXPECT_EQ(loaded.kind_class, event.kind_class);
        EXPECT_EQ(loaded.d_value, event.d_value);
        EXPECT_EQ(loaded.expiration, event.expiration);
        EXPECT_EQ(loaded.e_targets, event.e_targets);
        EXPECT_EQ(loaded.a_targets, event.a_targets);
    }
    EventRecord absent;
    // An id that was never stored gives false, not an empty event.
    EXPECT_FALSE(load_event(*cache, hex('4'), absent));
}

// Answers send the stored text where they sent the event rebuilt from its rows before: the bytes
// must not change for any event, real ones from other libraries' tests included.
TEST_F(Rows, StoredTextIsTheTextRebuiltFromTheRows) {
    std::vector<EventRecord> events = gen::make_corpus(7, 300).events;
    JsonPtr vectors = load_vector_file("nip01-events.json");
    ASSERT_TRUE(vectors);
    const cJSON *entry = nullptr;
    // entry points into the parsed file, which stays owned by vectors; make_event_record fills a
    // record of its own from it.
    cJSON_ArrayForEach(entry, cJSON_GetObjectItem(vectors.get(), "events")) {
        EventRecord event;
        ASSERT_EQ(make_event_record(cJSON_GetObjectItem(entry, "event"), event).status, RecordStatus::Ok);
        events.push_back(std::move(event));
    }
    // A loop over a missing array runs zero times without an error. The count has to pass the 300
    // asked of the generator, so events from the file are needed too.
    ASSERT_GT(events.size(), 300u);
    for (const EventRecord &event : events) {
        SCOPED_TRACE(event.id);
        ASSERT_EQ(insert_event_rows(*cache, event), InsertResult::Inserted);
        EventRecord loaded;
        ASSERT_TRUE(load_event(*cache, event.id, loaded));
        // loaded is put together from the rows and printed again, while stored_text reads the JSON
        // column directly; the two must agree byte for byte.
        EXPECT_EQ(stored_text(event.id), event_json(loaded));
    }
}

// A surrogate pair becomes one four-byte UTF-8 character and an escaped slash a plain one. Values
// that are not strings come back as their compact JSON text, so 5 gives "5". An empty text adds no
// members, just as an empty array does.
TEST_F(Rows, ParametersOfOlderRowsReadBack) {
    // As other writers may have left them: escapes cJSON_Print never writes, values of other types.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {R"(["c", "d"])", {"c", "d"}},
        {R"(["\u00e9\ud83d\ude00\/"])", {"\xc3\xa9\xf0\x9f\x98\x80/"}},
        {"[\n\t\"a\",\n\t\"b\"\n]", {"a", "b"}},
        {R"([5, {"k": "v"}, "s"])", {"5", R"({"k":"v"})", "s"}},
        {"[]", {}},
        {"", {}},
    };
    // The event goes in without tags, so a tag seen after loading can only come from the tag
    // table, not from the stored JSON.
    ASSERT_EQ(insert_event_rows(*cache, record(hex('5'), 1, 1)), InsertResult::Inserted);
    for (const auto &[text, elements] : cases) {
        SCOPED_TRACE(text);
        // Each case puts its row under the same key, so the row of the case before must go first.
        ASSERT_TRUE(exec("DELETE FROM tag"));
        sqlite3_stmt *stmt = nullptr;
        // The event's key shifted by 20 bits is the key of its first tag. The row is written by
        // hand so that the parameters text reaches the table exactly as given.
        ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO tag VALUES ((SELECT key << 20 FROM event WHERE id = ?), 'n', 'v', ?)", -1, &stmt, nullptr), SQLITE_OK);
        // SQLITE_TRANSIENT makes SQLite copy the text at once; the string from hex is a temporary
        // and is gone before the statement is stepped.
        sqlite3_bind_text(stmt, 1, hex('5').c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 2, text.c_str(), -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
        sqlite3_finalize(stmt);
        EventRecord loaded;
        ASSERT_TRUE(load_event(*cache, hex('5'), loaded));
        std::vector<std::string> expected = {"n", "v"};
        expected.insert(expected.end(), elements.begin(), elements.end());
        EXPECT_EQ(loaded.tags, std::vector<std::vector<std::string>>{expected});
    }
}

TEST_F(Rows, AddressColumnOnlyForAddressableKinds) {
    // Kinds 30000 to 39999 get a value and the kinds on either side get NULL. The first `d` tag
    // that has a value counts, so a bare {"d"} is passed over for "first", and an event without
    // such a tag gets an empty string, which is not NULL.
    const std::vector<std::pair<EventRecord, std::string>> cases = {
        {record(hex('6', 1), 30023, 1, {{"d"}, {"d", "first"}, {"d", "second"}}), "first"},
        {record(hex('6', 2), 39999, 1, {{"t", "x"}}), ""},
        {record(hex('6', 3), 30000, 1, {{"d", ""}}), ""},
        {record(hex('6', 4), 1, 1, {{"d", "x"}}), "NULL"},
        {record(hex('6', 5), 10002, 1, {{"d", "x"}}), "NULL"},
        {record(hex('6', 6), 40000, 1, {{"d", "x"}}), "NULL"},
    };
    for (const auto &[event, d] : cases) {
        SCOPED_TRACE(event.kind);
        ASSERT_EQ(insert_event_rows(*cache, event), InsertResult::Inserted);
        EXPECT_EQ(rows("SELECT d FROM event WHERE id = '" + event.id + "'"), std::vector<std::string>{d});
    }
}

TEST_F(Rows, RepeatedEventWritesNothing) {
    // A deletion request with an expiration writes to the tag, deletion and expiration tables at
    // once, so a second insert that added anything would change one of the counts below.
    const EventRecord event = record(hex('7'), 5, 1, {{"e", hex('8')}, {"expiration", "100"}});
    ASSERT_EQ(insert_event_rows(*cache, event), InsertResult::Inserted);
    std::string log = layer::captured_log([&] { EXPECT_EQ(insert_event_rows(*cache, event), InsertResult::Exists); });
    EXPECT_EQ(log, "\033[33m[WARNING]\033[0m Event already exists in database\n");
    EXPECT_EQ(integer("SELECT COUNT(*) FROM tag"), 2);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM deletion"), 1);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM expiration"), 1);
}

TEST_F(Rows, ExpirationRowFromTheFirstWholeNumber) {
    // "soon" and a tag without a value are passed over and the search goes on to the next tag; a
    // negative number is accepted, a fraction is not.
    const std::vector<std::pair<std::vector<std::vector<std::string>>, std::string>> cases = {
        {{{"expiration", "1700000000"}}, "1700000000"},
        {{{"expiration", "soon"}, {"expiration", "5"}, {"expiration", "6"}}, "5"},
        {{{"expiration"}, {"expiration", "-3"}}, "-3"},
        {{{"expiration", "1.5"}}, ""},
        {{{"t", "x"}}, ""},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        const EventRecord event = record(hex('9', static_cast<int>(i)), 1, 1, cases[i].first);
        ASSERT_EQ(insert_event_rows(*cache, event), InsertResult::Inserted);
        // An empty list means that no row may exist, not a row with an empty value.
        std::vector<std::string> expected;
        if (!cases[i].second.empty()) expected.push_back(cases[i].second);
        EXPECT_EQ(rows("SELECT expires_at FROM expiration WHERE id = '" + event.id + "'"), expected) << i;
    }
}

TEST_F(Rows, DeletionRowsOnlyForTargetsThatCanNameTheAuthorsEvents) {
    const std::string a = kAuthor;
    const EventRecord request = record(hex('c'), 5, 1000,
                                       {{"e", hex('d', 1)},
                                        {"e", hex('d', 1)},              // twice: one row
                                        {"e", "D" + hex('d', 2).substr(1)}, // not an id
                                        {"e", "30023:" + a + ":x"},      // an address in an `e` tag
                                        {"a", "30023:" + a + ":x:y"},    // `d` keeps its colons
                                        {"a", "030023:" + a + ":z"},     // written as event_address does
                                        {"a", "0:" + a + ":"},
                                        {"a", "10002:" + a + ":nope"},   // a replaceable kind has no `d`
                                        {"a", "1:" + a + ":"},           // a regular kind has no address
                                        {"a", "30023:" + kOther + ":x"}, // another author's
                                        {"a", "30023:" + a},
                                        {"a", "x:" + a + ":"}});
    ASSERT_EQ(insert_event_rows(*cache, request), InsertResult::Inserted);
    // Twelve tags leave four rows. The address written with 030023 is stored as 30023, the form
    // the event's own address has, so that the two can be found equal.
    EXPECT_EQ(rows("SELECT target, pubkey, created_at, id FROM deletion ORDER BY target"),
              (std::vector<std::string>{
                  "0:" + a + ":|" + a + "|1000|" + request.id,
                  "30023:" + a + ":x:y|" + a + "|1000|" + request.id,
                  "30023:" + a + ":z|" + a + "|1000|" + request.id,
                  hex('d', 1) + "|" + a + "|1000|" + request.id,
              }));
    // Only a deletion request has them.
    ASSERT_EQ(insert_event_rows(*cache, record(hex('c', 1), 1, 1, {{"e", hex('d', 3)}})), InsertResult::Inserted);
    // Still four: the kind 1 event has an `e` tag as well, but its kind gives it no deletion row.
    EXPECT_EQ(integer("SELECT COUNT(*) FROM deletion"), 4);
}

TEST_F(Rows, DeleteEventRowsLeavesNothingOfIt) {
    // Both requests name the same target and the same expiration, so rows removed by target or
    // time and not by the request's id would take the other's with them.
    const EventRecord request = record(hex('e'), 5, 1, {{"e", hex('f')}, {"expiration", "9"}, {"p", kOther}});
    const EventRecord other = record(hex('e', 1), 5, 1, {{"e", hex('f')}, {"expiration", "9"}});
    ASSERT_EQ(insert_event_rows(*cache, request), InsertResult::Inserted);
    ASSERT_EQ(insert_event_rows(*cache, other), InsertResult::Inserted);
    ASSERT_TRUE(delete_event_rows(*cache, request.id));
    for (const char *table : {"event", "expiration", "deletion"})
        EXPECT_EQ(rows(std::string("SELECT id FROM ") + table + " GROUP BY id"), std::vector<std::string>{other.id})
            << table;
    // The outer join keeps tag rows whose event is gone and shows them as 'orphan'; a result with
    // only the other event's id means that none were left behind.
    EXPECT_EQ(rows("SELECT coalesce(event.id, 'orphan') FROM tag LEFT JOIN event ON event.key = tag.key >> 20 GROUP BY 1"),
              std::vector<std::string>{other.id});
    // Deleting an id that is not stored counts as success, since nothing of it remains either way.
    EXPECT_TRUE(delete_event_rows(*cache, hex('0')));
}

TEST_F(Rows, FailuresAreReportedAndLogged) {
    // Without a tag table the event row alone would be a changed event: the insert fails whole,
    // for the caller to roll back.
    close();
    std::string schema = read_schema();
    // Cuts the schema just before the tag table, so the event table exists but the first tag
    // cannot be written.
    schema = schema.substr(0, schema.find("CREATE TABLE IF NOT EXISTS tag")) + "PRAGMA user_version = 2;";
    open(schema);
    const EventRecord event = record(hex('1'), 1, 1, {{"t", "x"}});
    std::string log = layer::captured_log([&] { EXPECT_EQ(insert_event_rows(*cache, event), InsertResult::Failed); });
    // Two lines are expected: one from preparing the statement, and one from the insert that gives
    // up because of it.
    EXPECT_EQ(log, "\033[31m[ERROR]\033[0m Failed to prepare statement: no such table: tag\n"
                   "\033[31m[ERROR]\033[0m Failed to insert event: no such table: tag\n");
    EventRecord loaded;
    // Loading has to fail as well, not hand out the event without its tags.
    EXPECT_FALSE(load_event(*cache, event.id, loaded));

    // A cache with no database behind it: inserting, loading and deleting must each report failure
    // and not crash.
    StatementCache closed;
    log = layer::captured_log([&] { EXPECT_EQ(insert_event_rows(closed, event), InsertResult::Failed); });
    EXPECT_NE(log.find("Failed to insert event"), std::string::npos);
    EXPECT_FALSE(load_event(closed, event.id, loaded));
    EXPECT_FALSE(delete_event_rows(closed, event.id));
}

// The writer leaves a batch's search rows to its end: each must land under its own event's rowid,
// with text that needs escaping intact, and an event deleted meanwhile (by a later one of the
// batch) must leave no words behind, nor lend them to a row that took its rowid.
TEST_F(Rows, SearchRowsOfABatchGoUnderTheRowidsOfTheEventsStillThere) {
    const std::vector<int64_t> kinds = {0, 1};
    EventRecord quoted = record(hex('1'), 1, 1, {});
    quoted.content = "say \"hello\" back\\slash tab\there";
    EventRecord gone = record(hex('2'), 1, 2, {});
    gone.content = "vanishing words";
    // Kind 7 is not in the list of searchable kinds, so this event must get no words although it
    // stays stored.
    const EventRecord unsearched = record(hex('3'), 7, 3, {});
    const EventRecord plain = record(hex('4'), 1, 4, {});
    std::vector<InsertedRow> inserted;
    for (const EventRecord *event : std::vector<const EventRecord *>{&quoted, &unsearched, &gone}) {
        // The last member marks an event that is gone by the end of the batch. The reference is
        // used only until the next emplace_back, which may move the rows.
        InsertedRow &row = inserted.emplace_back(InsertedRow{0, event, event == &gone});
        ASSERT_EQ(insert_event_rows(*cache, *event, SearchRow::Later, &row.rowid), InsertResult::Inserted);
    }
    // Frees the highest rowid, 3. SQLite gives a new row the highest rowid in use plus one, so the
    // next event takes 3 again.
    ASSERT_TRUE(delete_event_rows(*cache, gone.id));
    InsertedRow &last = inserted.emplace_back(InsertedRow{0, &plain, false});
    ASSERT_EQ(insert_event_rows(*cache, plain, SearchRow::Later, &last.rowid), InsertResult::Inserted);
    ASSERT_EQ(rows("SELECT rowid FROM event WHERE id = '" + plain.id + "'"), (std::vector<std::string>{"3"}));
    ASSERT_EQ(inserted[2].rowid, 3); // gone's, which plain took
    // With SearchRow::Later the insert leaves the search table alone until the batch is finished.
    EXPECT_TRUE(rows("SELECT rowid FROM event_search").empty());

    // Two entries of the batch now carry rowid 3, and only the mark on the deleted one tells whose
    // words belong there.
    ASSERT_TRUE(insert_search_rows(*cache, inserted, kinds));
    // Two rows are expected from four entries: one event is left out for its kind, another because
    // it is gone.
    EXPECT_EQ(rows("SELECT e.id, s.words FROM event_search AS s JOIN event AS e ON e.rowid = s.rowid ORDER BY e.id"),
              (std::vector<std::string>{quoted.id + "|" + *search_document(quoted, kinds),
                                        plain.id + "|" + *search_document(plain, kinds)}));
    // An empty batch is a success, so a caller need not check for one.
    EXPECT_TRUE(insert_search_rows(*cache, {}, kinds));
    // Deleting an event deletes its words.
    ASSERT_TRUE(delete_event_rows(*cache, quoted.id));
    // The one row left belongs to the plain event.
    EXPECT_EQ(rows("SELECT count(*) FROM event_search"), (std::vector<std::string>{"1"}));
}

// Words left under a key whose event went some other way than delete_event_rows (a hand-made
// DELETE, a tool) give way to the event that takes the key next, inside one transaction, and the
// index holds nothing of them after.
TEST_F(Rows, StaleWordsUnderANewEventsKeyAreReplaced) {
    const std::vector<int64_t> kinds = {1};
    EventRecord first = record(hex('1'), 1, 1);
    first.content = "stale words";
    EventRecord next = record(hex('2'), 1, 2);
    // Both texts hold "words", so a leftover entry for the first event would show up under that
    // word too.
    next.content = "fresh words";
    ASSERT_TRUE(exec("BEGIN"));
    int64_t key = 0;
    // SearchRow::Now writes the words together with the event, so they are in the index before the
    // event is removed.
    ASSERT_EQ(insert_event_rows(*cache, first, SearchRow::Now, &key), InsertResult::Inserted);
    // Plain SQL removes the event row only, so the words stay behind under its key.
    ASSERT_TRUE(exec("DELETE FROM event WHERE id = '" + first.id + "'"));
    int64_t taken = 0;
    ASSERT_EQ(insert_event_rows(*cache, next, SearchRow::Later, &taken), InsertResult::Inserted);
    // The table was empty again, so the new event got the same key. Without this the test would
    // not reach the stale words at all.
    ASSERT_EQ(taken, key);
    const InsertedRow row{taken, &next, false};
    // The braces make a view of one row from a pointer and a count, so no vector is needed.
    ASSERT_TRUE(insert_search_rows(*cache, {&row, 1}, kinds));
    ASSERT_TRUE(exec("COMMIT"));
    // The quotes inside the MATCH text make each word a plain string for the full-text query.
    // "stale" must find nothing, the other two the new event once.
    for (const char *word : {"stale", "fresh", "words"})
        EXPECT_EQ(rows(std::string("SELECT e.id FROM event_search JOIN event AS e ON e.key = event_search.rowid "
                                   "WHERE event_search MATCH '\"") + word + "\"'"),
                  word == std::string("stale") ? std::vector<std::string>{} : std::vector<std::string>{next.id})
            << word;
    // A command to the full-text index written as an insert into the column named like the table;
    // it fails if the index is inconsistent.
    EXPECT_TRUE(exec("INSERT INTO event_search (event_search) VALUES ('integrity-check')"));
}

// Words made ahead (by the relay's check, under its searchable kinds) are the ones written; under
// other kinds (a reindex for another setting) the event's own are made again.
TEST_F(Rows, SearchWordsMadeAheadServeOnlyTheRelaysKinds) {
    EventRecord event = record(hex('1'), 1, 1);
    event.content = "own words";
    // The word does not occur in the content, so the stored text shows which of the two was used.
    event.words = "ahead";
    event.words_made = true;
    ASSERT_EQ(insert_event_rows(*cache, event, SearchRow::Now), InsertResult::Inserted);
    EXPECT_EQ(rows("SELECT words FROM event_search"), std::vector<std::string>{"ahead"});
    ASSERT_TRUE(exec("DELETE FROM event_search"));
    // Adding a kind makes the list differ from the relay's own, which is enough to set the
    // prepared words aside.
    std::vector<int64_t> other = g_search.kinds;
    other.push_back(7);
    // The 1 is the event's rowid, as it is the first event in a fresh database.
    ASSERT_TRUE(insert_search_row(*cache, 1, event, other));
    EXPECT_EQ(rows("SELECT words FROM event_search"), std::vector<std::string>{*search_document(event, other)});
}
