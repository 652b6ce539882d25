#include "nostr/event_record.h"

#include <cmath>
#include <optional>
#include <string_view>

namespace {

constexpr double kExactLimit = 9007199254740992.0; // 2^53

// A whole number that a double holds exactly: beyond 2^53 a number has no agreed form, so its
// id could not be computed alike by everyone.
std::optional<int64_t> exact_integer(const cJSON *item) {
    if (!cJSON_IsNumber(item)) return std::nullopt;
    double v = item->valuedouble;
    if (!std::isfinite(v) || v != std::trunc(v) || std::fabs(v) > kExactLimit) return std::nullopt;
    return static_cast<int64_t>(v);
}

// Such a number is not a mistyped member but a value no id can be agreed on: the sender is told
// which member it is rather than that the id is wrong.
bool beyond_exact_limit(const cJSON *item) {
    return cJSON_IsNumber(item) && !(std::fabs(item->valuedouble) <= kExactLimit);
}

bool read_tags(const cJSON *tags, std::vector<std::vector<std::string>> &out) {
    if (!cJSON_IsArray(tags)) return false;
    out.clear();
    for (const cJSON *tag = tags->child; tag; tag = tag->next) {
        if (!cJSON_IsArray(tag)) return false;
        std::vector<std::string> &elements = out.emplace_back();
        for (const cJSON *element = tag->child; element; element = element->next) {
            if (!cJSON_IsString(element)) return false;
            elements.emplace_back(element->valuestring);
        }
    }
    return true;
}

RecordResult invalid(std::string reason) { return {RecordStatus::Invalid, std::move(reason)}; }

} // namespace

bool read_signed_members(const cJSON *event, EventRecord &out) {
    const cJSON *pubkey = cJSON_GetObjectItem(event, "pubkey");
    const cJSON *content = cJSON_GetObjectItem(event, "content");
    std::optional<int64_t> created_at = exact_integer(cJSON_GetObjectItem(event, "created_at"));
    std::optional<int64_t> kind = exact_integer(cJSON_GetObjectItem(event, "kind"));
    if (!cJSON_IsString(pubkey) || !cJSON_IsString(content) || !created_at || !kind ||
        !read_tags(cJSON_GetObjectItem(event, "tags"), out.tags))
        return false;
    out.pubkey = pubkey->valuestring;
    out.content = content->valuestring;
    out.created_at = *created_at;
    out.kind = *kind;
    return true;
}

bool json_text_holds_nul(std::string_view text) {
    for (size_t at = text.find("\\u0000"); at != std::string_view::npos; at = text.find("\\u0000", at + 1)) {
        // Escaped itself when an odd number of backslashes stands before this one.
        size_t before = 0;
        while (before < at && text[at - 1 - before] == '\\') before++;
        if (before % 2 == 0) return true;
    }
    return false;
}

RecordResult make_event_record(const cJSON *event, EventRecord &out) {
    const cJSON *id = cJSON_GetObjectItem(event, "id");
    if (!cJSON_IsString(id)) return {RecordStatus::NoId, {}};
    if (!read_signed_members(event, out)) {
        if (beyond_exact_limit(cJSON_GetObjectItem(event, "created_at")))
            return invalid("invalid: created_at beyond 2^53");
        return {RecordStatus::Malformed, {}};
    }
    // NIP-01 spells these in lowercase only. Taking other spellings would let one event, or one
    // author, take several shapes: a second row for the same event, a pubkey that slips past the
    // policy, an address of its own.
    if (!is_lower_hex(id->valuestring, 64)) return invalid("invalid: id must be 64 lowercase hex characters");
    if (!is_lower_hex(out.pubkey, 64)) return invalid("invalid: pubkey must be 64 lowercase hex characters");
    const cJSON *sig = cJSON_GetObjectItem(event, "sig");
    if (!cJSON_IsString(sig) || !is_lower_hex(sig->valuestring, 128))
        return invalid("invalid: sig must be 128 lowercase hex characters");
    if (out.kind < 0 || out.kind > 65535) return invalid("invalid: kind");
    out.id = id->valuestring;
    out.sig = sig->valuestring;
    fill_event_facts(out);
    return {RecordStatus::Ok, {}};
}
