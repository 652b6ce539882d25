/*
 * Random and hand-written subscriptions are put into an index, replaced and removed, and what the
 * index reports is compared with what a slower or simpler reckoning gives. The reckoning is a map
 * from a connection's address and a subscription id to its filters, searched filter by filter for
 * an event. The random test must apply a change to both sides before it compares matches, counts
 * and bytes. The other tests use fixed filters to pin down replacement and closing, how many
 * filters an event costs to check, and how the byte count relates to real heap use.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <malloc.h>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "relay/budget.h"
#include "nostr/filter_parse.h"
#include "filter_gen.h"
#include "relay/subscriptions.h"

namespace {

using Match = std::pair<const void *, std::string>;
using Model = std::map<Match, std::vector<Filter>>;

// Sorting orders the pairs by connection address and then id, as the model's map does, so the two
// lists can be compared directly whatever order the index calls back in.
std::vector<Match> index_matches(SubscriptionIndex &index, const EventRecord &event) {
    std::vector<Match> matches;
    index.for_each_match(event, [&](const void *connection, const std::string &id) {
        matches.emplace_back(connection, id);
    });
    std::sort(matches.begin(), matches.end());
    return matches;
}

// any_of stops at the first filter that matches, so a subscription is listed once however many of
// its filters fit, and one with no filters is not listed.
std::vector<Match> brute_matches(const Model &model, const EventRecord &event) {
    std::vector<Match> matches;
    for (const auto &[key, filters] : model) {
        if (std::any_of(filters.begin(), filters.end(),
                        [&](const Filter &filter) { return filter_matches(filter, event); })) {
            matches.push_back(key);
        }
    }
    return matches; // the map is already in order
}

size_t model_count(const Model &model, const void *connection) {
    return std::count_if(model.begin(), model.end(),
                         [&](const auto &entry) { return entry.first.first == connection; });
}

// A null connection means the total over the whole model. The sum holds filters_bytes and nothing
// for ids or connections, and the index is held to exactly this figure.
size_t model_bytes(const Model &model, const void *connection = nullptr) {
    size_t bytes = 0;
    for (const auto &[key, filters] : model)
        if (!connection || key.first == connection) bytes += filters_bytes(filters);
    return bytes;
}

// Callers pass well-formed JSON: cJSON_Parse gives null for anything else, and that would go
// straight to parse_filter.
Filter parse(const char *json) {
    gen::JsonPtr object(cJSON_Parse(json));
    return parse_filter(object.get());
}

} // namespace

TEST(SubscriptionIndex, FindsWhatABruteForceCheckFinds) {
    const gen::Corpus corpus = gen::make_corpus(4, 300);
    std::mt19937 rng(5);
    // Connections are told apart by address alone, so the five equal zeros still stand for five
    // different ones.
    const int connections[5] = {};
    SubscriptionIndex index;
    Model model;
    // A failed ASSERT returns from this lambda and not from the test, so the later stages still
    // run.
    const auto check_all = [&](const char *stage) {
        SCOPED_TRACE(stage);
        size_t matched = 0;
        for (const EventRecord &event : corpus.events) {
            const std::vector<Match> expected = brute_matches(model, event);
            // Sorted, so a subscription called back twice would show as a repeated entry.
            ASSERT_EQ(index_matches(index, event), expected) << "event " << event.id;
            matched += expected.size();
        }
        EXPECT_GT(matched, corpus.events.size()); // the check must see matches to mean anything
        for (const int &connection : connections) {
            EXPECT_EQ(index.count(&connection), model_count(model, &connection));
            EXPECT_EQ(index.bytes(&connection), model_bytes(model, &connection));
        }
        EXPECT_EQ(index.bytes(), model_bytes(model));
    };

    // Few ids per connection, so many puts replace an open subscription.
    for (int i = 0; i < 400; ++i) {
        // Five connections with 60 ids each make 300 possible keys, so at least 100 of the 400
        // puts must land on one already used.
        const void *connection = &connections[gen::pick(rng, 5)];
        const std::string id = "s" + std::to_string(gen::pick(rng, 60));
        std::vector<Filter> filters;
        for (size_t n = 1 + gen::pick(rng, 3); n > 0; --n) filters.push_back(gen::make_filter(rng, corpus, true));
        const auto access = gen::make_access(rng, corpus);
        for (Filter &filter : filters) filter.access = access;
        // The model takes its copy before the put, which moves the filters away. Access is already
        // set by then, so both sides judge by the same filters.
        model[{connection, id}] = filters;
        index.put(connection, id, std::move(filters));
    }
    check_all("after puts");

    for (int i = 0; i < 150; ++i) {
        const void *connection = &connections[gen::pick(rng, 5)];
        const std::string id = "s" + std::to_string(gen::pick(rng, 60));
        // Some of these keys were never put or are already gone, so both answers of remove are
        // checked against the model.
        EXPECT_EQ(index.remove(connection, id), model.erase({connection, id}) == 1);
    }
    // The model must still hold the connection here, since its count is the expected result. The
    // repeated call below then finds nothing left to remove.
    EXPECT_EQ(index.remove_connection(&connections[0]), model_count(model, &connections[0]));
    std::erase_if(model, [&](const auto &entry) { return entry.first.first == &connections[0]; });
    EXPECT_EQ(index.remove_connection(&connections[0]), 0u);
    check_all("after removals");

    // What replaced and removed subscriptions held is given back exactly once: nothing is left.
    for (const int &connection : connections) index.remove_connection(&connection);
    EXPECT_EQ(index.bytes(), 0u);
}

TEST(SubscriptionIndex, ReplaceRemoveAndConnectionClose) {
    SubscriptionIndex index;
    // Both are zero, but as separate objects they have different addresses and so are different
    // connections.
    const int a = 0, b = 0;
    EventRecord kind1;
    kind1.kind = 1;
    EventRecord kind2;
    kind2.kind = 2;

    index.put(&a, "x", {parse(R"({"kinds":[1]})")});
    index.put(&b, "x", {parse(R"({"kinds":[1]})")}); // same id, other connection: independent
    index.put(&a, "x", {parse(R"({"kinds":[2]})"), parse(R"({"limit":0,"kinds":[2,3]})")});
    EXPECT_EQ(index.count(&a), 1u);
    EXPECT_EQ(index_matches(index, kind1), (std::vector<Match>{{&b, "x"}}));
    EXPECT_EQ(index_matches(index, kind2), (std::vector<Match>{{&a, "x"}})); // once, though two filters match

    // The empty filter matches any event, which is enough for the whole subscription: kind1 now
    // reaches x on b and y on a.
    index.put(&a, "y", {parse(R"({"search":"x"})"), parse("{}")});
    EXPECT_TRUE(index.contains(&a, "y"));
    EXPECT_EQ(index.count(&a), 2u);
    EXPECT_EQ(index_matches(index, kind1).size(), 2u);

    EXPECT_TRUE(index.remove(&a, "x"));
    EXPECT_FALSE(index.remove(&a, "x"));
    EXPECT_FALSE(index.contains(&a, "x"));
    EXPECT_EQ(index_matches(index, kind2), (std::vector<Match>{{&a, "y"}}));

    EXPECT_EQ(index.remove_connection(&a), 1u);
    EXPECT_EQ(index.count(&a), 0u);
    EXPECT_EQ(index_matches(index, kind1), (std::vector<Match>{{&b, "x"}}));
}

TEST(SubscriptionIndex, AnEventChecksOnlyTheFiltersItCouldMatch) {
    SubscriptionIndex index;
    const int connection = 0;
    std::mt19937 rng(6);
    std::vector<std::string> keys;
    for (int i = 0; i < 1000; ++i) {
        // Each key serves both as an author and as an e tag value, so a lookup that mixed up the
        // two would find extra subscriptions.
        keys.push_back(gen::hex64(rng));
        const std::string json = R"({"authors":[")" + keys.back() + R"("],"kinds":[1]})";
        index.put(&connection, "a" + std::to_string(i), {parse(json.c_str())});
        const std::string tag = R"({"#e":[")" + keys.back() + R"("],"kinds":[1]})";
        index.put(&connection, "e" + std::to_string(i), {parse(tag.c_str())});
    }
    index.put(&connection, "kind", {parse(R"({"kinds":[1]})")});
    index.put(&connection, "all", {parse(R"({"since":0})")});

    EventRecord event;
    event.id = gen::hex64(rng);
    event.pubkey = keys[10];
    event.kind = 1;
    // The repeated e value must not bring e20 up twice, and keys[30] under p must bring up neither
    // a30 nor e30.
    event.tags = {{"e", keys[20]}, {"e", keys[20]}, {"p", keys[30]}};
    size_t calls = 0;
    // With 2,002 subscriptions of one filter each, a plain scan would check 2,002 filters. Equal
    // totals of 4 mean no filter was tried that did not match.
    const size_t checked = index.for_each_match(event, [&](const void *, const std::string &) { ++calls; });
    EXPECT_EQ(calls, 4u); // a10, e20, kind, all
    EXPECT_EQ(checked, 4u);
}

// What the budget counts a subscription as holding is what the index and its filters take from
// the heap: never much below it, and close to it for the values an attacker would choose (many
// authors, long tag values that the index keys by a copy).
TEST(SubscriptionIndex, FilterBytesAreWhatTheIndexHolds) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps its own account of the heap";
#else
    std::mt19937 rng(7);
    const auto text = [&](size_t n) {
        std::string s(n, 'a');
        for (char &c : s) c = "0123456789abcdef"[gen::pick(rng, 16)];
        return s;
    };
    const auto list = [&](const char *member, size_t chars) {
        std::string json = std::string("{\"") + member + "\":[";
        for (int i = 0; i < 100; i++) json += (i ? ",\"" : "\"") + text(chars) + "\"";
        return json + "]}";
    };
    struct Case {
        const char *name;
        // Called afresh for each subscription, so the random values differ from one to the next.
        std::function<std::string()> filter;
        bool close; // within 15 per cent, not only no less
    };
    // In the case with an author, substr(6) cuts the six characters {"#t": off the list, leaving
    // the array and closing brace to follow the author's own "#t": member.
    const std::vector<Case> cases = {
        {"100 authors", [&] { return list("authors", 64); }, true},
        {"100 tag values of 1,250 characters", [&] { return list("#t", 1250); }, true},
        {"100 tag values of 100 characters", [&] { return list("#t", 100); }, true},
        {"100 short tag values", [&] { return list("#t", 8); }, false},
        {"tag values behind an author", [&] { return R"({"authors":[")" + text(64) + R"("],"#t":)" + list("#t", 300).substr(6); }, false},
        {"100 kinds", [&] {
             std::string json = R"({"kinds":[)";
             for (int i = 0; i < 100; i++) json += (i ? "," : "") + std::to_string(gen::pick(rng, 65536));
             return json + "]}";
         }, false},
        {"since alone", [&] { return R"({"since":)" + std::to_string(gen::pick(rng, 1000000)) + "}"; }, false},
    };
    // glibc counts blocks it maps separately in hblkhd and not in uordblks, so large allocations
    // would be missed without the sum.
    const auto heap = [] {
        const struct mallinfo2 info = mallinfo2();
        return info.uordblks + info.hblkhd;
    };
    const int connection = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The JSON texts are built before the first heap reading and outlive the second, so their
        // memory cancels out of the difference.
        std::vector<std::string> texts;
        for (int i = 0; i < 500; i++) texts.push_back(c.filter());
        const size_t before = heap();
        SubscriptionIndex index;
        for (int i = 0; i < 500; i++) {
            std::vector<Filter> filters = {parse(texts[i].c_str())};
            index.put(&connection, std::to_string(i), std::move(filters));
        }
        // Read while the index is still alive; the parsing temporaries of each round have been
        // freed by now.
        const double held = static_cast<double>(heap() - before);
        const double counted = static_cast<double>(index.bytes());
        // For 100 bytes held, a count of 90 passes and 89 fails. Close cases must also stay at or
        // below 115, while the others may count any amount more.
        EXPECT_GE(counted, 0.9 * held) << "counted " << counted << ", held " << held;
        if (c.close) {
            EXPECT_LE(counted, 1.15 * held) << "counted " << counted << ", held " << held;
        }
    }
#endif
}
