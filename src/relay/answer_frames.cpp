/*
 * Lays out a whole answer in one buffer and finds single events in it again. prepare_answer_frames
 * measures, then writes, recording where each frame ends; answer_part turns those offsets back
 * into views without copying. The prefix size given to answer_part must come from the same sub_id
 * the answer was built with, or the event text is cut at the wrong place.
 */
#include "relay/answer_frames.h"
#include "relay/replies.h"

size_t event_prefix_size(std::string_view sub_id) {
    std::string prefix;
    append_event_reply_prefix(prefix, sub_id);
    return prefix.size();
}

void prepare_answer_frames(StoreCompletion &c, std::string_view sub_id, std::string_view eose) {
    std::string prefix;
    append_event_reply_prefix(prefix, sub_id);
    auto answer = std::make_shared<PreparedAnswer>();
    std::string scratch;
    // 10 bytes is the longest header of an unmasked WebSocket frame, here allowed for the EOSE.
    size_t total = kFramePad + 10 + eose.size();
    for (const EventPtr &event : c.events) {
        // The 1 is the closing bracket; this sum must agree with the length put in the header
        // below.
        const size_t length = prefix.size() + event_text(*event, scratch).size() + 1;
        total += text_frame_header_size(length) + length;
    }
    std::string &out = answer->bytes;
    out.reserve(total); // each text is copied once, into its place
    out.assign(kFramePad, '\0');
    answer->ends.reserve(c.events.size());
    for (const EventPtr &event : c.events) {
        const std::string &text = event_text(*event, scratch);
        append_text_frame_header(out, prefix.size() + text.size() + 1);
        out += prefix;
        out += text;
        out.push_back(']');
        // Offsets count from the start of the buffer, padding included, so each is also where the
        // next frame begins.
        answer->ends.push_back(static_cast<uint32_t>(out.size()));
    }
    const size_t events_end = out.size();
    append_text_frame_header(out, eose.size());
    out += eose;
    answer->tail = out.size() - events_end;
    // Freed here rather than on the service thread, which would otherwise free every record.
    std::vector<EventPtr>().swap(c.events);
    c.prepared = std::move(answer);
}

AnswerPart answer_part(const PreparedAnswer &answer, size_t i, size_t prefix_size) {
    AnswerPart part;
    part.begin = i == 0 ? kFramePad : answer.ends[i - 1];
    part.end = answer.ends[i];
    // The views in part point into answer.bytes and hold only as long as answer does.
    std::string_view frame(answer.bytes.data() + part.begin, part.end - part.begin);
    part.message = frame.substr(frame_header_size(frame));
    std::string_view text = part.message.substr(prefix_size, part.message.size() - prefix_size - 1);
    // The compact text begins {"id":"<64 hex>","pubkey":"<64 hex>"
    constexpr std::string_view kId = "{\"id\":\"", kPubkey = "\",\"pubkey\":\"";
    // The length is tested first, so that the fixed offsets stay inside the text; on a mismatch id
    // and pubkey stay empty.
    if (text.size() >= kId.size() + 64 + kPubkey.size() + 64 && text.starts_with(kId) &&
        text.substr(kId.size() + 64, kPubkey.size()) == kPubkey) {
        part.id = text.substr(kId.size(), 64);
        part.pubkey = text.substr(kId.size() + 64 + kPubkey.size(), 64);
    }
    return part;
}

std::vector<std::string> message_texts(const OutMessage &message) {
    if (!message.framed) return {message.bytes};
    std::vector<std::string> texts;
    for (std::string_view payload : frame_payloads(std::string_view(message.bytes).substr(kFramePad)))
        texts.emplace_back(payload);
    return texts;
}
