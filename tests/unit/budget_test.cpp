/*
 * Checks the limits that keep one connection, and the relay as a whole, from holding too much:
 * values in filters, subscription ids, subscription bytes, and the marks at which reading pauses
 * and resumes. The limits live in the global g_budget, which the functions under test consult when
 * called, so a test sets its figures first and then calls. Refusals are compared as exact text,
 * with an empty string meaning accepted. Rows sit on a bound and one step past it, so an
 * off-by-one shows up.
 */
#include <gtest/gtest.h>

#include <cJSON.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "relay/budget.h"
#include "nostr/filter_parse.h"

namespace {

struct JsonDeleter {
    // unique_ptr calls this only for a non-null pointer, so a failed parse frees nothing.
    void operator()(cJSON *p) const noexcept { cJSON_Delete(p); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

std::string hex64(int n) {
    // 64 digits and the terminating zero; the number is padded on the left, so hex64(1) is 63
    // zeros and a 1.
    char buffer[65];
    std::snprintf(buffer, sizeof buffer, "%064x", n);
    return buffer;
}

// A JSON array of `count` distinct valid ids, starting at `first`.
std::string hex_list(int count, int first = 0) {
    // Only the first element goes without a leading comma; a count of 0 gives "[]".
    std::string out = "[";
    for (int i = 0; i < count; ++i) out += (i ? ",\"" : "\"") + hex64(first + i) + "\"";
    return out + "]";
}

Filter parsed(const std::string &json) {
    JsonPtr object(cJSON_Parse(json.c_str()));
    EXPECT_TRUE(object) << json;
    return parse_filter(object.get());
}

// Each test sets the figures it needs; none leaks into the next.
class BudgetTest : public ::testing::Test {
protected:
    // g_budget outlives a test, so it is copied here and put back in TearDown, which GoogleTest
    // runs even when an assertion has failed.
    void SetUp() override { saved_ = g_budget; }
    void TearDown() override { g_budget = saved_; }

private:
    Budget saved_;
};

TEST_F(BudgetTest, FilterValuesAreCountedAsParsed) {
    struct Case {
        const char *name;
        std::string json;
        size_t values;
    };
    // Ids, authors, kinds and tag values each add one, while since, until and limit add none: the
    // second row is 3 + 2 + 2 + 2 + 1 = 10. In the row of impossible values, "ABC" is no full id
    // and -1 and 65536 lie outside the kind range, which leaves one id and one kind.
    const std::vector<Case> cases = {
        {"no list members", R"({"since":1,"until":2,"limit":5})", 0},
        {"every member counts", R"({"ids":)" + hex_list(3) + R"(,"authors":)" + hex_list(2, 10) +
                                    R"(,"kinds":[1,7],"#e":["a","b"],"#t":["x"]})", 10},
        {"duplicates count once", R"({"authors":[")" + hex64(1) + R"(",")" + hex64(1) + R"("],"#t":["x","x"]})", 2},
        {"values that can never match are not held", R"({"ids":["ABC",")" + hex64(1) + R"("],"kinds":[-1,65536,3]})", 2},
        {"held while matching nothing", R"({"authors":)" + hex_list(4) + R"(,"search":"x"})", 4},
    };
    for (const Case &c : cases) EXPECT_EQ(filter_value_count(parsed(c.json)), c.values) << c.name;

    // 10 and 2 from the rows above; the sum is taken per filter. The indexes depend on the order
    // of the table.
    const std::vector<Filter> filters = {parsed(cases[1].json), parsed(cases[2].json)};
    EXPECT_EQ(filters_value_count(filters), 12u);
}

TEST_F(BudgetTest, SubscriptionIdIsOneToTheConfiguredNumberOfCharacters) {
    struct Case {
        std::string id;
        bool refused;
    };
    std::string two_byte_64, two_byte_65;
    for (int i = 0; i < 64; ++i) two_byte_64 += "\xC3\xA9"; // é
    two_byte_65 = two_byte_64 + "\xC3\xA9";
    // These rows rely on the default limit of 64. The last id is one 4-byte character and 63
    // single bytes: 67 bytes, but 64 characters.
    const std::vector<Case> cases = {
        {"", true},
        {"a", false},
        {std::string(64, 'x'), false},
        {std::string(65, 'x'), true},
        {two_byte_64, false}, // 128 bytes: the bound is on characters
        {two_byte_65, true},
        {std::string("\xF0\x9F\x98\x80") + std::string(63, 'x'), false}, // a 4-byte character counts once
    };
    for (const Case &c : cases) {
        const std::string refusal = subscription_id_refusal(c.id);
        if (c.refused)
            EXPECT_EQ(refusal, "invalid: subscription id must be 1 to 64 characters") << c.id.size() << " bytes";
        else
            EXPECT_EQ(refusal, "") << c.id.size() << " bytes";
    }
    // The refusal text quotes the configured limit, so it must change along with it.
    g_budget.max_subscription_id_length = 8;
    EXPECT_EQ(subscription_id_refusal("12345678"), "");
    EXPECT_EQ(subscription_id_refusal("123456789"), "invalid: subscription id must be 1 to 8 characters");
}

TEST_F(BudgetTest, FiltersRefusalAtEachBoundAndInOrder) {
    g_budget.max_filters = 3;
    g_budget.max_filter_values = 10;
    g_budget.max_connection_values = 25;
    // Named for their value counts: 5 ids and 5 tag values make ten, 10 authors and 1 kind make
    // eleven.
    const Filter ten = parsed(R"({"ids":)" + hex_list(5) + R"(,"#p":["a","b","c","d","e"]})");
    const Filter eleven = parsed(R"({"authors":)" + hex_list(10) + R"(,"kinds":[1]})");
    const Filter empty = parsed("{}");
    const std::string kFilters = "invalid: too many filters";
    const std::string kInFilter = "invalid: too many values in a filter";
    const std::string kHeld = "invalid: too many values held in subscriptions";
    struct Case {
        const char *name;
        std::vector<Filter> filters;
        size_t held_elsewhere;
        std::string refusal;
    };
    // At every bound means 3 filters, 10 values in a filter, and 10 + 10 + 5 = 25 for the
    // connection; with 6 held elsewhere the sum is 26 and is refused. Adding 10 to SIZE_MAX - 5
    // would wrap to 4 and look small, so the check must not rest on that plain sum. The last two
    // rows break two limits at once to fix which refusal the client sees.
    const std::vector<Case> cases = {
        {"nothing", {}, 0, ""},
        {"at every bound", {ten, ten, empty}, 5, ""},
        {"one filter too many", {empty, empty, empty, empty}, 0, kFilters},
        {"one value too many in a filter", {eleven}, 0, kInFilter},
        {"one value too many held", {ten, ten}, 6, kHeld},
        {"held elsewhere alone over the bound", {empty}, 26, kHeld},
        {"a huge held count does not wrap round", {ten}, SIZE_MAX - 5, kHeld},
        {"too many filters before their values", {eleven, eleven, eleven, eleven}, 0, kFilters},
        {"a filter's values before the connection's", {eleven}, 100, kInFilter},
    };
    for (const Case &c : cases) EXPECT_EQ(filters_refusal(c.filters, c.held_elsewhere), c.refusal) << c.name;
}

TEST_F(BudgetTest, SubscriptionBytesRefusalAtEachBoundAndInOrder) {
    g_budget.max_subscription_bytes = 100;
    g_budget.max_subscription_bytes_total = 1000;
    const std::string kConnection = "invalid: too many bytes held in subscriptions";
    const std::string kRelay = "invalid: the relay holds too many subscription bytes; try again later";
    struct Case {
        const char *name;
        size_t bytes, connection_held, relay_held;
        std::string refusal;
    };
    // Both sums may reach their bound: 40 + 60 = 100 and 40 + 960 = 1000 pass, 101 and 1001 do
    // not. With SIZE_MAX held, adding 1 would wrap to 0 and pass. The row of 200 bytes breaks both
    // limits and must report the connection's.
    const std::vector<Case> cases = {
        {"at both bounds", 40, 60, 960, ""},
        {"one byte past the connection's", 41, 60, 0, kConnection},
        {"one byte past the relay's", 40, 0, 961, kRelay},
        {"alone past the connection's", 101, 0, 0, kConnection},
        {"the connection's before the relay's", 200, 0, 5000, kConnection},
        {"a huge held count does not wrap round", 1, SIZE_MAX, 0, kConnection},
        {"nor a huge relay count", 1, 0, SIZE_MAX, kRelay},
    };
    for (const Case &c : cases)
        EXPECT_EQ(subscription_bytes_refusal(c.bytes, c.connection_held, c.relay_held), c.refusal) << c.name;
}

TEST_F(BudgetTest, ByteMarksFollowTheQueueCap) {
    // The pause mark is the smaller of this setting and half the queue cap: 1 MiB against 4 MiB
    // gives 1 MiB, and reading resumes at half of that. The answer cap is half the queue cap in
    // either case.
    g_budget.read_pause_bytes = 1 << 20;
    g_budget.max_queued_bytes = 8 << 20;
    EXPECT_EQ(read_pause_mark(), 1u << 20);
    EXPECT_EQ(read_resume_mark(), 1u << 19);
    EXPECT_EQ(answer_byte_cap(), 4u << 20);
    // A cap below twice the pause setting lowers the mark: the pause must come before the cut-off.
    g_budget.max_queued_bytes = 1 << 20;
    EXPECT_EQ(read_pause_mark(), 1u << 19);
    EXPECT_EQ(answer_byte_cap(), 1u << 19);
}

TEST_F(BudgetTest, ReadsPauseAtAnyMarkAndResumeBelowHalfOfEvery) {
    g_budget.read_pause_bytes = 1000;
    // Half of this cap is far above 1000, so the byte mark in the rows below is exactly 1000.
    g_budget.max_queued_bytes = 1 << 20;
    g_budget.max_events_in_flight = 10;
    g_budget.max_store_queue = 100;
    struct Case {
        const char *name;
        ReadLoad load;
        bool paused_now;
        bool paused_next;
    };
    // A load lists unsent bytes, events in flight and store queue length. Bytes must exceed their
    // mark to pause, while the two counts pause on reaching theirs. Once paused, every figure that
    // applies must be at or below half: 500 bytes, 5 events, 50 queued. The gap keeps reading from
    // flapping around one value. The queue applies only while the connection has events in flight,
    // so a full queue does not hold up a mere reader.
    const std::vector<Case> cases = {
        {"idle", {0, 0, 0}, false, false},
        {"unsent bytes at the mark", {1000, 0, 0}, false, false},
        {"unsent bytes past the mark", {1001, 0, 0}, false, true},
        {"events in flight one short", {0, 9, 0}, false, false},
        {"events in flight at the mark", {0, 10, 0}, false, true},
        {"a full store queue pauses a publisher", {0, 1, 100}, false, true},
        {"a full store queue does not pause a reader", {0, 0, 100}, false, false},
        {"store queue one short", {0, 1, 99}, false, false},
        {"paused: bytes above half stay paused", {501, 0, 0}, true, true},
        {"paused: bytes at half resume", {500, 0, 0}, true, false},
        {"paused: events above half stay paused", {0, 6, 0}, true, true},
        {"paused: events at half resume", {0, 5, 0}, true, false},
        {"paused: a publisher waits for the queue to halve", {0, 1, 51}, true, true},
        {"paused: a publisher resumes at half the queue", {0, 1, 50}, true, false},
        {"paused: nothing in flight, the queue does not hold it", {0, 0, 100}, true, false},
        {"paused: one figure drained, another not", {600, 5, 0}, true, true},
    };
    // The result depends on the present state as well as the load: 501 bytes keep a paused
    // connection paused but would not pause a running one.
    for (const Case &c : cases) EXPECT_EQ(reads_paused_next(c.load, c.paused_now), c.paused_next) << c.name;
}

} // namespace
