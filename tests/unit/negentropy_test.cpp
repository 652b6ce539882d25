/*
 * Tests set reconciliation from its smallest encodings up to whole conversations between a client
 * and a server. Varints, bounds, fingerprints and replies to hand-written messages are compared
 * with fixed hex. The last test runs both sides in memory: run_sync sorts its own copies of the
 * two lists, passes messages back and forth until the client has nothing more to send, and gathers
 * the ids reported on the way. Those must match the ids that were put on one side alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sync/negentropy.h"

namespace {

std::string bytes(std::string_view hex) {
    std::string out;
    EXPECT_TRUE(neg_from_hex(hex, out)) << hex;
    return out;
}

// Takes at most 64 hex digits, because the copy goes by the length of the input and not by the
// size of the id. Shorter input leaves the tail at zero.
NegId id_of(std::string_view hex) {
    NegId id{};
    const std::string raw = bytes(hex);
    std::copy(raw.begin(), raw.end(), id.begin());
    return id;
}

TEST(Negentropy, VarintsAreShortestBase128MostSignificantFirst) {
    // A byte carries seven bits, and its high bit says that another follows: 255 is 1 * 128 + 127,
    // so 81 7f. UINT64_MAX takes ten bytes, with one bit in the first and 63 in the other nine.
    const struct {
        uint64_t value;
        const char *hex;
    } cases[] = {
        {0, "00"},        {1, "01"},          {127, "7f"},     {128, "8100"},
        {255, "817f"},    {16383, "ff7f"},    {16384, "818000"}, {UINT64_MAX, "81ffffffffffffffff7f"},
    };
    for (const auto &c : cases) {
        std::string out;
        neg_put_varint(out, c.value);
        EXPECT_EQ(neg_to_hex(out), c.hex) << c.value;
        // The view must not outlive its bytes: a view of the temporary would read freed stack.
        const std::string keep = bytes(std::string(c.hex) + "ee");
        // Reading moves the view past the varint, so the appended ee must be what is left.
        std::string_view in = keep;
        uint64_t back = 0;
        ASSERT_TRUE(neg_get_varint(in, back)) << c.hex;
        EXPECT_EQ(back, c.value);
        EXPECT_EQ(neg_to_hex(in), "ee") << "reads one varint and no more";
    }
    // Cut short inside a varint, and one more digit than 64 bits hold.
    for (const char *bad : {"", "80", "ff80", "82ffffffffffffffff7f"}) {
        std::string raw = bytes(bad);
        std::string_view in = raw;
        uint64_t v = 0;
        EXPECT_FALSE(neg_get_varint(in, v)) << bad;
    }
}

// A timestamp is written as one plus its distance from the one before, which leaves zero free to
// mean infinity. Then come the prefix length and that many id bytes. 300 after 100 gives 201,
// which is 1 * 128 + 73, so 81 49.
TEST(Negentropy, BoundsAreDeltaEncodedWithinAMessage) {
    NegBound a{100, 0, {}};
    NegBound b{100, 2, id_of("abcd000000000000000000000000000000000000000000000000000000000000")};
    NegBound c{300, 0, {}};
    NegBound inf{kNegInfinity, 0, {}};
    const struct {
        std::vector<NegBound> bounds;
        const char *hex;
    } cases[] = {
        {{a}, "6500"},                          // 1 + 100
        {{a, b}, "6500" "0102abcd"},            // same timestamp: offset 0, then the prefix
        {{a, b, c}, "6500" "0102abcd" "814900"}, // 1 + 200
        {{inf}, "0000"},
        {{a, inf}, "6500" "0000"},
    };
    for (const auto &c : cases) {
        std::string out;
        // Writer and reader remember the last timestamp, so a message needs a fresh pair, and its
        // bounds must be read in the order they were written.
        NegBoundWriter writer;
        for (const NegBound &bound : c.bounds) writer.put(out, bound);
        EXPECT_EQ(neg_to_hex(out), c.hex);
        std::string_view in = out;
        NegBoundReader reader;
        for (const NegBound &bound : c.bounds) {
            NegBound back;
            ASSERT_TRUE(reader.get(in, back)) << c.hex;
            EXPECT_EQ(back, bound) << c.hex;
        }
        EXPECT_TRUE(in.empty());
    }
    // After infinity every timestamp is infinity; a prefix over 32 bytes or cut short is refused.
    {
        // The second bound carries 5, a distance of 4. Added to infinity it must stay infinity and
        // not wrap round to a small timestamp.
        std::string raw = bytes("0000" "0500");
        std::string_view in = raw;
        NegBoundReader reader;
        NegBound bound;
        ASSERT_TRUE(reader.get(in, bound));
        ASSERT_TRUE(reader.get(in, bound));
        EXPECT_EQ(bound.timestamp, kNegInfinity);
    }
    // 0x21 is 33 and all 33 bytes are present, so the first case fails on the length itself. The
    // second announces two bytes and has one; the third stops before the length.
    for (const std::string &bad : {"0121" + std::string(66, '0'), std::string("0102ab"), std::string("01")}) {
        std::string raw = bytes(bad);
        std::string_view in = raw;
        NegBoundReader reader;
        NegBound bound;
        EXPECT_FALSE(reader.get(in, bound)) << bad;
    }
}

TEST(Negentropy, MinimalBoundSeparatesNeighbours) {
    const NegId low = id_of("aabbcc0000000000000000000000000000000000000000000000000000000000");
    const NegId high = id_of("aabbdd0000000000000000000000000000000000000000000000000000000001");
    NegBound other_time = neg_minimal_bound({5, low}, {6, high});
    EXPECT_EQ(other_time, (NegBound{6, 0, {}}));
    // The ids share aabb and part at the third byte, so the bound takes three bytes of the higher
    // id and drops its final 01.
    NegBound same_time = neg_minimal_bound({5, low}, {5, high});
    EXPECT_EQ(same_time, (NegBound{5, 3, id_of("aabbdd0000000000000000000000000000000000000000000000000000000000")}));
}

TEST(Negentropy, FingerprintIsTruncatedHashOfLittleEndianSumAndCount) {
    // As little-endian numbers these are 2^256 - 1 and 1. The count still tells this set from the
    // empty one, whose sum is zero too.
    std::vector<NegItem> wraps = {{1, id_of(std::string(64, 'f'))},
                                  {2, id_of("01" + std::string(62, '0'))}}; // the sum wraps to 0
    std::vector<NegItem> counting(1);
    for (size_t i = 0; i < 32; i++) counting[0].id[i] = static_cast<unsigned char>(i);
    std::vector<NegItem> many;
    for (int i = 0; i < 200; i++) {
        NegItem item{static_cast<uint64_t>(i), {}};
        item.id.fill(static_cast<unsigned char>(i));
        many.push_back(item);
    }
    const struct {
        std::vector<NegItem> items;
        const char *hex;
    } cases[] = {
        {{}, "7f9c9e31ac8256ca2f258583df262dbc"},
        {wraps, "58cc2f44d3a27866874701fbad573da9"},
        {counting, "8b44d96f214304bc15fe5ccb132bd5d5"},
        {many, "ee324757553658b9258bb21e203f8fe6"}, // count 200: a two-byte varint
    };
    for (const auto &c : cases) {
        const auto fp = neg_fingerprint(c.items);
        EXPECT_EQ(neg_to_hex({reinterpret_cast<const char *>(fp.data()), fp.size()}), c.hex) << c.items.size();
    }
}

TEST(Negentropy, ServerAnswersOtherVersionsAndRefusesMalformedMessages) {
    std::vector<NegItem> items = {{10, id_of(std::string(64, '1'))}};
    std::string out, error;
    // Another version is not an error here: the call succeeds and the reply is the version byte
    // the server speaks.
    ASSERT_TRUE(neg_server_reply(items, bytes("62"), 0, out, error));
    EXPECT_EQ(neg_to_hex(out), "61");
    // Empty, not a version byte, a range cut short, a fingerprint cut short, an id list longer
    // than the message, an unknown mode.
    for (const char *bad : {"", "00", "6100", "61000001aabb", "61000002" "05" "aa", "61000003"}) {
        // Emptied for each case, so that text left by the case before can't satisfy the check
        // below.
        error.clear();
        EXPECT_FALSE(neg_server_reply(items, bytes(bad), 0, out, error)) << bad;
        EXPECT_FALSE(error.empty());
    }
    // An empty message after the version byte asks about nothing: the reply is the byte alone.
    ASSERT_TRUE(neg_server_reply(items, bytes("61"), 0, out, error));
    EXPECT_EQ(neg_to_hex(out), "61");
    // The client refuses a server that speaks another version.
    std::vector<NegId> have, need;
    EXPECT_FALSE(neg_client_step(items, bytes("62"), 0, out, have, need, error));
}

// time_span is a divisor and must be above zero; 1 puts every item at timestamp 0. An id is made
// of four 64-bit draws, so lists drawn one after another can be treated as having no id in common.
std::vector<NegItem> random_items(std::mt19937_64 &rng, size_t n, uint64_t time_span) {
    std::vector<NegItem> items(n);
    for (NegItem &item : items) {
        item.timestamp = rng() % time_span;
        for (size_t i = 0; i < 32; i += 8) {
            const uint64_t r = rng();
            for (size_t b = 0; b < 8; b++) item.id[i + b] = static_cast<unsigned char>(r >> (8 * b));
        }
    }
    return items;
}

struct Outcome {
    std::set<NegId> have, need;
    int rounds = 0;
    size_t max_frame = 0;
};

// The lists come by value because sorting changes them. Results go into sets, so an id reported in
// two rounds counts once.
Outcome run_sync(std::vector<NegItem> client, std::vector<NegItem> server, size_t frame_limit) {
    neg_sort_items(client);
    neg_sort_items(server);
    Outcome outcome;
    std::string message = neg_client_initiate(client, frame_limit);
    while (!message.empty()) {
        outcome.max_frame = std::max(outcome.max_frame, message.size());
        std::string reply, error, next;
        EXPECT_TRUE(neg_server_reply(server, message, frame_limit, reply, error)) << error;
        outcome.max_frame = std::max(outcome.max_frame, reply.size());
        std::vector<NegId> have, need;
        EXPECT_TRUE(neg_client_step(client, reply, frame_limit, next, have, need, error)) << error;
        outcome.have.insert(have.begin(), have.end());
        outcome.need.insert(need.begin(), need.end());
        message = std::move(next);
        // Without this cap a conversation that makes no progress would hang the test run instead
        // of failing it.
        if (++outcome.rounds > 200) {
            ADD_FAILURE() << "no end in sight";
            break;
        }
    }
    return outcome;
}

TEST(Negentropy, ReconcileFindsExactlyTheDifferences) {
    // One generator with a fixed seed serves the whole table: runs repeat exactly, but adding or
    // moving a row changes the data of the rows after it.
    std::mt19937_64 rng(77);
    const struct {
        const char *name;
        size_t common, client_only, server_only;
        uint64_t time_span; // small spans put many items on one timestamp: bounds need id prefixes
        size_t frame_limit;
    } cases[] = {
        {"both empty", 0, 0, 0, 1000, 0},
        {"identical", 20000, 0, 0, 100000, 0},
        {"client empty", 0, 0, 5000, 100000, 0},
        {"server empty", 0, 5000, 0, 100000, 0},
        {"both sides", 20000, 300, 200, 100000, 0},
        {"one timestamp", 3000, 40, 60, 1, 0},
        {"few differences in a large set", 100000, 5, 5, 1000000, 0},
        {"small frames", 20000, 600, 600, 100000, kNegMinFrameBytes},
        {"small frames, one timestamp", 2000, 500, 500, 1, kNegMinFrameBytes},
    };
    for (const auto &c : cases) {
        std::vector<NegItem> common = random_items(rng, c.common, c.time_span);
        std::vector<NegItem> mine = random_items(rng, c.client_only, c.time_span);
        std::vector<NegItem> theirs = random_items(rng, c.server_only, c.time_span);
        std::vector<NegItem> client = common, server = common;
        client.insert(client.end(), mine.begin(), mine.end());
        server.insert(server.end(), theirs.begin(), theirs.end());
        Outcome outcome = run_sync(client, server, c.frame_limit);
        std::set<NegId> want_have, want_need;
        for (const NegItem &item : mine) want_have.insert(item.id);
        for (const NegItem &item : theirs) want_need.insert(item.id);
        EXPECT_TRUE(outcome.have == want_have) << c.name << ": " << outcome.have.size() << " found, " << want_have.size() << " held";
        EXPECT_TRUE(outcome.need == want_need) << c.name << ": " << outcome.need.size() << " found, " << want_need.size() << " lacked";
        if (c.frame_limit) {
            EXPECT_LE(outcome.max_frame, c.frame_limit) << c.name;
        }
        // Equal sets must be settled by the first exchange. Two empty ones still need it, since
        // the client can't know that the server holds nothing.
        if (c.client_only + c.server_only == 0) {
            EXPECT_EQ(outcome.rounds, 1) << c.name;
        }
    }
}

} // namespace
