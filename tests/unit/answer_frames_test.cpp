/*
 * Builds a store answer of four events, has it turned into ready-made WebSocket frames, and reads
 * those frames back. The expected messages come from the ordinary reply builder, so the two ways
 * of producing an answer are held to the same bytes. The test then looks each event up by index to
 * check the message, id and author found there.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "relay/answer_frames.h"
#include "relay/live.h"
#include "relay/replies.h"

namespace {

std::string hex64(char c) { return std::string(64, c); }

// A record as a store answers it from the text it kept.
EventPtr from_text(const std::string &id, const std::string &pubkey, size_t content_size) {
    // Only id and text are set, so the author of such a record can be found only inside its text.
    auto record = std::make_shared<EventRecord>();
    record->id = id;
    record->text = "{\"id\":\"" + id + "\",\"pubkey\":\"" + pubkey + "\",\"created_at\":1,\"kind\":1,\"tags\":[],\"content\":\"" +
                   std::string(content_size, 'c') + "\",\"sig\":\"" + std::string(128, '0') + "\"}";
    return record;
}

} // namespace

// Every frame length form (7-bit, 16-bit, 64-bit), a record without text and a subscription id
// that needs escaping: the client must read exactly the messages the service thread would build.
TEST(AnswerFrames, AReaderFramesExactlyTheMessagesAndTheirAuthors) {
    const std::string sub = "s\"\\1";
    auto whole = std::make_shared<EventRecord>();
    whole->id = hex64('d');
    whole->pubkey = hex64('e');
    whole->sig = std::string(128, 'f');
    whole->content = "whole record";
    StoreCompletion c;
    c.kind = StoreCompletion::Kind::Events;
    // Contents of 300 and 70000 bytes need the 16-bit and 64-bit lengths, the latter being for
    // payloads above 65535. Even the empty content comes with over 256 hex digits, so the 7-bit
    // form is exercised by the closing EOSE message alone.
    c.events = {from_text(hex64('a'), hex64('1'), 0), from_text(hex64('b'), hex64('2'), 300),
                from_text(hex64('c'), hex64('3'), 70000), whole};
    std::vector<std::string> expected;
    std::string scratch;
    // Has to run before the frames are prepared, because that step leaves c.events empty.
    for (const EventPtr &event : c.events) expected.push_back(event_reply(sub, event_text(*event, scratch)));
    const std::string eose = "[\"EOSE\", \"s\\\"\\\\1\"]";
    expected.push_back(eose);

    prepare_answer_frames(c, sub, eose);
    ASSERT_TRUE(c.prepared);
    EXPECT_TRUE(c.events.empty());
    const PreparedAnswer &answer = *c.prepared;
    ASSERT_EQ(answer.ends.size(), 4u);
    OutMessage message(answer.bytes, 0);
    EXPECT_EQ(message_texts(message), expected);
    // A payload under 126 bytes has a 2-byte header; this EOSE is 18 bytes, so the tail is 20.
    EXPECT_EQ(answer.tail, 2 + eose.size());

    const size_t prefix = event_prefix_size(sub);
    const std::string ids = "abcd", authors = "123e";
    for (size_t i = 0; i < 4; i++) {
        const AnswerPart part = answer_part(answer, i, prefix);
        EXPECT_EQ(part.message, expected[i]);
        EXPECT_EQ(part.id, hex64(ids[i]));
        EXPECT_EQ(part.pubkey, hex64(authors[i]));
    }
    // The last event's end plus the tail must account for the whole buffer, with no stray bytes.
    EXPECT_EQ(answer.ends.back() + answer.tail, answer.bytes.size());
}
