/*
 * Checks the exact bytes of each reply to a client, built from texts that need JSON escaping.
 */
#include <gtest/gtest.h>

#include <string>

#include "relay/replies.h"

// What clients parse: a subscription id or reason that needs escaping stays one JSON string, and
// a count carries its hll only when there is one.
TEST(Replies, EachReplyIsValidJsonWithItsTextsEscaped) {
    // The id holds a letter, a quote, a backslash and a newline; escaped is the same id as a JSON
    // string written by hand, outer quotes included.
    const std::string sub = "s\"\\\n";
    const std::string escaped = "\"s\\\"\\\\\\n\"";
    // Spacing after commas differs between replies and is compared too. The event's JSON goes in
    // unchanged, and a NEG-MSG payload becomes hexadecimal: bytes 0x61 and 0xff give "61ff".
    const struct {
        std::string made, expected;
    } cases[] = {
        {ok_reply("ab", false, "blocked: \"x\""), "[\"OK\", \"ab\", false, \"blocked: \\\"x\\\"\"]"},
        {ok_reply("ab", true, ""), "[\"OK\", \"ab\", true, \"\"]"},
        {eose_reply(sub), "[\"EOSE\", " + escaped + "]"},
        {closed_reply(sub, "error: x"), "[\"CLOSED\", " + escaped + ", \"error: x\"]"},
        {event_reply(sub, "{\"id\":\"1\"}"), "[\"EVENT\"," + escaped + ",{\"id\":\"1\"}]"},
        {notice_reply("invalid: message too large"), "[\"NOTICE\", \"invalid: message too large\"]"},
        {auth_reply("c0ffee"), "[\"AUTH\",\"c0ffee\"]"},
        {count_reply(sub, 0), "[\"COUNT\"," + escaped + ",{\"count\":0}]"},
        {count_reply(sub, 12, "0a0b"), "[\"COUNT\"," + escaped + ",{\"count\":12,\"hll\":\"0a0b\"}]"},
        {neg_msg_reply(sub, std::string("\x61\xff", 2)), "[\"NEG-MSG\"," + escaped + ",\"61ff\"]"},
        {neg_err_reply(sub, "closed: x"), "[\"NEG-ERR\"," + escaped + ",\"closed: x\"]"},
    };
    for (const auto &c : cases) EXPECT_EQ(c.made, c.expected);
    std::string prefix;
    append_event_reply_prefix(prefix, sub);
    // A reply put together from this prefix must begin with the same bytes as one made by
    // event_reply.
    EXPECT_EQ(event_reply(sub, "{}").substr(0, prefix.size()), prefix);
}
