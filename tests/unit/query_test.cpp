#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "captured_stdout.h"
#include "nostr/filter_parse.h"
#include "filter_gen.h"
#include "store/sqlite/query.h"
#include "relay/budget.h"
#include "test_db.h"

namespace {

// No corpus event carries an expiration, so the time only matters where a test adds one.
constexpr int64_t kNow = gen::kBaseTime;

// The cache's statements: the search index keeps statements of its own on the connection (on its
// tables, and a PRAGMA).
size_t open_statements(sqlite3 *db) {
    size_t count = 0;
    for (sqlite3_stmt *s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s)) {
        const std::string_view sql = sqlite3_sql(s);
        if (sql.find("event_search") == std::string_view::npos && !sql.starts_with("PRAGMA 'main'")) ++count;
    }
    return count;
}

class QueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        db = open_memory_db();
        ASSERT_TRUE(db);
        corpus = gen::make_corpus(1, 400);
        ASSERT_TRUE(gen::insert_corpus(db, corpus));
        cache = std::make_unique<StatementCache>(db);
    }
    void TearDown() override {
        if (cache) cache->clear();
        // Fails with SQLITE_BUSY if a statement was left unfinalized.
        EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
    }
    sqlite3 *db = nullptr;
    std::unique_ptr<StatementCache> cache;
    gen::Corpus corpus;
};

} // namespace

TEST_F(QueryTest, AgreesWithBruteForceOnGeneratedFilters) {
    std::mt19937 rng(2);
    size_t answered = 0;
    size_t cut_by_limit = 0;
    size_t hidden = 0;
    size_t searched = 0;
    size_t with_text = 0, without_text = 0;
    std::map<std::string, const EventRecord *> by_id;
    for (const EventRecord &event : corpus.events) by_id[event.id] = &event;
    for (int request = 0; request < 500; ++request) {
        // Single filters first, then several at once.
        const size_t count = request < 300 ? 1 : 2 + gen::pick(rng, 4);
        std::vector<Filter> filters;
        for (size_t i = 0; i < count; ++i) filters.push_back(gen::make_filter(rng, corpus, true));
        // Connections with and without authenticated pubkeys: private kinds hidden or shown alike.
        const auto access = gen::make_access(rng, corpus);
        for (Filter &filter : filters) filter.access = access;
        hidden += access && access->readers.empty();
        SCOPED_TRACE("request " + std::to_string(request));

        const std::vector<std::string> expected = gen::brute_query(corpus, filters);
        const auto ids = query_event_ids(*cache, filters, kNow);
        ASSERT_TRUE(ids);
        if (std::none_of(filters.begin(), filters.end(), [](const Filter &f) { return !f.search.empty(); })) {
            ASSERT_EQ(*ids, expected);
        } else {
            // Search filters answer by relevance, which no brute force ranks: each event once,
            // each matching a filter, each filter giving all its matches up to its limit. The
            // count below is exact, so the index and filter_matches agree on every event.
            const std::set<std::string> got(ids->begin(), ids->end());
            ASSERT_EQ(got.size(), ids->size());
            for (const Filter &filter : filters) {
                int64_t matches = 0, given = 0;
                for (const EventRecord &event : corpus.events) {
                    if (!filter_matches(filter, event)) continue;
                    ++matches;
                    given += got.contains(event.id);
                }
                ASSERT_GE(given, std::min<int64_t>(matches, filter.limit));
            }
            for (const EventRecord &event : corpus.events) {
                if (!got.contains(event.id)) continue;
                ASSERT_TRUE(std::any_of(filters.begin(), filters.end(), [&](const Filter &f) { return filter_matches(f, event); }));
            }
            searched += !got.empty();
        }

        // Shapes read in their index's order bring each text with its row; it is the event's own,
        // and so is the order when the caller knows nothing has expired (none has here).
        const auto rows = query_events(*cache, filters, kNow, nullptr, true);
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->size(), ids->size());
        for (size_t i = 0; i < rows->size(); ++i) {
            const FoundEvent &row = (*rows)[i];
            ASSERT_EQ(row.id, (*ids)[i]);
            if (row.text.empty()) {
                ++without_text;
                continue;
            }
            ++with_text;
            ASSERT_EQ(row.text, event_json(*by_id.at(row.id)));
        }

        const int64_t total = gen::brute_count(corpus, filters);
        ASSERT_EQ(count_events(*cache, filters, kNow), total);
        answered += !expected.empty();
        cut_by_limit += static_cast<int64_t>(expected.size()) < total;
    }
    // The generator must produce both hits and filters whose limit bites, or this shows nothing.
    EXPECT_GT(answered, 150u);
    EXPECT_GT(cut_by_limit, 50u);
    EXPECT_GT(searched, 10u);
    EXPECT_GT(hidden, 50u);
    EXPECT_GT(with_text, 1000u);
    EXPECT_GT(without_text, 1000u);
}

