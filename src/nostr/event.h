// The event record: one verified-shape event as every stage after parsing sees it. It is built
// once from the client's JSON (nostr/event_record.h) and travels to the store and back to live
// subscribers unchanged; no stage walks the JSON again. The type lives here, below the relay, so
// that the store takes records without knowing where they came from.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/kinds.h"

struct EventRecord {
    std::string id;     // 64 lowercase hex characters
    std::string pubkey; // 64 lowercase hex characters
    std::string sig;    // 128 lowercase hex characters
    int64_t created_at = 0;
    int64_t kind = 0;   // 0..65535
    std::vector<std::vector<std::string>> tags; // in event order; a verified event's tags hold strings only
    std::string content;

    // Facts the rules and the indexes need, found in one walk over the tags (event_facts_from_tags).
    KindClass kind_class = KindClass::Regular;
    std::string d_value;               // value of the first `d` tag that has one; "" when none
    std::optional<int64_t> expiration; // from the first `expiration` tag whose value is a whole number
    std::vector<std::string> e_targets, a_targets, p_targets; // values of `e`, `a` and `p` tags, in order
    int64_t received_at = 0; // unix seconds when the relay read it; 0 for events from the store

    // The event's compact JSON exactly as event_json writes it, when a store answered a query from
    // the text it kept (such a record may carry only id, created_at and this text), or when the
    // relay's signature check made it for a new event. Empty on every other record (event_json
    // then makes the text from the members).
    std::string text;
    // The event's search document (search_document under g_search.kinds) when the relay's
    // signature check made it, so that the store's writer need not: words_made says it was made,
    // words is "" for an event of no searchable kind or without words.
    bool words_made = false;
    std::string words;
};

using EventPtr = std::shared_ptr<const EventRecord>;

/** Fills the facts of record from its kind and tags (kind_class, d_value, expiration, targets).
 *  Any thread. */
void fill_event_facts(EventRecord &record);

/** Each byte's value as a lowercase hex digit, -1 for any other byte. A lookup rather than
 *  comparisons: on random hex the comparisons' branches mispredict about every other digit. */
extern const std::array<int8_t, 256> kLowerHexDigit;

/** True when text is exactly length lowercase hex digits, the form of ids, pubkeys and sigs. */
bool is_lower_hex(std::string_view text, size_t length);

/** "<kind>:<pubkey>:<d>", as `a` tags name a replaceable or addressable event. */
std::string event_address(int64_t kind, const std::string &pubkey, const std::string &d);

/** The record as compact NIP-01 JSON, members in the order id, pubkey, created_at, kind, tags,
 *  content, sig. Any thread. */
std::string event_json(const EventRecord &record);

/** The record's text when it carries one, else event_json into scratch; the result refers to one
 *  of the two. Any thread. */
const std::string &event_text(const EventRecord &record, std::string &scratch);

/** Appends text as a JSON string literal (quotes, backslash and control characters escaped;
 *  everything else as it is). */
void append_json_string(std::string &out, std::string_view text);

/** text as a JSON string literal, as append_json_string writes it: for the messages built by
 *  concatenation (OK, CLOSED, EOSE, COUNT, NEG-*). Any thread. */
std::string quoted(std::string_view text);

/** Appends value in decimal. */
void append_integer(std::string &out, int64_t value);

/** Appends tags as a JSON array of arrays of strings, each string written by append_string (the
 *  output's escaping, or the id serialization's). */
template <class AppendString>
void append_tags(std::string &out, const std::vector<std::vector<std::string>> &tags, AppendString append_string) {
    out.push_back('[');
    for (size_t t = 0; t < tags.size(); t++) {
        if (t) out.push_back(',');
        out.push_back('[');
        for (size_t e = 0; e < tags[t].size(); e++) {
            if (e) out.push_back(',');
            append_string(out, tags[t][e]);
        }
        out.push_back(']');
    }
    out.push_back(']');
}
