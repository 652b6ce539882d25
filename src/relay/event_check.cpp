/*
 * Rebuilds the exact text an event's id is hashed from, then checks the id and the signature. The
 * digest links the two checks: check_event_id writes it to digest32, and check_event_signature
 * takes it as the signed message without looking at the id, so the id check has to come first. The
 * text grows by appending to one string, and the first unfit member ends the work with a failure.
 * Nothing is kept between calls.
 */
#include "relay/event_check.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "nostr_secp256k1.h"
#include "utils.h"

namespace {

// Only the seven escapes NIP-01 names; every other byte is written as it is, so the hash matches
// what every client library computes.
void append_string(std::string &out, const char *s) {
    out.push_back('"');
    for (const char *p = s; *p; p++) {
        switch (*p) {
        case '\n': out += "\\n"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: out.push_back(*p);
        }
    }
    out.push_back('"');
}

// Writes plain decimal digits however the client spelled the number: 1e3 comes out as 1000, while
// 1.5 differs from its truncation and is refused.
bool append_integer(std::string &out, const cJSON *item) {
    if (!cJSON_IsNumber(item)) return false;
    double v = item->valuedouble;
    constexpr double kExactLimit = 9007199254740992.0; // 2^53
    // The range test also keeps the cast to int64_t below defined.
    if (!std::isfinite(v) || v != std::trunc(v) || std::fabs(v) > kExactLimit) return false;
    // The longest result, -9007199254740992, takes 17 characters.
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, static_cast<int64_t>(v));
    if (ec != std::errc()) return false;
    out.append(digits, end);
    return true;
}

// Commas go before every element but the first, so an empty list gives [] and [["e","ab"],["t"]]
// comes out without spaces.
bool append_tags(std::string &out, const cJSON *tags) {
    if (!cJSON_IsArray(tags)) return false;
    out.push_back('[');
    bool first_tag = true;
    const cJSON *tag = nullptr;
    cJSON_ArrayForEach(tag, tags) {
        if (!cJSON_IsArray(tag)) return false;
        if (!first_tag) out.push_back(',');
        first_tag = false;
        out.push_back('[');
        bool first = true;
        const cJSON *element = nullptr;
        cJSON_ArrayForEach(element, tag) {
            if (!cJSON_IsString(element)) return false;
            if (!first) out.push_back(',');
            first = false;
            append_string(out, element->valuestring);
        }
        out.push_back(']');
    }
    out.push_back(']');
    return true;
}

} // namespace

bool serialize_event_for_id(const cJSON *event, std::string &out) {
    const cJSON *pubkey = cJSON_GetObjectItem(event, "pubkey");
    const cJSON *created_at = cJSON_GetObjectItem(event, "created_at");
    const cJSON *kind = cJSON_GetObjectItem(event, "kind");
    const cJSON *tags = cJSON_GetObjectItem(event, "tags");
    const cJSON *content = cJSON_GetObjectItem(event, "content");
    // A missing member is a null pointer, which the cJSON type tests answer with false; the
    // helpers rely on the same for the other three.
    if (!cJSON_IsString(pubkey) || !cJSON_IsString(content)) return false;
    out += "[0,";
    append_string(out, pubkey->valuestring);
    out.push_back(',');
    if (!append_integer(out, created_at)) return false;
    out.push_back(',');
    if (!append_integer(out, kind)) return false;
    out.push_back(',');
    if (!append_tags(out, tags)) return false;
    out.push_back(',');
    append_string(out, content->valuestring);
    out.push_back(']');
    return true;
}

int check_event_id(const cJSON *event, unsigned char *digest32) {
    const cJSON *id = cJSON_GetObjectItem(event, "id");
    if (!cJSON_IsString(id)) return -1;
    std::string serialized;
    serialized.reserve(512);
    if (!serialize_event_for_id(event, serialized)) return -1;
    if (nostr_sha256(reinterpret_cast<const unsigned char *>(serialized.data()), serialized.size(), digest32) != 0)
        return -1;
    char hex[65];
    nostr_bytes_to_hex(digest32, 32, hex);
    // Comparing whole views also refuses an id of another length.
    return std::string_view(id->valuestring) == std::string_view(hex, 64) ? 0 : -1;
}

int check_event_signature(const cJSON *event, const unsigned char *digest32) {
    const cJSON *pubkey = cJSON_GetObjectItem(event, "pubkey");
    const cJSON *sig = cJSON_GetObjectItem(event, "sig");
    if (!cJSON_IsString(pubkey) || !cJSON_IsString(sig)) return -1;
    unsigned char key_bytes[32];
    unsigned char sig_bytes[64];
    nostr_secp256k1_xonly_pubkey key;
    if (nostr_hex_to_bytes(pubkey->valuestring, key_bytes, sizeof key_bytes) != 0) return -1;
    // The secp256k1 calls return 1 for success, the hex helper 0, hence the opposite tests.
    if (!nostr_secp256k1_xonly_pubkey_parse(&key, key_bytes)) return -1;
    if (nostr_hex_to_bytes(sig->valuestring, sig_bytes, sizeof sig_bytes) != 0) return -1;
    return nostr_secp256k1_schnorrsig_verify(sig_bytes, digest32, &key) == 1 ? 0 : -1;
}