// A tag filter keeps its newest matches in memory, compacting as it reads: many more matches than
// the limit, events matching by two values or the same tag twice, each still comes once.
TEST_F(QueryTest, TagFiltersKeepTheirNewestMatchesOnceWhateverTheirCount) {
    for (const int64_t limit : {1, 2, 7, 1000}) {
        Filter filter;
        filter.limit = limit;
        filter.tags = {{"t", {gen::kWords.begin(), gen::kWords.end()}}};
        std::sort(filter.tags[0].values.begin(), filter.tags[0].values.end());
        const std::vector<Filter> filters = {filter};
        if (limit < 1000) {
            ASSERT_GT(gen::brute_count(corpus, filters), 2 * limit + 64) << "the corpus must outgrow a compaction";
        }
        const auto ids = query_event_ids(*cache, filters, kNow);
        ASSERT_TRUE(ids);
        EXPECT_EQ(*ids, gen::brute_query(corpus, filters)) << "limit " << limit;
    }
}

TEST_F(QueryTest, CountsAsManyFiltersAsAReqMayHold) {
    std::mt19937 rng(3);
    std::vector<Filter> filters;
    for (size_t i = 0; i < kMaxFilters; ++i) filters.push_back(gen::make_filter(rng, corpus));
    EXPECT_EQ(count_events(*cache, filters, kNow), gen::brute_count(corpus, filters));
    // Beyond SQLite's compound limit the count is refused rather than half done.
    sqlite3_limit(db, SQLITE_LIMIT_COMPOUND_SELECT, static_cast<int>(kMaxFilters) - 1);
    EXPECT_EQ(count_events(*cache, filters, kNow), -1);
}

TEST_F(QueryTest, IndexedMembersNeverScanATable) {
    const auto values = [](const std::vector<std::string> &pool, size_t n) {
        std::vector<std::string> out;
        for (size_t i = 0; i < n; ++i) out.push_back(pool[i % pool.size()]);
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    };
    std::vector<std::string> ids;
    for (const EventRecord &event : corpus.events) ids.push_back(event.id);
    for (int members = 1; members < 16; ++members) {
        for (size_t n : {1, 3, 40}) {
            for (int times = 0; times < 3; ++times) {
                Filter filter;
                filter.limit = 10;
                if (members & 1) filter.ids = values(ids, n);
                if (members & 2) filter.authors = values(corpus.pubkeys, n);
                if (members & 4) filter.kinds = {1, 7};
                if (members & 8) filter.tags = {{"e", values(corpus.e_values, n)}, {"t", {"nostr"}}};
                filter.has_since = times > 0;
                filter.has_until = times > 1;
                filter.until = gen::kBaseTime + 100;
                // The most selective member present answers: ids, authors, a tag, kinds.
                const char *expected_index = (members & 1)   ? "INDEX sqlite_autoindex_event_1 (id=?)"
                                             : (members & 2) ? "INDEX event_pubkey_"
                                             : (members & 8) ? "SEARCH tag USING COVERING INDEX tag_name_value"
                                                             : "INDEX event_kind_created";
                const Filter pair[] = {filter, filter};
                for (const std::string &sql :
                     {event_query_sql(filter), count_query_sql(pair), count_query_sql({pair, 1})}) {
                    SCOPED_TRACE(sql);
                    sqlite3_stmt *plan = nullptr;
                    ASSERT_EQ(sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &plan,
                                                 nullptr),
                              SQLITE_OK);
                    int rc;
                    std::string plan_text;
                    while ((rc = sqlite3_step(plan)) == SQLITE_ROW) {
                        const std::string detail = reinterpret_cast<const char *>(sqlite3_column_text(plan, 3));
                        EXPECT_NE(detail.rfind("SCAN event", 0), 0u) << detail;
                        EXPECT_NE(detail.rfind("SCAN tag", 0), 0u) << detail;
                        plan_text += detail + "\n";
                    }
                    EXPECT_EQ(rc, SQLITE_DONE);
                    EXPECT_NE(plan_text.find(expected_index), std::string::npos) << plan_text;
                    sqlite3_finalize(plan);
                }
            }
        }
    }
}

