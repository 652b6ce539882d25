/*
 * Derives an event record's facts from its tags and writes records as compact JSON. event_json
 * assembles the text with the append functions, which add to the end of the caller's string, and
 * event_text calls it only for a record that carries no text. No state is kept between calls; the
 * one shared table is constant.
 */
#include "nostr/event.h"

#include <charconv>
#include <string_view>

namespace {

// Empty text and trailing characters ("12a") give nullopt; a leading minus is accepted.
std::optional<int64_t> parse_whole(std::string_view text) {
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

} // namespace

std::string quoted(std::string_view text) {
    std::string out;
    append_json_string(out, text);
    return out;
}

// The longest int64_t, "-9223372036854775808", takes 20 characters, so the conversion always fits
// and ec needs no check.
void append_integer(std::string &out, int64_t value) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, end);
}

void fill_event_facts(EventRecord &record) {
    record.kind_class = classify_kind(record.kind);
    // Cleared first, so that filling a record again leaves no facts of its earlier tags.
    record.d_value.clear();
    record.expiration.reset();
    record.e_targets.clear();
    record.a_targets.clear();
    record.p_targets.clear();
    bool seen_d = false;
    for (const std::vector<std::string> &tag : record.tags) {
        if (tag.size() < 2) continue;
        const std::string &name = tag[0];
        const std::string &value = tag[1];
        // The flag is needed because an empty value counts too: after ["d",""], a later ["d","x"]
        // must not replace it.
        if (name == "d" && !seen_d) {
            record.d_value = value;
            seen_d = true;
        } else if (name == "expiration" && !record.expiration) {
            // A value that does not parse leaves expiration unset, so "soon" followed by
            // "1700000000" yields the second.
            record.expiration = parse_whole(value);
        } else if (name == "e") {
            record.e_targets.push_back(value);
        } else if (name == "a") {
            record.a_targets.push_back(value);
        } else if (name == "p") {
            record.p_targets.push_back(value);
        }
    }
}

constexpr std::array<int8_t, 256> kLowerHexDigit = [] {
    std::array<int8_t, 256> table{};
    table.fill(-1);
    for (int c = '0'; c <= '9'; c++) table[static_cast<size_t>(c)] = static_cast<int8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; c++) table[static_cast<size_t>(c)] = static_cast<int8_t>(c - 'a' + 10);
    return table;
}();

bool is_lower_hex(std::string_view text, size_t length) {
    if (text.size() != length) return false;
    int bad = 0;
    // Digits are 0..15 and keep the sign bit clear; a single -1 sets it for good. The cast keeps
    // bytes from 0x80 up from indexing below the table.
    for (char c : text) bad |= kLowerHexDigit[static_cast<unsigned char>(c)];
    return bad >= 0; // negative once any byte is not a digit
}

std::string event_address(int64_t kind, const std::string &pubkey, const std::string &d) {
    return std::to_string(kind) + ":" + pubkey + ":" + d;
}

void append_json_string(std::string &out, std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    out.push_back('"');
    // Runs that need no escape go in whole: most text is such a run, and a byte at a time was a
    // good part of what writing an event's stored text cost.
    size_t run = 0;
    for (size_t at = 0; at < text.size(); at++) {
        const char c = text[at];
        // Without the cast, UTF-8 bytes would be negative where char is signed and be escaped as
        // control characters.
        if (static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + run, at - run);
        // run is where the unwritten text starts. For a"b, the quote at 1 flushes "a" and sets run
        // to 2; the append after the loop writes "b".
        run = at + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out.push_back(kHex[(c >> 4) & 0xf]);
            out.push_back(kHex[c & 0xf]);
        }
    }
    out.append(text.data() + run, text.size() - run);
    out.push_back('"');
}

// Reads the members and never record.text, so a record holding little besides its text must go
// through event_text.
std::string event_json(const EventRecord &record) {
    std::string out;
    out.reserve(256 + record.content.size() + record.tags.size() * 80);
    out += "{\"id\":";
    append_json_string(out, record.id);
    out += ",\"pubkey\":";
    append_json_string(out, record.pubkey);
    out += ",\"created_at\":";
    append_integer(out, record.created_at);
    out += ",\"kind\":";
    append_integer(out, record.kind);
    out += ",\"tags\":";
    append_tags(out, record.tags, append_json_string);
    out += ",\"content\":";
    append_json_string(out, record.content);
    out += ",\"sig\":";
    append_json_string(out, record.sig);
    out.push_back('}');
    return out;
}

// The result lasts only as long as record or scratch, and reusing scratch overwrites it.
const std::string &event_text(const EventRecord &record, std::string &scratch) {
    if (!record.text.empty()) return record.text;
    scratch = event_json(record);
    return scratch;
}
