/*
 * Checks how a database's schema is classified and how an older one is brought up to the current
 * one. The tests build databases from the current schema text or from fixture files of versions 1
 * to 9, fill them with raw SQL where the store's own writer would not fit the old tables, then
 * call the upgrade. The result is compared with a database made directly from the current schema,
 * and the rules and loading functions are run on it to show that the filled-in columns and tables
 * really work. A last test makes the upgrade fail and checks that nothing of it remains.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sqlite_layer.h"
#include "store/sqlite/rows.h"
#include "store/sqlite/rules.h"
#include "nostr/search.h"
#include "store/sqlite/schema.h"

using layer::hex;
using layer::kAuthor;
using layer::record;

namespace {

// The schema.sql of an earlier version: "v1" (no user_version), "v2", ... "v9".
std::string earlier_schema(const std::string &version) {
    // A fixture that cannot be read yields an empty string rather than an error here. The database
    // then has no tables, and the tests notice it by its state: NoTables where NeedsUpgrade is
    // expected.
    std::ifstream in(std::string(TEST_DATA_DIR) + "/unit/fixtures/schema-" + version + ".sql");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class Schema : public layer::Database {
protected:
    // A database of the first schema, as the relay left it: with events of every class.
    void open_previous() {
        close();
        open(earlier_schema("v1"));
    }
    // Writes event's rows as the earlier schemas' stores wrote them: the first two without the
    // address or the text, the later ones with both; tag rows under the event's id, or from 9 its key.
    void insert_previous(const EventRecord &event, bool with_text = false) {
        // Only an addressable event has an address value; one without a d tag gets the empty
        // string, any other kind gets NULL. Values are put between single quotes as they are, so
        // events given to this helper must not contain a single quote.
        const std::string d = event.kind_class == KindClass::Addressable ? "'" + event.d_value + "'" : "NULL";
        ASSERT_TRUE(exec("INSERT INTO event (id, pubkey, created_at, kind, content, sig" +
                         std::string(with_text ? ", d, json" : "") + ") VALUES ('" + event.id + "', '" + event.pubkey +
                         "', " + std::to_string(event.created_at) + ", " + std::to_string(event.kind) + ", '" +
                         event.content + "', '" + event.sig + "'" +
                         (with_text ? ", " + d + ", '" + event_json(event) + "'" : std::string()) + ")"));
        // From schema 9 the tag rows sit under the event's key and their position instead.
        const bool keyed = integer("SELECT COUNT(*) FROM pragma_table_info('tag') WHERE name = 'key'") == 1;
        // The key exists only once the event row is inserted, so this lookup has to follow the
        // INSERT above. Unkeyed schemas use the event id as owner, and the 0 is then not read.
        const int64_t event_key = keyed ? integer("SELECT key FROM event WHERE id = '" + event.id + "'") : 0;
        for (size_t position = 0; position < event.tags.size(); position++) {
            const std::vector<std::string> &tag = event.tags[position];
            // A tag shorter than the column asked for gives NULL, not an empty string: {"d"} is
            // written as 'd', NULL, while {"d", "x"} is written as 'd', 'x'.
            const auto column = [&](size_t i) { return tag.size() > i ? "'" + tag[i] + "'" : std::string("NULL"); };
            const std::string owner =
                keyed ? std::to_string((event_key << 20) + static_cast<int64_t>(position)) : "'" + event.id + "'";
            // The key is shifted by 20 bits to leave room for the position: key 3 and position 2
            // give 3 * 1048576 + 2 = 3145730. No columns are named, so the tag table must have
            // exactly four in every schema used here.
            ASSERT_TRUE(exec("INSERT INTO tag VALUES (" + owner + ", " + column(0) + ", " + column(1) + ", NULL)"));
        }
    }
    // Tables and their columns, indexes and theirs, of the database's schema.
    std::vector<std::string> shape() {
        // Each table becomes one string, each column in it as name, type, not-null flag and
        // primary key position, for instance "id TEXT 1 1". Defaults and CHECK constraints are not
        // part of it, so a difference in those would pass unnoticed.
        std::vector<std::string> out = rows(
            "SELECT m.type, m.name, group_concat(c.name || ' ' || c.type || ' ' || c.\"notnull\" || ' ' || c.pk, ', ') "
            "FROM sqlite_master AS m, pragma_table_info(m.name) AS c WHERE m.type = 'table' GROUP BY m.name "
            "ORDER BY m.name");
        // A partial index is compared only by the fact that it is partial and by its columns; its
        // WHERE condition is not in the string.
        for (const std::string &index : rows(
                 "SELECT l.name || ' on ' || m.name || ' unique ' || l.\"unique\" || ' partial ' || l.partial "
                 "|| ': ' || (SELECT group_concat(name, ', ') FROM pragma_index_info(l.name)) "
                 "FROM sqlite_master AS m, pragma_index_list(m.name) AS l WHERE m.type = 'table' ORDER BY l.name"))
            out.push_back(index);
        // Triggers are compared by their SQL text, so the upgrade has to create them with the same
        // wording and spacing as the current schema, not just the same effect.
        for (const std::string &trigger : rows("SELECT name || ': ' || sql FROM sqlite_master WHERE type = 'trigger' ORDER BY name"))
            out.push_back(trigger);
        return out;
    }
    // For checks that need only the state; the message that explains an unknown schema is dropped.
    SchemaState state() {
        std::string error;
        return schema_state(db, error);
    }
};

} // namespace

// The state must follow from the tables and columns as well as from the version number, and an
// explanation is expected only for Unknown.
TEST_F(Schema, StateOfEachKindOfFile) {
    struct Case {
        const char *name;
        std::string sql; // run on an empty database
        SchemaState state;
        std::string error;
    };
    const std::string current = read_schema();
    const std::string v1 = earlier_schema("v1"), v2 = earlier_schema("v2"), v3 = earlier_schema("v3"),
                      v4 = earlier_schema("v4"), v5 = earlier_schema("v5"), v6 = earlier_schema("v6"),
                      v7 = earlier_schema("v7"), v8 = earlier_schema("v8"), v9 = earlier_schema("v9");
    const std::vector<Case> cases = {
        {"empty file", "", SchemaState::NoTables, ""},
        {"current", current, SchemaState::Current, ""},
        {"first", v1, SchemaState::NeedsUpgrade, ""},
        {"second", v2, SchemaState::NeedsUpgrade, ""},
        {"third", v3, SchemaState::NeedsUpgrade, ""},
        {"fourth", v4, SchemaState::NeedsUpgrade, ""},
        {"fifth", v5, SchemaState::NeedsUpgrade, ""},
        {"sixth", v6, SchemaState::NeedsUpgrade, ""},
        {"seventh", v7, SchemaState::NeedsUpgrade, ""},
        {"eighth", v8, SchemaState::NeedsUpgrade, ""},
        {"ninth", v9, SchemaState::NeedsUpgrade, ""},
        // The new schema.sql run over an old file sets the version but cannot add the columns.
        {"first marked current", v1 + "PRAGMA user_version = 10;", SchemaState::NeedsUpgrade, ""},
        {"second marked current", v2 + "PRAGMA user_version = 10;", SchemaState::NeedsUpgrade, ""},
        {"third marked current", v3 + "PRAGMA user_version = 10;", SchemaState::NeedsUpgrade, ""},
        {"fourth marked current", v4 + "PRAGMA user_version = 10;", SchemaState::NeedsUpgrade, ""},
        {"fifth marked current", v5 + "PRAGMA user_version = 10;", SchemaState::NeedsUpgrade, ""},
        {"sixth marked current", v6 + "PRAGMA user_version = 10;", SchemaState::NeedsUpgrade, ""},
        {"seventh marked current", v7 + "PRAGMA user_version = 10;", SchemaState::NeedsUpgrade, ""},
        {"eighth marked current", v8 + "PRAGMA user_version = 10;", SchemaState::NeedsUpgrade, ""},
        {"ninth marked current", v9 + "PRAGMA user_version = 10;", SchemaState::NeedsUpgrade, ""},
        {"newer", current + "PRAGMA user_version = 11;", SchemaState::Unknown,
         "schema version 11 is not one this build knows (it reads 10)"},
        {"foreign", "CREATE TABLE event (x);", SchemaState::Unknown,
         "the database lacks the tag and expiration tables of db/schema.sql"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        close();
        open(c.sql);
        // Starts empty for each case, so the comparison below also shows that no message is left
        // for the states that need none.
        std::string error;
        EXPECT_EQ(schema_state(db, error), c.state);
        EXPECT_EQ(error, c.error);
    }
}

TEST_F(Schema, UpgradeGivesTheCurrentShapeAndItsRows) {
    close();
    open(read_schema());
    // Taken from a database that was never upgraded, as the reference for every version in the
    // loop.
    const std::vector<std::string> current_shape = shape();

    // The versions are compared as text further down, which orders them rightly while they have
    // one digit; "v10" would sort before "v3".
    for (const char *version : {"v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9"}) {
        SCOPED_TRACE(version);
        close();
        open(earlier_schema(version));
        // The first d tag here has no value and is passed over, so the address value is x, neither
        // empty nor y.
        const EventRecord article = record(hex('1'), 30023, 100, {{"title", "t"}, {"d"}, {"d", "x"}, {"d", "y"}});
        const EventRecord untitled = record(hex('2'), 30023, 100, {{"t", "z"}});
        // Kind 0 is replaceable but not addressable, so its d tag must not end up in the d column.
        const EventRecord profile = record(hex('3'), 0, 100, {{"d", "not an address"}});
        const EventRecord note = record(hex('4'), 1, 100);
        // Only two of these tags may become deletion rows: the valid id and the address. "junk" is
        // not an event id, and a p tag names no event to delete.
        const EventRecord request =
            record(hex('5'), 5, 200, {{"e", hex('6')}, {"e", "junk"}, {"a", "30023:" + kAuthor + ":gone"}, {"p", hex('7')}});
        // From schema 3 on the stores wrote the address and the text too (the search rows, from 7,
        // the upgrade makes again).
        for (const EventRecord &event : {article, untitled, profile, note, request})
            insert_previous(event, std::string(version) >= "v3");
        ASSERT_EQ(state(), SchemaState::NeedsUpgrade);

        std::string error;
        ASSERT_TRUE(upgrade_schema(db, error)) << error;
        EXPECT_EQ(state(), SchemaState::Current);
        EXPECT_EQ(integer("PRAGMA user_version"), kSchemaVersion);
        EXPECT_EQ(shape(), current_shape);
        // The empty text after untitled's id and the word NULL are different results: an
        // addressable event without a d tag has the empty address, the other kinds have none.
        // Mixing them up would break the lookup by address.
        EXPECT_EQ(rows("SELECT id, d FROM event ORDER BY id"),
                  (std::vector<std::string>{article.id + "|x", untitled.id + "|", profile.id + "|NULL", note.id + "|NULL",
                                            request.id + "|NULL"}));
        // What both deletion rows share after their target: the request's author, time and id.
        const std::string owner = "|" + kAuthor + "|200|" + request.id;
        EXPECT_EQ(rows("SELECT target, pubkey, created_at, id FROM deletion ORDER BY target"),
                  (std::vector<std::string>{"30023:" + kAuthor + ":gone" + owner, hex('6') + owner}));
        // The stored events read back as they were, and their text is what was sent for them.
        for (const EventRecord &event : {article, untitled, profile, note, request}) {
            // Loading and the stored text are checked separately, since the json column is filled
            // by the upgrade itself for the versions inserted without it.
            EventRecord loaded;
            ASSERT_TRUE(load_event(*cache, event.id, loaded));
            EXPECT_EQ(event_json(loaded), event_json(event));
            EXPECT_EQ(rows("SELECT json FROM event WHERE id = '" + event.id + "'"),
                      std::vector<std::string>{event_json(event)});
        }

        // The searchable kinds are indexed: the note and the article's title and text.
        EXPECT_EQ(rows("SELECT e.id FROM event_search JOIN event AS e ON e.rowid = event_search.rowid "
                       "WHERE event_search MATCH '\"content\"' ORDER BY e.id"),
                  (std::vector<std::string>{article.id, untitled.id, note.id}));
        // Only the article has the word as its title. The untitled event has a tag named t, so
        // this also shows that tag names are not indexed.
        EXPECT_EQ(rows("SELECT e.id FROM event_search JOIN event AS e ON e.rowid = event_search.rowid "
                       "WHERE event_search MATCH '\"t\"'"),
                  std::vector<std::string>{article.id});

        // The moderation counter moves with every change of the lists and settings.
        ASSERT_TRUE(exec("INSERT INTO moderation VALUES ('banned_pubkey', '" + kAuthor + "', '', 1)"));
        ASSERT_TRUE(exec("DELETE FROM moderation"));
        ASSERT_TRUE(exec("INSERT INTO relay_setting VALUES ('name', 'x')"));
        // One insert and one delete in the lists and one setting make 3, which also means that the
        // upgrade leaves the counter at 0.
        EXPECT_EQ(integer("SELECT counter FROM moderation_change"), 3);
        // So do the members and their roles, which every process polls with the lists.
        ASSERT_TRUE(exec("INSERT INTO member VALUES ('" + kAuthor + "', 1)"));
        ASSERT_TRUE(exec("INSERT INTO role (id) VALUES ('moderator')"));
        ASSERT_TRUE(exec("INSERT INTO member_role VALUES ('" + kAuthor + "', 'moderator')"));
        ASSERT_TRUE(exec("DELETE FROM member_role"));
        // Four more single-row changes, to member, role and twice to member_role, take it from 3
        // to 7.
        EXPECT_EQ(integer("SELECT counter FROM moderation_change"), 7);

        // Again: nothing to do, nothing changed.
        ASSERT_TRUE(upgrade_schema(db, error)) << error;
        // Still the two rows from the first run: a repeated upgrade must not add the request's
        // targets a second time.
        EXPECT_EQ(integer("SELECT COUNT(*) FROM deletion"), 2);

        // The rules work on what the upgrade filled in.
        const auto submit = [&](const EventRecord &event) {
            // The order matters: the refusal is asked for before any row is written, and the
            // effects on other events are applied only once the new event is in. An event already
            // present counts as "not inserted".
            std::string refusal = refusal_before_store(*cache, event);
            if (!refusal.empty()) return refusal;
            if (insert_event_rows(*cache, event) != InsertResult::Inserted) return std::string("not inserted");
            return apply_after_store(*cache, event) == 0 ? std::string("stored") : std::string("apply failed");
        };
        // Time 99 loses to the article's 100 at the same address x. The next event, at 101, wins
        // and removes the article.
        EXPECT_EQ(submit(record(hex('8', 1), 30023, 99, {{"d", "x"}})), "duplicate: have a newer event");
        EXPECT_EQ(submit(record(hex('8', 2), 30023, 101, {{"d", "x"}})), "stored");
        // Without a d tag the address is the empty one, which the untitled event already holds at
        // time 100.
        EXPECT_EQ(submit(record(hex('8', 3), 30023, 99)), "duplicate: have a newer event");
        EXPECT_EQ(submit(record(hex('8', 4), 0, 101)), "stored");
        // A deletion by id holds whatever the event's time, here 300 against the request's 200.
        // The deletion by address in the next check covers times up to and including 200.
        EXPECT_EQ(submit(record(hex('6'), 1, 300)), "blocked: deleted by its author");
        EXPECT_EQ(submit(record(hex('8', 5), 30023, 200, {{"d", "gone"}})), "blocked: deleted by its author");
        // The article and the profile were replaced by the versions at 101, and the refused events
        // left no row.
        EXPECT_EQ(stored(), (std::vector<std::string>{untitled.id, note.id, request.id, hex('8', 2), hex('8', 4)}));
    }
}

// The upgrade must be all or nothing: a failure late in its work has to undo the steps that had
// already succeeded.
TEST_F(Schema, UpgradeThatFailsLeavesTheFileAsItWas) {
    open_previous();
    // Gives the upgrade a row whose address it has to fill in before it reaches the step that
    // fails.
    insert_previous(record(hex('1'), 30023, 100, {{"d", "x"}}));
    // A table of that name and another shape: the upgrade's index on it fails after the column
    // was added and filled.
    ASSERT_TRUE(exec("CREATE TABLE deletion (x)"));
    std::string error;
    EXPECT_FALSE(upgrade_schema(db, error));
    EXPECT_EQ(error, "no such column: target");
    // The version, the added column and its index are each checked, as any of them left behind
    // would make the file look partly upgraded.
    EXPECT_EQ(integer("PRAGMA user_version"), 0);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM pragma_table_info('event') WHERE name = 'd'"), 0);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM sqlite_master WHERE name = 'event_pubkey_kind_d'"), 0);
    // Autocommit is on only outside a transaction, so this shows that the failed upgrade did not
    // leave one open on the connection.
    EXPECT_TRUE(sqlite3_get_autocommit(db));

    // Two databases with nothing to upgrade from: one without tables, and one with a foreign event
    // table that claims version 10. Both must be refused with a message, even though the second
    // has the current number.
    for (const char *sql : {"", "CREATE TABLE event (x); PRAGMA user_version = 10;"}) {
        close();
        open(sql);
        EXPECT_FALSE(upgrade_schema(db, error));
        EXPECT_FALSE(error.empty());
        EXPECT_TRUE(sqlite3_get_autocommit(db));
    }
}