// The shapes clients ask most (an author's kinds, an author, kinds in a time window, a window)
// read their index newest first and stop at the limit: SQLite sorts at most the events of one
// second by id, never every match.
TEST_F(QueryTest, CommonShapesReadTheirIndexInAnswerOrder) {
    struct Case {
        const char *name;
        Filter filter;
        const char *index;
    };
    Filter author_kinds, author, window_kinds, window;
    author_kinds.authors = author.authors = {corpus.pubkeys[0]};
    author_kinds.kinds = window_kinds.kinds = {1};
    window_kinds.has_since = window.has_since = window_kinds.has_until = window.has_until = true;
    window_kinds.since = window.since = gen::kBaseTime;
    window_kinds.until = window.until = gen::kBaseTime + 86400;
    const Case cases[] = {
        {"author and kind", author_kinds, "event_pubkey_kind_created (pubkey=? AND kind=?)"},
        {"author", author, "event_pubkey_created (pubkey=?)"},
        {"kind in a window", window_kinds, "event_kind_created (kind=? AND created_at>? AND created_at<?)"},
        {"window", window, "event_created_id (created_at>? AND created_at<?)"},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        c.filter.limit = 100;
        const std::string sql = event_query_sql(c.filter);
        sqlite3_stmt *plan = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &plan, nullptr), SQLITE_OK);
        std::string plan_text;
        while (sqlite3_step(plan) == SQLITE_ROW) plan_text += reinterpret_cast<const char *>(sqlite3_column_text(plan, 3)) + std::string("\n");
        sqlite3_finalize(plan);
        EXPECT_NE(plan_text.find(std::string("INDEX ") + c.index), std::string::npos) << plan_text;
        EXPECT_EQ(plan_text.find("USE TEMP B-TREE FOR ORDER BY"), std::string::npos) << plan_text;
    }
}

TEST_F(QueryTest, NegentropyKeysAreEveryMatchAscendingUpToOneOverTheCap) {
    std::mt19937 rng(5);
    for (int request = 0; request < 200; ++request) {
        SCOPED_TRACE("request " + std::to_string(request));
        Filter filter = request == 0 ? Filter{} : gen::make_filter(rng, corpus);
        std::vector<std::pair<int64_t, std::string>> expected;
        for (const EventRecord &event : corpus.events)
            if (filter_matches(filter, event)) expected.emplace_back(event.created_at, event.id);
        std::sort(expected.begin(), expected.end()); // the limit plays no part
        const auto keys = query_event_keys(*cache, filter, kNow, 1000000);
        ASSERT_TRUE(keys);
        std::vector<std::pair<int64_t, std::string>> got;
        for (const EventKey &key : *keys) {
            std::string hex;
            for (unsigned char b : key.id) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
            got.emplace_back(key.created_at, hex);
        }
        ASSERT_EQ(got, expected);
        if (expected.size() > 3) {
            // One over the cap tells the caller the set is too big, and no more is read.
            const auto capped = query_event_keys(*cache, filter, kNow, 2);
            ASSERT_TRUE(capped);
            EXPECT_EQ(capped->size(), 3u);
        }
    }
}

