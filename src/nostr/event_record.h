// The one place where a client's event JSON becomes an EventRecord (nostr/event.h): every member
// read and validated once, the facts found in one walk over the tags. Nothing after this looks
// at the JSON again.
#pragma once
#include <string>
#include <string_view>

#include <cJSON.h>

#include "nostr/event.h"

enum class RecordStatus {
    Ok,        // record is filled
    NoId,      // no string `id`: the event gets no reply
    Malformed, // a member the id covers is missing or mistyped: it cannot hash to its id
    Invalid,   // a field is not in NIP-01's form; reason is the "invalid: ..." OK text
};

struct RecordResult {
    RecordStatus status = RecordStatus::Malformed;
    std::string reason; // for Invalid
};

/** Reads the members the id covers (pubkey, created_at, kind, tags, content) into out, checking
 *  their JSON types only: the one place where created_at and kind become integers (whole numbers
 *  a double holds exactly) and tags become arrays. False (out unspecified) when one is missing or
 *  mistyped. Any thread. */
bool read_signed_members(const cJSON *event, EventRecord &out);

/** Whether JSON text holds an escaped U+0000 ("\\u0000") in a string: the parser ends the string
 *  there, so what it reads is not what was signed. Any thread. */
bool json_text_holds_nul(std::string_view text);

/** Builds out from the event object (members found without regard to ASCII case, first match
 *  counting). `id` and `pubkey` must be 64 and `sig` 128 lowercase hex characters, `kind` a whole
 *  number from 0 to 65535; `created_at` a whole number a double holds exactly (Invalid beyond
 *  2^53, Malformed when fractional); `tags` an array of arrays of strings; `content` a string. received_at is left as it is. On anything but Ok, out
 *  is unspecified. Any thread. */
RecordResult make_event_record(const cJSON *event, EventRecord &out);
