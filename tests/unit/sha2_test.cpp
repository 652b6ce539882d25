/*
 * Checks SHA-256 and SHA-512 against published digests, and SHA-256 also across its one-shot,
 * streaming and file forms. The cases are read from a JSON file on first use and shared through
 * sha2_cases(); a failed load leaves that table empty, and a loop over it would pass, so one test
 * pins its size. The SHA-256 tests take the compression path as their parameter: SetUp sets a
 * switch that outlives the single test, and TearDown puts it back before the next one runs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "utils.h"
#include "internal.h"
#include "vector_file.h"

namespace {

struct Sha2Case {
    std::string name;
    std::string message;
    std::string sha256;
    std::string sha512;
};

// The FIPS 180-4 example messages and the block-boundary series, from the published file. A
// message without message_ascii is the letter a repeated length_bytes times.
std::vector<Sha2Case> load_sha2_cases() {
    std::vector<Sha2Case> cases;
    JsonPtr root = load_vector_file("sha2-digests.json");
    if (!root) return cases;
    for (const char *group : {"fips_180_4_example_messages", "padding_boundary_lengths"}) {
        const cJSON *item = nullptr;
        // A group that is absent gives a null array, over which this macro runs zero times, so its
        // cases go missing without an error here.
        cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(root.get(), group)) {
            const auto length = static_cast<size_t>(
                cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(item, "length_bytes")));
            Sha2Case c;
            c.name = json_string(item, "name");
            // A case without a name is labelled by its length, for example "64 x a", so that a
            // failure trace still tells which one it was.
            if (c.name.empty()) c.name = std::to_string(length) + " x a";
            const cJSON *ascii = cJSON_GetObjectItemCaseSensitive(item, "message_ascii");
            c.message = cJSON_IsString(ascii) ? std::string(ascii->valuestring) : std::string(length, 'a');
            c.sha256 = json_string(item, "sha256");
            c.sha512 = json_string(item, "sha512");
            cases.push_back(c);
        }
    }
    return cases;
}

// The function-local static is built on the first call and the same table is handed out
// afterwards, so references to its cases stay valid for the whole run.
const std::vector<Sha2Case> &sha2_cases() {
    static const std::vector<Sha2Case> cases = load_sha2_cases();
    return cases;
}

// data() is not null even for an empty string. That matters because the hash functions refuse a
// null pointer also when the length is 0.
const unsigned char *bytes_of(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }

// Uses EXPECT_EQ because the ASSERT macros return without a value and so cannot be used in a
// function that returns a string.
std::string sha256_hex(const std::string &m) {
    unsigned char out[32];
    EXPECT_EQ(nostr_sha256(bytes_of(m), m.size(), out), 0);
    return to_hex(out, 32);
}

bool is_all_zero(const void *p, size_t n) {
    const auto *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i]) return false;
    return true;
}

enum class Path { Portable, ShaExtensions };

// PrintToStringParamName builds the test names from this output, as in
// Paths/Sha256.OneShotMatchesVectors/Portable, so it may hold only letters, digits and
// underscores.
std::ostream &operator<<(std::ostream &os, Path p) {
    return os << (p == Path::Portable ? "Portable" : "ShaExtensions");
}

// Runs every SHA-256 test twice: once on the portable compression and once on the SHA extensions
// (skipped on a CPU without them).
class Sha256 : public ::testing::TestWithParam<Path> {
protected:
    void SetUp() override {
        sha256_force_portable(GetParam() == Path::Portable);
        if (GetParam() == Path::ShaExtensions && !sha256_accelerated()) GTEST_SKIP() << "CPU has no SHA extensions";
    }
    // GoogleTest calls this also after a skip in SetUp, so the switch is put back on either path.
    void TearDown() override { sha256_force_portable(false); }
};

INSTANTIATE_TEST_SUITE_P(Paths, Sha256, ::testing::Values(Path::Portable, Path::ShaExtensions),
                         ::testing::PrintToStringParamName());

} // namespace

TEST(Sha2Vectors, FileIsComplete) {
    // 5 FIPS example messages and 10 boundary lengths; a short table would silently test less.
    ASSERT_EQ(sha2_cases().size(), 15u);
}

TEST_P(Sha256, OneShotMatchesVectors) {
    for (const Sha2Case &c : sha2_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sha256_hex(c.message), c.sha256);
    }
}

// Each plan is a cycle of chunk sizes; the mixed one makes an update start on a partly filled
// buffer and still carry whole blocks on to the direct path.
TEST_P(Sha256, StreamingMatchesOneShotAndKeepsFields) {
    // 55 is the longest tail that shares its block with the padding (55 + 1 + 8 = 64); 63, 64 and
    // 65 surround the block size. In the mixed plan the first five chunks sum to 248, which leaves
    // 56 bytes buffered. The chunk of 200 then fills the block with 8 bytes and has 192 left,
    // exactly three whole blocks.
    const std::vector<std::vector<size_t>> plans = {{1}, {55}, {63}, {64}, {65}, {1, 55, 63, 64, 65, 200}};
    // Gives the zero-length updates a valid address, since a null pointer is an error even with
    // length 0.
    const unsigned char empty = 0;
    for (const Sha2Case &c : sha2_cases()) {
        for (const auto &plan : plans) {
            SCOPED_TRACE(c.name + ", first chunk " + std::to_string(plan[0]) + ", sizes in plan " +
                         std::to_string(plan.size()));
            nostr_sha256_ctx ctx;
            ASSERT_EQ(nostr_sha256_init(&ctx), 0);
            const unsigned char *m = bytes_of(c.message);
            size_t fed = 0;
            for (size_t step = 0; fed < c.message.size(); step++) {
                // The last chunk is cut to what remains, so the plan never reads past the message.
                const size_t n = std::min(plan[step % plan.size()], c.message.size() - fed);
                ASSERT_EQ(nostr_sha256_update(&ctx, m + fed, n), 0);
                // An update of nothing must succeed and leave the fields as they were, which the
                // checks below would show.
                ASSERT_EQ(nostr_sha256_update(&ctx, &empty, 0), 0);
                fed += n;
                // bit_count covers compressed blocks only, and a full block is compressed at once.
                // After 65 bytes it is 512, with buffer_len 1 and the byte m[64] in the buffer;
                // after 64 bytes it is 512 with an empty buffer.
                ASSERT_EQ(ctx.bit_count, uint64_t{512} * (fed / 64));
                ASSERT_EQ(ctx.buffer_len, fed % 64);
                ASSERT_EQ(std::memcmp(ctx.buffer, m + fed - fed % 64, fed % 64), 0);
            }
            unsigned char out[32];
            ASSERT_EQ(nostr_sha256_final(&ctx, out), 0);
            EXPECT_EQ(to_hex(out, 32), c.sha256);
            // A successful final wipes the whole context, so no state or message bytes stay in it.
            EXPECT_TRUE(is_all_zero(&ctx, sizeof ctx));
        }
    }
}

// Since final leaves the context zeroed, init has to set every field again; anything it left out
// would change the second digest.
TEST_P(Sha256, ContextIsReusableAfterNewInit) {
    nostr_sha256_ctx ctx;
    unsigned char out[32];
    const std::string a = "abc", b = "the second message";
    ASSERT_EQ(nostr_sha256_init(&ctx), 0);
    ASSERT_EQ(nostr_sha256_update(&ctx, bytes_of(a), a.size()), 0);
    ASSERT_EQ(nostr_sha256_final(&ctx, out), 0);
    ASSERT_EQ(nostr_sha256_init(&ctx), 0);
    ASSERT_EQ(nostr_sha256_update(&ctx, bytes_of(b), b.size()), 0);
    ASSERT_EQ(nostr_sha256_final(&ctx, out), 0);
    EXPECT_EQ(to_hex(out, 32), sha256_hex(b));
}

TEST_P(Sha256, FailedFinalLeavesContextForAGoodOne) {
    const Sha2Case &c = sha2_cases().at(1); // 56 bytes: the padding needs a second block
    nostr_sha256_ctx ctx;
    ASSERT_EQ(nostr_sha256_init(&ctx), 0);
    ASSERT_EQ(nostr_sha256_update(&ctx, bytes_of(c.message), c.message.size()), 0);
    const nostr_sha256_ctx before = ctx;
    // The null output must be refused before any padding is added. Otherwise the context would
    // differ from the copy, and the second final would hash the padding as well.
    EXPECT_EQ(nostr_sha256_final(&ctx, nullptr), -1);
    EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0);
    unsigned char out[32];
    ASSERT_EQ(nostr_sha256_final(&ctx, out), 0);
    EXPECT_EQ(to_hex(out, 32), c.sha256);
}

TEST_P(Sha256, FileDigestMatchesOneShot) {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char dir_template[] = "/tmp/sha2_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::filesystem::path dir = dir_template;
    // Sizes around the 4096-byte read chunk; the content varies so that a chunk read twice or
    // skipped changes the digest.
    for (size_t size : {0, 4095, 4096, 4097, 8192}) {
        SCOPED_TRACE(size);
        std::string content(size, '\0');
        // i * 131 alone repeats every 256 bytes, which would make both 4096-byte chunks equal.
        // Adding i / 4096 tells them apart: byte 0 is 0 and byte 4096 is 1.
        for (size_t i = 0; i < size; i++) content[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
        const std::string path = (dir / std::to_string(size)).string();
        FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(content.data(), 1, size, f), size);
        ASSERT_EQ(std::fclose(f), 0);
        unsigned char out[32];
        ASSERT_EQ(nostr_sha256_file_stream(path.c_str(), out), 0);
        EXPECT_EQ(to_hex(out, 32), sha256_hex(content));
    }

    unsigned char out[32];
    // The fill pattern shows whether a failed call wrote to the output; it is checked once, after
    // both failures.
    std::memset(out, 0xA5, sizeof out);
    EXPECT_EQ(nostr_sha256_file_stream((dir / "missing").c_str(), out), -1);
    // A directory opens for reading on Linux but every read fails: that is no empty file.
    EXPECT_EQ(nostr_sha256_file_stream(dir.c_str(), out), -1);
    EXPECT_TRUE(std::all_of(out, out + 32, [](unsigned char b) { return b == 0xA5; }));
    std::filesystem::remove_all(dir);
}

TEST(Sha2Misuse, NullPointersFailAndWriteNothing) {
    const unsigned char data[1] = {0};
    unsigned char out[64];
    nostr_sha256_ctx ctx;
    ASSERT_EQ(nostr_sha256_init(&ctx), 0);
    const nostr_sha256_ctx before = ctx;
    std::memset(out, 0xA5, sizeof out);

    EXPECT_EQ(nostr_sha256(nullptr, 0, out), -1);
    EXPECT_EQ(nostr_sha256(data, 0, nullptr), -1);
    EXPECT_EQ(nostr_sha512(nullptr, 0, out), -1);
    EXPECT_EQ(nostr_sha512(data, 0, nullptr), -1);
    EXPECT_EQ(nostr_sha256_init(nullptr), -1);
    EXPECT_EQ(nostr_sha256_update(nullptr, data, 1), -1);
    EXPECT_EQ(nostr_sha256_update(&ctx, nullptr, 0), -1);
    EXPECT_EQ(nostr_sha256_final(nullptr, out), -1);
    EXPECT_EQ(nostr_sha256_file_stream(nullptr, out), -1);
    // /dev/null can be opened and read, so the null output is the one reason left for this call to
    // fail.
    EXPECT_EQ(nostr_sha256_file_stream("/dev/null", nullptr), -1);

    EXPECT_TRUE(std::all_of(out, out + 64, [](unsigned char b) { return b == 0xA5; }));
    // The refused update must not have touched the context either.
    EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0);
}

// Needs no path parameter, as the switch in the fixture concerns SHA-256 only.
TEST(Sha512, OneShotMatchesVectors) {
    for (const Sha2Case &c : sha2_cases()) {
        SCOPED_TRACE(c.name);
        unsigned char out[64];
        ASSERT_EQ(nostr_sha512(bytes_of(c.message), c.message.size(), out), 0);
        EXPECT_EQ(to_hex(out, 64), c.sha512);
    }
}