TEST_F(QueryTest, NegentropyKeysByTimeAloneReadOnlyTheTimeAndIdIndex) {
    for (int times = 0; times < 4; ++times) {
        Filter filter;
        filter.has_since = times & 1;
        filter.has_until = times & 2;
        filter.until = gen::kBaseTime + 100;
        const std::string sql = event_keys_sql(filter);
        SCOPED_TRACE(sql);
        sqlite3_stmt *plan = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &plan, nullptr), SQLITE_OK);
        std::string plan_text;
        while (sqlite3_step(plan) == SQLITE_ROW) plan_text += reinterpret_cast<const char *>(sqlite3_column_text(plan, 3)) + std::string("\n");
        sqlite3_finalize(plan);
        EXPECT_NE(plan_text.find("event USING COVERING INDEX event_created_id"), std::string::npos) << plan_text;
        EXPECT_EQ(plan_text.find("TEMP B-TREE"), std::string::npos) << plan_text;
    }
}

TEST_F(QueryTest, ExpiredEventsAreLeftOutFromTheirExpirationOn) {
    const EventRecord &event = corpus.events[0];
    const std::string insert =
        "INSERT INTO expiration (id, expires_at) VALUES ('" + event.id + "', " + std::to_string(kNow + 10) + ")";
    ASSERT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    std::vector<Filter> filters(1);
    filters[0].ids = {event.id};
    const std::pair<int64_t, int> cases[] = {{kNow + 9, 1}, {kNow + 10, 0}, {kNow + 11, 0}};
    for (const auto &[now, expected] : cases) {
        SCOPED_TRACE(now);
        const auto ids = query_event_ids(*cache, filters, now);
        ASSERT_TRUE(ids);
        EXPECT_EQ(ids->size(), static_cast<size_t>(expected));
        EXPECT_EQ(count_events(*cache, filters, now), expected);
    }
}

TEST_F(QueryTest, StatementsAreCachedByShapeAndFinalizedOnClear) {
    const auto kinds = [](std::vector<int64_t> list) {
        Filter filter;
        filter.limit = 100000; // never reached: a full answer reads its oldest second once more
        filter.kinds = std::move(list);
        return std::vector<Filter>{filter};
    };
    ASSERT_TRUE(query_event_ids(*cache, kinds({1}), kNow));
    EXPECT_EQ(open_statements(db), 1u);
    ASSERT_TRUE(query_event_ids(*cache, kinds({7}), kNow));
    EXPECT_EQ(open_statements(db), 1u);
    // Lists of three and four values share a statement.
    ASSERT_TRUE(query_event_ids(*cache, kinds({0, 1, 7}), kNow));
    ASSERT_TRUE(query_event_ids(*cache, kinds({0, 1, 3, 7}), kNow));
    EXPECT_EQ(open_statements(db), 2u);
    EXPECT_EQ(count_events(*cache, kinds({1}), kNow), count_events(*cache, kinds({1}), kNow));
    EXPECT_EQ(open_statements(db), 3u);
    cache->clear();
    EXPECT_EQ(open_statements(db), 0u);
}

TEST(Query, SqlFailureIsReported) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK); // no tables
    std::vector<Filter> filters(1);
    filters[0].limit = 1;
    {
        StatementCache cache(db);
        CapturedStdout captured;
        EXPECT_FALSE(query_event_ids(cache, filters, kNow));
        EXPECT_EQ(count_events(cache, filters, kNow), -1);
        EXPECT_NE(captured.take().find("no such table: event"), std::string::npos);
    }
    EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
}

TEST(Query, FiltersThatMatchNothingRunNoQuery) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK); // a query would fail here
    std::vector<Filter> filters(2);
    filters[0].matches_nothing = true;
    filters[1].limit = 0;
    {
        StatementCache cache(db);
        const auto ids = query_event_ids(cache, filters, kNow);
        ASSERT_TRUE(ids);
        EXPECT_TRUE(ids->empty());
        EXPECT_EQ(count_events(cache, {filters.data(), 1}, kNow), 0);
        EXPECT_EQ(count_events(cache, {}, kNow), 0);
    }
    EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
}
