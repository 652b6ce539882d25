#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/frames.h"

// At each edge of the three length forms the header must be the one a client parses back to the
// same length, and the string and byte writers (the readers' and the service thread's) must agree.
TEST(Frames, HeadersAtEachLengthEdgeParseBackToTheirPayloads) {
    const struct {
        size_t length;
        std::string header;
    } cases[] = {
        {0, std::string("\x81\x00", 2)},
        {125, "\x81\x7d"},
        {126, std::string("\x81\x7e\x00\x7e", 4)},
        {65535, "\x81\x7e\xff\xff"},
        {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
    };
    std::string stream;
    std::vector<std::string> payloads;
    for (const auto &c : cases) {
        std::string as_text;
        append_text_frame_header(as_text, c.length);
        EXPECT_EQ(as_text, c.header) << c.length;
        std::vector<unsigned char> as_bytes;
        append_text_frame_header(as_bytes, c.length);
        EXPECT_EQ(std::string(as_bytes.begin(), as_bytes.end()), c.header) << c.length;
        EXPECT_EQ(text_frame_header_size(c.length), c.header.size()) << c.length;
        EXPECT_EQ(frame_header_size(as_text), c.header.size()) << c.length;
        payloads.emplace_back(c.length, static_cast<char>('a' + payloads.size()));
        stream += as_text + payloads.back();
    }
    const std::vector<std::string_view> read = frame_payloads(stream);
    ASSERT_EQ(read.size(), payloads.size());
    for (size_t i = 0; i < read.size(); i++) EXPECT_EQ(read[i], payloads[i]) << i;
    // A frame cut short is not read as a shorter one.
    EXPECT_EQ(frame_payloads(std::string_view(stream).substr(0, stream.size() - 1)).size(), payloads.size() - 1);
}
