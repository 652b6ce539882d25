/*
 * Builds the JSON text of each message to a client by joining fixed pieces with the caller's
 * values. Free text goes through quoted or append_json_string for escaping, while event text, the
 * hll value and hex are inserted as they stand, so callers must pass those already fit for JSON.
 */
#include "relay/replies.h"

#include "nostr/event.h"
#include "sync/negentropy.h"

std::string ok_reply(std::string_view id, bool accepted, std::string_view reason) {
    return "[\"OK\", " + quoted(id) + (accepted ? ", true, " : ", false, ") + quoted(reason) + "]";
}

std::string eose_reply(std::string_view sub_id) { return "[\"EOSE\", " + quoted(sub_id) + "]"; }

std::string closed_reply(std::string_view sub_id, std::string_view reason) {
    return "[\"CLOSED\", " + quoted(sub_id) + ", " + quoted(reason) + "]";
}

void append_event_reply_prefix(std::string &out, std::string_view sub_id) {
    out += "[\"EVENT\",";
    append_json_string(out, sub_id);
    out.push_back(',');
}

std::string event_reply(std::string_view sub_id, std::string_view text) {
    std::string out;
    // sizeof counts the literal's terminator, so one byte is spare; a sub_id that needs escaping
    // can outgrow the reservation, and the string then just reallocates.
    out.reserve(sizeof "[\"EVENT\",\"\",]" + sub_id.size() + text.size());
    append_event_reply_prefix(out, sub_id);
    out += text;
    out.push_back(']');
    return out;
}

std::string notice_reply(std::string_view text) { return "[\"NOTICE\", " + quoted(text) + "]"; }

std::string auth_reply(std::string_view challenge) { return "[\"AUTH\"," + quoted(challenge) + "]"; }

std::string count_reply(std::string_view sub_id, uint64_t count, std::string_view hll) {
    // The object is left open here so that hll can join it: count 3 without hll ends as
    // {"count":3}].
    std::string out = "[\"COUNT\"," + quoted(sub_id) + ",{\"count\":" + std::to_string(count);
    if (!hll.empty()) {
        out += ",\"hll\":\"";
        out += hll;
        out += '"';
    }
    return out + "}]";
}

std::string neg_msg_reply(std::string_view sub_id, std::string_view message) {
    return "[\"NEG-MSG\"," + quoted(sub_id) + ",\"" + neg_to_hex(message) + "\"]";
}

std::string neg_err_reply(std::string_view sub_id, std::string_view reason) {
    return "[\"NEG-ERR\"," + quoted(sub_id) + "," + quoted(reason) + "]";
}
