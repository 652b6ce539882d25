// The NIP-01 id serialization (serialize_event_for_id) of any JSON value. It must succeed exactly
// for events whose members have the types NIP-01 gives them, and its output must be one JSON
// array [0, pubkey, created_at, kind, tags, content] that parses back to the same values, with
// the seven characters NIP-01 names always escaped.
//
// NIP-01 has every other character written verbatim, so control bytes other than those seven
// stay raw, as do bytes that are not UTF-8: the output is then not strict RFC 8259 JSON, but the
// relay's parser (cJSON) and the id every client computes both take it as it is.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <cJSON.h>

#include "nostr/event_check.h"
#include "fuzz_support.h"
#include "base/handles.h"

namespace {

bool is_exact_integer(const cJSON *item) {
    return cJSON_IsNumber(item) && std::isfinite(item->valuedouble) &&
           item->valuedouble == std::trunc(item->valuedouble) && std::fabs(item->valuedouble) <= 9007199254740992.0;
}

bool is_tag_list(const cJSON *tags) {
    if (!cJSON_IsArray(tags)) return false;
    for (const cJSON *tag = tags->child; tag; tag = tag->next) {
        if (!cJSON_IsArray(tag)) return false;
        for (const cJSON *element = tag->child; element; element = element->next)
            if (!cJSON_IsString(element)) return false;
    }
    return true;
}

bool serializable(const cJSON *event) {
    return cJSON_IsString(cJSON_GetObjectItem(event, "pubkey")) && cJSON_IsString(cJSON_GetObjectItem(event, "content")) &&
           is_exact_integer(cJSON_GetObjectItem(event, "created_at")) &&
           is_exact_integer(cJSON_GetObjectItem(event, "kind")) && is_tag_list(cJSON_GetObjectItem(event, "tags"));
}

bool same_string(const cJSON *a, const cJSON *b) {
    return cJSON_IsString(a) && cJSON_IsString(b) && std::strcmp(a->valuestring, b->valuestring) == 0;
}

bool same_number(const cJSON *a, const cJSON *b) {
    return cJSON_IsNumber(a) && cJSON_IsNumber(b) && a->valuedouble == b->valuedouble;
}

bool same_tags(const cJSON *a, const cJSON *b) {
    if (cJSON_GetArraySize(a) != cJSON_GetArraySize(b) || !cJSON_IsArray(b)) return false;
    for (const cJSON *ta = a->child, *tb = b->child; ta; ta = ta->next, tb = tb->next) {
        if (!cJSON_IsArray(tb) || cJSON_GetArraySize(ta) != cJSON_GetArraySize(tb)) return false;
        for (const cJSON *ea = ta->child, *eb = tb->child; ea; ea = ea->next, eb = eb->next)
            if (!same_string(ea, eb)) return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    JsonPtr event(cJSON_Parse(text.c_str()));
    if (!event) return 0;
    std::string out;
    const bool ok = serialize_event_for_id(event.get(), out);
    fuzz::require(ok == serializable(event.get()), "serialization succeeds exactly for well-typed events", text);
    if (!ok) return 0;

    for (char c : {'\n', '\r', '\t', '\b', '\f'})
        fuzz::require(out.find(c) == std::string::npos, "the characters NIP-01 names are escaped", out);
    const char *end = nullptr;
    JsonPtr parsed(cJSON_ParseWithOpts(out.c_str(), &end, 1));
    fuzz::require(parsed != nullptr && end == out.c_str() + out.size(), "the serialization is one JSON value", out);
    const cJSON *p = parsed.get();
    const cJSON *zero = cJSON_GetArrayItem(p, 0);
    fuzz::require(cJSON_IsArray(p) && cJSON_GetArraySize(p) == 6 && cJSON_IsNumber(zero) && zero->valuedouble == 0,
                  "the serialization is [0, ...] with six elements", out);
    const cJSON *e = event.get();
    fuzz::require(same_string(cJSON_GetArrayItem(p, 1), cJSON_GetObjectItem(e, "pubkey")) &&
                      same_number(cJSON_GetArrayItem(p, 2), cJSON_GetObjectItem(e, "created_at")) &&
                      same_number(cJSON_GetArrayItem(p, 3), cJSON_GetObjectItem(e, "kind")) &&
                      same_tags(cJSON_GetObjectItem(e, "tags"), cJSON_GetArrayItem(p, 4)) &&
                      same_string(cJSON_GetArrayItem(p, 5), cJSON_GetObjectItem(e, "content")),
                  "the serialization parses back to the event's values", out);
    return 0;
}
