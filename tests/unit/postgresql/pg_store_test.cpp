#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../authorization_cases.h"
#include "../membership_cases.h"
#include "../filter_gen.h"
#include "base/log.h"
#include "pg_test_server.h"
#include "store/postgresql/pg_connection.h"
#include "store/postgresql/pg_query.h"
#include "store/postgresql/pg_search.h"
#include "store/postgresql/pg_store.h"
#include "nostr/search.h"
#include "store/sqlite/sqlite_store.h"
#include "../test_db.h"

namespace {

using namespace std::chrono_literals;

// A started store with helpers that collect its completions.
struct Opened {
    std::unique_ptr<EventStore> store;
    std::vector<StoreCompletion> got;

    StoreCompletion wait_for(uint64_t ticket) {
        for (;;) {
            for (StoreCompletion &c : got)
                if (!c.from_elsewhere && c.ticket == ticket) return c;
            store->wait();
            for (StoreCompletion &c : store->take()) got.push_back(std::move(c));
        }
    }
    std::vector<StoreVerdict> submit(const std::vector<EventPtr> &events) {
        uint64_t first = store->submit(events);
        std::vector<StoreVerdict> out;
        for (size_t i = 0; i < events.size(); i++) out.push_back(wait_for(first + i).verdict);
        return out;
    }
    std::vector<std::string> ids(std::vector<Filter> filters = {Filter{}}) {
        StoreCompletion c = wait_for(store->query(std::move(filters)));
        EXPECT_FALSE(c.failed);
        std::vector<std::string> out;
        for (const EventPtr &e : c.events) out.push_back(e->id);
        return out;
    }
    // The events other processes committed, as they came so far.
    std::vector<std::string> from_elsewhere() {
        for (StoreCompletion &c : store->take()) got.push_back(std::move(c));
        std::vector<std::string> out;
        for (const StoreCompletion &c : got)
            if (c.from_elsewhere) out.push_back(c.event->id);
        return out;
    }
};

Opened open_pg(const std::string &url, bool listen = false) {
    PgStoreOptions options;
    options.url = url;
    options.listen = listen;
    options.query_budget = 0ms;
    std::string error;
    Opened o;
    o.store = open_pg_store(options, error);
    EXPECT_TRUE(o.store) << error;
    if (o.store) {
        EXPECT_TRUE(o.store->start({}, error)) << error;
    }
    return o;
}

EventPtr make_event(std::string id, std::string pubkey, int64_t created_at, int64_t kind,
                    std::vector<std::vector<std::string>> tags = {}) {
    auto e = std::make_shared<EventRecord>();
    e->id = std::move(id);
    e->pubkey = std::move(pubkey);
    e->sig = std::string(128, 'c');
    e->created_at = created_at;
    e->kind = kind;
    e->tags = std::move(tags);
    e->content = "it's \"quoted\" \\ and ünïcode";
    fill_event_facts(*e);
    return e;
}

// Runs sql (a statement without results that matter) on a connection of the test's own.
void run_sql(const std::string &url, const std::string &sql) {
    std::string error;
    PgConnPtr conn = pg_connect(url, error);
    ASSERT_TRUE(conn) << error;
    PgResultPtr r = pg_run_one(conn.get(), PgStatement(sql), error);
    ASSERT_TRUE(r) << error;
    ASSERT_TRUE(pg_ok(r.get())) << pg_message(r.get());
}

// Waits until pred holds, at most 10 s.
template <class Pred> bool eventually(Pred pred) {
    for (int i = 0; i < 1000; i++) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

class PgStoreTest : public PgTest {
protected:
    void SetUp() override {
        log_set_enabled(false);
        PgTest::SetUp();
    }
    void TearDown() override { log_set_enabled(true); }
};

} // namespace

TEST_F(PgStoreTest, GeneratedFiltersAgreeWithBruteForce) {
    // The corpus goes in as rows, beside the rules (it has several versions at one address).
    const gen::Corpus corpus = gen::make_corpus(1, 400);
    {
        std::string error;
        PgConnPtr conn = pg_connect(url, error);
        ASSERT_TRUE(conn) << error;
        std::vector<PgStatement> rows;
        rows.emplace_back("BEGIN");
        for (const EventRecord &e : corpus.events) {
            PgStatement s("INSERT INTO event (id, pubkey, created_at, kind, content, sig, tags, d) "
                          "VALUES ($1, $2, $3::int8, $4::int, $5, '', $6, $7)");
            s.add(e.id).add(e.pubkey).add(e.created_at).add(e.kind).add(e.content).add(pg_tags_text(e));
            if (e.kind_class == KindClass::Addressable) s.add(e.d_value);
            else s.add_null();
            rows.push_back(std::move(s));
            // The writer's own statement: it indexes only rows of its transaction, as these are.
            if (std::optional<PgStatement> index = pg_search_index_statement(e, g_search.kinds))
                rows.push_back(std::move(*index));
            for (const auto &tag : e.tags)
                rows.push_back(std::move(PgStatement("INSERT INTO tag (id, name, value) VALUES ($1, $2, $3)").add(e.id).add(tag[0]).add(tag[1])));
        }
        rows.emplace_back("COMMIT");
        std::vector<PgResultPtr> results;
        PgWait wait;
        ASSERT_TRUE(pg_run(conn.get(), rows, results, wait, error)) << error;
        for (const PgResultPtr &r : results) ASSERT_TRUE(pg_ok(r.get())) << pg_message(r.get());
    }
    Opened pg = open_pg(url);
    std::mt19937 rng(2);
    size_t answered = 0, cut_by_limit = 0, searched = 0;
    for (int request = 0; request < 400; ++request) {
        const size_t count = request < 250 ? 1 : 2 + gen::pick(rng, 4);
        std::vector<Filter> filters;
        for (size_t i = 0; i < count; ++i) filters.push_back(gen::make_filter(rng, corpus, true));
        SCOPED_TRACE("request " + std::to_string(request));
        const std::vector<std::string> expected = gen::brute_query(corpus, filters);
        const std::vector<std::string> got = pg.ids(filters);
        if (std::none_of(filters.begin(), filters.end(), [](const Filter &f) { return !f.search.empty(); })) {
            ASSERT_EQ(got, expected);
        } else {
            // By relevance, which no brute force ranks: each event once, each matching a filter,
            // each filter giving all its matches up to its limit.
            // The exact count below shows the index and filter_matches agree on every event.
            const std::set<std::string> given(got.begin(), got.end());
            ASSERT_EQ(given.size(), got.size());
            for (const Filter &filter : filters) {
                int64_t matches = 0, hit = 0;
                for (const EventRecord &event : corpus.events) {
                    if (!filter_matches(filter, event)) continue;
                    ++matches;
                    hit += given.contains(event.id);
                }
                ASSERT_GE(hit, std::min<int64_t>(matches, filter.limit));
            }
            for (const EventRecord &event : corpus.events) {
                if (!given.contains(event.id)) continue;
                ASSERT_TRUE(std::any_of(filters.begin(), filters.end(), [&](const Filter &f) { return filter_matches(f, event); }));
            }
            searched += !got.empty();
        }
        const int64_t total = gen::brute_count(corpus, filters);
        StoreCompletion counted = pg.wait_for(pg.store->count(filters));
        ASSERT_FALSE(counted.failed);
        ASSERT_EQ(counted.count, total);
        answered += !expected.empty();
        cut_by_limit += static_cast<int64_t>(expected.size()) < total;
    }
    EXPECT_GT(answered, 100u);
    EXPECT_GT(cut_by_limit, 30u);
    EXPECT_GT(searched, 10u);
    // The rows read back as the events were: tags and text whole.
    StoreCompletion all = pg.wait_for(pg.store->query({Filter{}}));
    ASSERT_FALSE(all.events.empty());
    for (const EventPtr &e : all.events) {
        auto original = std::find_if(corpus.events.begin(), corpus.events.end(), [&](const EventRecord &r) { return r.id == e->id; });
        ASSERT_NE(original, corpus.events.end());
        EXPECT_EQ(e->tags, original->tags);
    }
}

// The same events, in the same batches, to both stores: every verdict and the stored events
// must agree. The events exercise every rule: versions at replaceable and addressable
// addresses (ties broken by id), deletion by id and by address (own events only, never a
// request), events blocked by a stored deletion, duplicates, expiration, and requests to vanish
// (with the gift wraps to their authors).
TEST_F(PgStoreTest, SameVerdictsAndStoredEventsAsTheSqliteStore) {
    const auto dir = std::filesystem::temp_directory_path() / ("pellmire-pg-vs-sqlite-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    SqliteStoreOptions sqlite_options;
    sqlite_options.path = (dir / "relay.db").string();
    sqlite_options.sync = false;
    {
        sqlite3 *setup = nullptr;
        ASSERT_EQ(sqlite3_open(sqlite_options.path.c_str(), &setup), SQLITE_OK);
        ASSERT_TRUE(apply_schema(setup));
        sqlite3_close(setup);
    }
    std::string error;
    Opened sqlite;
    sqlite.store = open_sqlite_store(sqlite_options, error);
    ASSERT_TRUE(sqlite.store) << error;
    ASSERT_TRUE(sqlite.store->start({}, error)) << error;
    Opened pg = open_pg(url);

    std::mt19937 rng(7);
    const std::vector<std::string> authors = {std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'e')};
    const std::vector<int64_t> kinds = {1, 1, 0, 3, 10002, 30023, 30023, 5, 5, 1059, 1059, 62};
    std::vector<EventPtr> made;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    for (int round = 0; round < 30; round++) {
        std::vector<EventPtr> batch;
        for (int i = 0; i < 1 + static_cast<int>(rng() % 12); i++) {
            if (!made.empty() && rng() % 8 == 0) {
                batch.push_back(made[rng() % made.size()]); // a duplicate
                continue;
            }
            const std::string &author = authors[rng() % authors.size()];
            const int64_t kind = kinds[rng() % kinds.size()];
            const int64_t created_at = 1700000000 + static_cast<int64_t>(rng() % 6);
            std::vector<std::vector<std::string>> tags;
            if (kind == 30023) tags.push_back({"d", rng() % 2 ? "x" : ""});
            if (kind == 5) {
                for (int t = 0; t < 2 && !made.empty(); t++) tags.push_back({"e", made[rng() % made.size()]->id});
                const std::string &whose = authors[rng() % authors.size()];
                tags.push_back({"a", rng() % 2 ? "30023:" + whose + ":x" : "0:" + whose + ":"});
            }
            if (kind == 1059) tags.push_back({"p", authors[rng() % authors.size()]});
            if (rng() % 10 == 0) tags.push_back({"expiration", std::to_string(rng() % 2 ? now - 5 : now + 3600)});
            tags.push_back({"t", "x"});
            batch.push_back(make_event(gen::hex64(rng), author, created_at, kind, std::move(tags)));
            made.push_back(batch.back());
        }
        std::vector<StoreVerdict> expected = sqlite.submit(batch);
        std::vector<StoreVerdict> got = pg.submit(batch);
        for (size_t i = 0; i < batch.size(); i++) {
            SCOPED_TRACE("round " + std::to_string(round) + ", event " + std::to_string(i) + " kind " +
                         std::to_string(batch[i]->kind));
            EXPECT_EQ(got[i].accepted, expected[i].accepted);
            EXPECT_EQ(got[i].stored_new, expected[i].stored_new);
            EXPECT_EQ(got[i].reason, expected[i].reason);
        }
        // The SQLite store deletes what a request to vanish took in steps after the batch.
        std::vector<std::string> expected_ids;
        EXPECT_TRUE(eventually([&] { return (expected_ids = sqlite.ids()) == pg.ids(); })) << "after round " << round;
    }
    sqlite.store->stop();
    std::filesystem::remove_all(dir);
}

// A batch whose connection died is refused whole, with an error; the store reconnects and the
// next batch is stored.
TEST_F(PgStoreTest, ALostConnectionRefusesItsBatchAndTheStoreReconnects) {
    Opened pg = open_pg(url);
    ASSERT_TRUE(pg.submit({make_event(std::string(64, '1'), std::string(64, 'a'), 1700000000, 1)})[0].accepted);
    run_sql(url, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'pellmire writer' AND datname = current_database()");
    std::vector<EventPtr> batch = {make_event(std::string(64, '2'), std::string(64, 'a'), 1700000000, 1),
                                   make_event(std::string(64, '3'), std::string(64, 'a'), 1700000000, 1)};
    for (const StoreVerdict &v : pg.submit(batch)) {
        EXPECT_FALSE(v.accepted);
        EXPECT_EQ(v.reason.rfind("error: ", 0), 0u) << v.reason;
    }
    EXPECT_TRUE(eventually([&] { return pg.submit(batch)[0].accepted; }));
    EXPECT_EQ(pg.ids().size(), 3u);
}

// A read cut at its deadline while the server still works on it: the cut comes at the deadline,
// not when the server is done; the cheap statements before the slow one all came through a window
// of 2 (the server holds back small results it is not asked to flush); once settled the
// connection is out of its transaction and runs the next statement.
TEST_F(PgStoreTest, APipelineCutAtItsDeadlineLeavesTheConnectionReadyOnceSettled) {
    std::string error;
    PgConnPtr conn = pg_connect(url, error);
    ASSERT_TRUE(conn) << error;
    std::vector<PgStatement> statements;
    statements.emplace_back("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    for (int i = 0; i < 20; i++) statements.push_back(std::move(PgStatement("SELECT $1::int").add(int64_t{i})));
    statements.emplace_back("SELECT pg_sleep(30)");
    statements.emplace_back("SELECT 1");
    statements.emplace_back("COMMIT");
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        PgWait wait;
        const auto started = std::chrono::steady_clock::now();
        wait.deadline = started + 500ms;
        PgStream stream;
        std::vector<int> values;
        const PgStreamEnd end = pg_stream(conn.get(), statements, 2, wait, stream,
                                          [&](size_t i, PgResultPtr r) {
                                              ASSERT_EQ(i, values.size());
                                              ASSERT_TRUE(pg_ok(r.get())) << pg_message(r.get());
                                              values.push_back(i == 0 ? -1 : std::atoi(PQgetvalue(r.get(), 0, 0)));
                                          },
                                          error);
        const auto cut_after = std::chrono::steady_clock::now() - started;
        ASSERT_EQ(end, PgStreamEnd::Cut) << error;
        EXPECT_TRUE(wait.timed_out);
        EXPECT_LT(cut_after, 1500ms);
        ASSERT_EQ(values.size(), 21u);
        for (int i = 1; i <= 20; i++) EXPECT_EQ(values[i], i - 1);
        EXPECT_LE(stream.sent, 23u); // the sleep and at most one statement after it
        EXPECT_TRUE(pg_settle(conn.get(), stream, 5000ms, nullptr));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5000ms);
        EXPECT_EQ(PQtransactionStatus(conn.get()), PQTRANS_IDLE);
        PgResultPtr next = pg_run_one(conn.get(), PgStatement("SELECT 42"), error);
        ASSERT_TRUE(next) << error;
        ASSERT_TRUE(pg_ok(next.get())) << pg_message(next.get());
        EXPECT_STREQ(PQgetvalue(next.get(), 0, 0), "42");
    }
}

// The options a connection was opened with, as libpq reports them.
std::map<std::string, std::string> options_in_use(PGconn *conn) {
    std::map<std::string, std::string> out;
    std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> info(PQconninfo(conn), PQconninfoFree);
    for (PQconninfoOption *o = info.get(); o && o->keyword; o++)
        if (o->val) out[o->keyword] = o->val;
    return out;
}

// A link cut by the network sends no reset: without these bounds a write waits on it for many
// minutes. The defaults hold for a URL and for the keyword form alike, and either overrides them.
TEST_F(PgTest, ConnectionsAreBoundedInTimeByDefaultAndTheConnectionStringOverridesTheBounds) {
    const std::string dir = url.substr(url.find("host=") + 5, url.find("&port") - url.find("host=") - 5);
    const std::string name = url.substr(url.find("@/") + 2, url.find('?') - url.find("@/") - 2);
    const std::string keywords = "host=" + dir + " port=5432 user=pellmire dbname=" + name;
    const std::map<std::string, std::string> defaults = {{"connect_timeout", "3"},  {"keepalives", "1"},
                                                         {"keepalives_idle", "3"},  {"keepalives_interval", "1"},
                                                         {"keepalives_count", "3"}, {"tcp_user_timeout", "3000"}};
    struct Case {
        std::string conninfo;
        std::map<std::string, std::string> overridden;
    };
    const Case cases[] = {
        {url, {}},
        {url + "&tcp_user_timeout=1234&connect_timeout=7&application_name=mine", {{"tcp_user_timeout", "1234"}, {"connect_timeout", "7"}, {"application_name", "mine"}}},
        {keywords, {}},
        {keywords + " keepalives=0 keepalives_idle=9", {{"keepalives", "0"}, {"keepalives_idle", "9"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.conninfo);
        std::string error;
        PgConnPtr conn = pg_connect(c.conninfo, error, "pellmire test");
        ASSERT_TRUE(conn) << error;
        std::map<std::string, std::string> expected = defaults;
        expected["application_name"] = "pellmire test";
        for (const auto &[key, value] : c.overridden) expected[key] = value;
        const std::map<std::string, std::string> in_use = options_in_use(conn.get());
        for (const auto &[key, value] : expected) EXPECT_EQ(in_use.count(key) ? in_use.at(key) : "(unset)", value) << key;
        EXPECT_EQ(in_use.at("dbname"), name);
    }
}

// Two stores on one database, as two relay processes: each hands over every event the other
// committed, once, in its commit order, and none of its own.
TEST_F(PgStoreTest, EachStoreDeliversWhatTheOtherCommittedOnceInOrder) {
    Opened a = open_pg(url, true);
    Opened b = open_pg(url, true);
    std::this_thread::sleep_for(200ms); // both listening
    std::vector<std::string> sent;
    for (int batch = 0; batch < 5; batch++) {
        std::vector<EventPtr> events;
        for (int i = 0; i < 20; i++) {
            char id[65];
            std::snprintf(id, sizeof id, "%064d", batch * 100 + i);
            events.push_back(make_event(id, std::string(64, 'a'), 1700000000 + batch, 1));
            sent.push_back(id);
        }
        for (const StoreVerdict &v : a.submit(events)) ASSERT_TRUE(v.accepted);
    }
    ASSERT_TRUE(eventually([&] { return b.from_elsewhere().size() >= sent.size(); }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(b.from_elsewhere(), sent);
    EXPECT_TRUE(a.from_elsewhere().empty());
}

// A listener whose connection drops misses the notifications sent meanwhile; on reconnecting
// it catches up from the last snapshot it read, so nothing committed in between is lost.
TEST_F(PgStoreTest, AListenerThatReconnectsCatchesUpWithWhatWasCommittedMeanwhile) {
    Opened a = open_pg(url, false);
    Opened b = open_pg(url, true);
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(a.submit({make_event(std::string(64, '1'), std::string(64, 'a'), 1700000000, 1)})[0].accepted);
    ASSERT_TRUE(eventually([&] { return b.from_elsewhere().size() == 1; }));
    run_sql(url, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'pellmire listener' AND datname = current_database()");
    std::vector<EventPtr> meanwhile;
    for (char c : std::string("23456789")) meanwhile.push_back(make_event(std::string(64, c), std::string(64, 'a'), 1700000001, 1));
    for (const StoreVerdict &v : a.submit(meanwhile)) ASSERT_TRUE(v.accepted);
    ASSERT_TRUE(eventually([&] { return b.from_elsewhere().size() >= 9; }));
    std::this_thread::sleep_for(200ms);
    std::vector<std::string> expected = {std::string(64, '1')};
    for (const EventPtr &e : meanwhile) expected.push_back(e->id);
    EXPECT_EQ(b.from_elsewhere(), expected);
}

TEST_F(PgStoreTest, ADatabaseWithoutTheTablesIsRefusedWithTheCreateCommand) {
    std::string bare = pgtest::fresh_database(false);
    PgStoreOptions options;
    options.url = bare;
    std::string error;
    EXPECT_FALSE(open_pg_store(options, error));
    EXPECT_NE(error.find("pellmire-admin create"), std::string::npos) << error;
    options.url = "postgresql://pellmire@/nonexistent?host=/nonexistent-dir";
    EXPECT_FALSE(open_pg_store(options, error));
    EXPECT_EQ(error.rfind("cannot connect to the database", 0), 0u) << error;
}

namespace {

// The single number sql selects, on a connection of the test's own; -1 when it fails.
int64_t sql_number(const std::string &url, const std::string &sql) {
    std::string error;
    PgConnPtr conn = pg_connect(url, error);
    if (!conn) return -1;
    PgResultPtr r = pg_run_one(conn.get(), PgStatement(sql), error);
    if (!r || !pg_ok(r.get()) || PQntuples(r.get()) != 1) return -1;
    return std::strtoll(PQgetvalue(r.get(), 0, 0), nullptr, 10);
}

std::vector<EventPtr> notes_of(const std::string &pubkey, int count, int first = 0) {
    std::vector<EventPtr> out;
    for (int i = first; i < first + count; i++) {
        char id[65];
        std::snprintf(id, sizeof id, "%s%08d", pubkey.substr(0, 56).c_str(), i);
        out.push_back(make_event(id, pubkey, 1700000000 + i, 1, {{"t", "x"}}));
    }
    return out;
}

// The first column of the first row sql gives, on a connection of the test's own.
std::string sql_value(const std::string &url, const std::string &sql) {
    std::string error;
    PgConnPtr conn = pg_connect(url, error);
    if (!conn) return "cannot connect: " + error;
    PgResultPtr r = pg_run_one(conn.get(), PgStatement(sql), error);
    if (!r || !pg_ok(r.get()) || PQntuples(r.get()) < 1) return "failed: " + (r ? pg_message(r.get()) : error);
    return PQgetvalue(r.get(), 0, 0);
}

EventPtr with_content(const EventPtr &event, std::string content) {
    auto copy = std::make_shared<EventRecord>(*event);
    copy->content = std::move(content);
    return copy;
}

std::string id_of(int n) {
    char id[65];
    std::snprintf(id, sizeof id, "%064d", n);
    return id;
}

Filter search_filter(std::string_view query) {
    Filter f;
    f.search = search_terms(query);
    return f;
}

} // namespace

// Two stores on one database, as two relay processes: a ban made through one moves the change
// counter that the other polls, every writer refuses what it bans from its commit on, and what
// was stored of it goes, more than one deletion pass of it, with its tag rows.
TEST_F(PgStoreTest, ABanThroughOneProcessRefusesAndDeletesInEveryProcess) {
    Opened a = open_pg(url, true);
    Opened b = open_pg(url, true);
    const std::string spammer(64, 'a'), other(64, 'b');
    for (const StoreVerdict &v : a.submit(notes_of(spammer, 1200))) ASSERT_TRUE(v.accepted);
    const std::vector<EventPtr> others = notes_of(other, 2);
    for (const StoreVerdict &v : a.submit(others)) ASSERT_TRUE(v.accepted);
    const int64_t before = a.store->moderation_version();
    ASSERT_GE(before, 0);
    std::string error;
    ASSERT_TRUE(b.store->change_moderation(ModerationList::BannedPubkey, std::string(64, 'A'), true, "spam", error)) << error;
    ASSERT_TRUE(b.store->change_moderation(ModerationList::BannedEvent, others[0]->id, true, "", error)) << error;
    EXPECT_EQ(b.store->moderation_version(), before + 2);
    EXPECT_TRUE(eventually([&] { return a.store->moderation_version() == before + 2; }));
    // Refused by the other process's writer at once, whatever its relay knew.
    EXPECT_EQ(a.submit(notes_of(spammer, 1, 5000))[0].reason, "blocked: pubkey is blocked");
    EXPECT_EQ(a.submit({others[0]})[0].reason, "blocked: event is banned");
    EXPECT_TRUE(eventually([&] { return a.ids() == std::vector<std::string>{others[1]->id}; }));
    EXPECT_EQ(sql_number(url, "SELECT count(*) FROM tag WHERE id NOT IN (SELECT id FROM event)"), 0);

    ModerationState state;
    ASSERT_TRUE(a.store->read_moderation(state, error)) << error;
    EXPECT_EQ(state.list(ModerationList::BannedPubkey), (std::vector<ModerationEntry>{{spammer, "spam"}}));
    EXPECT_EQ(state.list(ModerationList::BannedEvent), (std::vector<ModerationEntry>{{others[0]->id, ""}}));

    // The same reason again changes nothing and moves nothing; a lifted ban lets the author back.
    ASSERT_TRUE(a.store->change_moderation(ModerationList::BannedPubkey, spammer, true, "spam", error)) << error;
    EXPECT_EQ(a.store->moderation_version(), before + 2);
    ASSERT_TRUE(a.store->change_moderation(ModerationList::BannedPubkey, spammer, false, "", error)) << error;
    EXPECT_TRUE(a.submit(notes_of(spammer, 1, 5000))[0].accepted);
    EXPECT_FALSE(a.store->change_moderation(ModerationList::BlockedIp, "10.0.0.0/33", true, "", error));
}

// Two stores on one database, as two relay processes.
TEST_F(PgStoreTest, MembersRolesAndInvitesAreKeptAndEachUseOfACodeIsTakenOnceAcrossProcesses) {
    Opened a = open_pg(url, true);
    Opened b = open_pg(url, true);
    expect_membership_kept(*a.store, *b.store);
}

// Two stores on one database, as two relay processes; a store opened again, as a restart.
TEST_F(PgStoreTest, AnAuthorizationIsObeyedOnceByEveryProcessOnTheDatabaseAndAfterARestart) {
    {
        Opened a = open_pg(url, true);
        Opened b = open_pg(url, true);
        expect_authorizations_obeyed_once(*a.store, *b.store);
    }
    Opened again = open_pg(url, true);
    bool fresh = true;
    std::string error;
    ASSERT_TRUE(again.store->record_authorization(std::string(64, 'b'), 1001, 0, fresh, error)) << error;
    EXPECT_FALSE(fresh);
}

// Every change of the lists or the settings moves the counter, whoever makes it (by hand too),
// and the settings read back as set.
TEST_F(PgStoreTest, EveryChangeOfTheListsAndSettingsMovesTheCounter) {
    Opened a = open_pg(url, true);
    Opened tool = open_pg(url, false); // a tool reads the counter from the server
    std::string error;
    int64_t seen = a.store->moderation_version();
    ASSERT_GE(seen, 0);
    const std::vector<std::function<void()>> changes = {
        [&] { ASSERT_TRUE(tool.store->set_relay_setting("name", "Pellmire test", error)) << error; },
        [&] { ASSERT_TRUE(tool.store->set_relay_setting("name", "Renamed", error)) << error; },
        [&] { ASSERT_TRUE(tool.store->change_moderation(ModerationList::BlockedIp, "10.1.2.3/8", true, "", error)) << error; },
        [&] { ASSERT_TRUE(tool.store->change_moderation(ModerationList::AllowedKind, "7", true, "", error)) << error; },
        [&] { run_sql(url, "DELETE FROM moderation WHERE list = 'allowed_kind'"); },
        [&] { run_sql(url, "INSERT INTO relay_setting (name, value) VALUES ('icon', 'https://example.org/i.png')"); },
    };
    for (size_t i = 0; i < changes.size(); i++) {
        SCOPED_TRACE("change " + std::to_string(i));
        changes[i]();
        EXPECT_TRUE(eventually([&] { return a.store->moderation_version() > seen; }));
        EXPECT_EQ(tool.store->moderation_version(), a.store->moderation_version());
        seen = a.store->moderation_version();
    }
    EXPECT_FALSE(tool.store->set_relay_setting("banner", "x", error));
    ModerationState state;
    ASSERT_TRUE(a.store->read_moderation(state, error)) << error;
    EXPECT_EQ(state.settings, (std::map<std::string, std::string>{{"icon", "https://example.org/i.png"}, {"name", "Renamed"}}));
    EXPECT_EQ(state.list(ModerationList::BlockedIp), (std::vector<ModerationEntry>{{"10.0.0.0/8", ""}}));
    EXPECT_TRUE(state.list(ModerationList::AllowedKind).empty());
}

// delete_matching takes every match of any filter (beyond one transaction's worth), with its
// rows, and nothing else.
TEST_F(PgStoreTest, DeleteMatchingDeletesEveryMatchWithItsRows) {
    Opened pg = open_pg(url);
    const std::string author(64, 'c');
    for (const StoreVerdict &v : pg.submit(notes_of(author, 700))) ASSERT_TRUE(v.accepted);
    const EventPtr kept = make_event(std::string(64, 'd'), author, 1700000000, 7, {{"t", "y"}});
    const EventPtr named = make_event(std::string(64, 'e'), author, 1700000000, 7);
    for (const StoreVerdict &v : pg.submit({kept, named})) ASSERT_TRUE(v.accepted);
    Filter notes, by_id;
    notes.kinds = {1};
    by_id.ids = {named->id};
    int64_t deleted = 0;
    std::string error;
    ASSERT_TRUE(pg.store->delete_matching({notes, by_id}, deleted, error)) << error;
    EXPECT_EQ(deleted, 701);
    EXPECT_EQ(pg.ids(), std::vector<std::string>{kept->id});
    EXPECT_EQ(sql_number(url, "SELECT count(*) FROM tag"), 1);
}

// The words are written with their event by the writer and go with it however it goes:
// replaced, deleted by its author, expired and purged, or its author vanished. Answers come best
// match first, and agree with the live match of each event.
TEST_F(PgStoreTest, SearchRowsFollowTheirEventsAndAnswersRankByRelevance) {
    PgStoreOptions options;
    options.url = url;
    options.listen = false;
    options.query_budget = 0ms;
    options.purge_every = 1s;
    std::string error;
    Opened pg;
    pg.store = open_pg_store(options, error);
    ASSERT_TRUE(pg.store) << error;
    ASSERT_TRUE(pg.store->start({}, error)) << error;
    EXPECT_TRUE(pg.store->searches());
    const std::string alice(64, 'a'), bob(64, 'b'), carol(64, 'c'), dave(64, 'd');
    const int64_t t = 1700000000;
    EventPtr strong = with_content(make_event(id_of(1), alice, t, 1), "Orange orange ORANGE: the orange café");
    EventPtr other = with_content(make_event(id_of(2), bob, t + 1, 1), "Zürich orange cafe");
    EventPtr weak = with_content(make_event(id_of(3), alice, t + 2, 1), "one orange among a dozen other words in this note here");
    EventPtr reaction = with_content(make_event(id_of(4), bob, t + 3, 7), "orange"); // not a searched kind
    EventPtr profile = with_content(make_event(id_of(5), carol, t, 0), R"({"name":"Orange Carol"})");
    EventPtr expiring = with_content(make_event(id_of(6), dave, t, 1, {{"expiration", std::to_string(std::time(nullptr) + 2)}}), "orange soon gone");
    for (const StoreVerdict &v : pg.submit({strong, other, weak, reaction, profile, expiring})) ASSERT_TRUE(v.accepted) << v.reason;
    EXPECT_EQ(sql_value(url, "SELECT count(*) FROM event_search"), "5");
    // The share of each one's words that are the term: 4 of 6, 1 of 2, 1 of 3 (twice, by id), 1 of 11.
    const std::vector<std::string> ranked = {strong->id, profile->id, other->id, expiring->id, weak->id};
    EXPECT_EQ(pg.ids({search_filter("orange")}), ranked);
    for (const EventPtr &e : {strong, other, weak, reaction, profile, expiring})
        EXPECT_EQ(filter_matches(search_filter("orange"), *e), e != reaction) << e->id;
    Filter best = search_filter("ORANGE cafe");
    best.limit = 1;
    EXPECT_EQ(pg.ids({best}), std::vector<std::string>{strong->id});
    // Search filters' events first, then the others, newest first, each once.
    Filter plain;
    plain.ids = {reaction->id, strong->id};
    EXPECT_EQ(pg.ids({search_filter("zurich"), plain}), (std::vector<std::string>{other->id, reaction->id, strong->id}));
    StoreCompletion counted = pg.wait_for(pg.store->count({search_filter("orange cafe")}));
    EXPECT_EQ(counted.count, 2);

    // Replaced, deleted, vanished, expired: the words go too.
    EventPtr renamed = with_content(make_event(id_of(7), carol, t + 5, 0), R"({"name":"Lemon Carol"})");
    EventPtr deletion = make_event(id_of(8), alice, t + 6, 5, {{"e", weak->id}});
    EventPtr vanish = make_event(id_of(9), bob, t + 7, 62, {{"relay", "ALL_RELAYS"}});
    for (const StoreVerdict &v : pg.submit({renamed, deletion, vanish})) ASSERT_TRUE(v.accepted) << v.reason;
    EXPECT_EQ(pg.ids({search_filter("lemon")}), std::vector<std::string>{renamed->id});
    EXPECT_TRUE(eventually([&] { return sql_value(url, "SELECT count(*) FROM event_search") == "2"; }))
        << sql_value(url, "SELECT count(*) FROM event_search");
    EXPECT_EQ(pg.ids({search_filter("orange")}), std::vector<std::string>{strong->id});
    EXPECT_EQ(sql_value(url, "SELECT count(*) FROM event_search WHERE event_id NOT IN (SELECT id FROM event)"), "0");
}
