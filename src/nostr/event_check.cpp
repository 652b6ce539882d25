#include "nostr/event_check.h"

#include <charconv>
#include <cstdint>
#include <string_view>

#include "nostr_secp256k1.h"
#include "nostr/event_record.h"
#include "utils.h"

namespace {

// How the control characters outside NIP-01's seven escapes are written. NIP-01 says as they
// are (Raw); JSON serializers, and so the ids that most client libraries and relays compute,
// write them as \u00XX with lowercase hex (Escaped). Either way the event's strings are the same.
enum class ControlForm { Raw, Escaped };

bool is_unnamed_control(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\b' && c != '\f';
}

// The seven escapes NIP-01 names always take their short form, as every client writes them; the
// escaped form is exactly the relay's output escaping.
void append_string(std::string &out, std::string_view s, ControlForm form) {
    if (form == ControlForm::Escaped) {
        append_json_string(out, s);
        return;
    }
    out.push_back('"');
    for (char c : s) {
        switch (c) {
        case '\n': out += "\\n"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: out.push_back(c);
        }
    }
    out.push_back('"');
}

bool has_unnamed_control(std::string_view s) {
    for (char c : s)
        if (is_unnamed_control(c)) return true;
    return false;
}

// Only then do the two forms differ, so only then is the second worth hashing.
bool record_has_unnamed_control(const EventRecord &event) {
    if (has_unnamed_control(event.content) || has_unnamed_control(event.pubkey)) return true;
    for (const std::vector<std::string> &tag : event.tags)
        for (const std::string &element : tag)
            if (has_unnamed_control(element)) return true;
    return false;
}

void serialize_record_in_form(const EventRecord &event, std::string &out, ControlForm form) {
    out += "[0,";
    append_string(out, event.pubkey, form);
    out.push_back(',');
    append_integer(out, event.created_at);
    out.push_back(',');
    append_integer(out, event.kind);
    out.push_back(',');
    append_tags(out, event.tags, [form](std::string &o, const std::string &text) { append_string(o, text, form); });
    out.push_back(',');
    append_string(out, event.content, form);
    out.push_back(']');
}

// Hashes event in form and compares the digest with its id.
bool id_matches_in_form(const EventRecord &event, ControlForm form, unsigned char *digest32) {
    std::string serialized;
    serialized.reserve(256 + event.content.size());
    serialize_record_in_form(event, serialized, form);
    if (nostr_sha256(reinterpret_cast<const unsigned char *>(serialized.data()), serialized.size(), digest32) != 0)
        return false;
    char hex[65];
    nostr_bytes_to_hex(digest32, 32, hex);
    return event.id == std::string_view(hex, 64);
}

} // namespace

void serialize_record_for_id(const EventRecord &event, std::string &out) {
    serialize_record_in_form(event, out, ControlForm::Raw);
}

void serialize_record_for_signing(const EventRecord &event, std::string &out) {
    serialize_record_in_form(event, out, ControlForm::Escaped);
}

bool serialize_event_for_id(const cJSON *event, std::string &out) {
    EventRecord record;
    if (!read_signed_members(event, record)) return false;
    serialize_record_for_id(record, out);
    return true;
}

bool record_id_matches(const EventRecord &event, unsigned char *digest32) {
    if (id_matches_in_form(event, ControlForm::Raw, digest32)) return true;
    return record_has_unnamed_control(event) && id_matches_in_form(event, ControlForm::Escaped, digest32);
}

bool record_signature_valid(const EventRecord &event, const unsigned char *digest32) {
    unsigned char key_bytes[32];
    unsigned char sig_bytes[64];
    nostr_secp256k1_xonly_pubkey key;
    if (nostr_hex_to_bytes(event.pubkey.c_str(), key_bytes, sizeof key_bytes) != 0) return false;
    if (!nostr_secp256k1_xonly_pubkey_parse(&key, key_bytes)) return false;
    if (nostr_hex_to_bytes(event.sig.c_str(), sig_bytes, sizeof sig_bytes) != 0) return false;
    return nostr_secp256k1_schnorrsig_verify(sig_bytes, digest32, &key) == 1;
}

int check_event(const cJSON *event) {
    EventRecord record;
    unsigned char digest[32];
    if (make_event_record(event, record).status != RecordStatus::Ok) return -1;
    return record_id_matches(record, digest) && record_signature_valid(record, digest) ? 0 : -1;
}
