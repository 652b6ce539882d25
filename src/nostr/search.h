// NIP-50 search: the words of an event that a `search` filter is matched against, and the terms
// of a query. The store's index and the live match both take an event's words from here, so a
// stored event and a new one are matched alike whatever store keeps them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/event.h"

// The kinds whose events are searchable (sorted, unique); empty: search is off.
struct SearchSettings {
    std::vector<int64_t> kinds = {0, 1, 30023};
    bool operator==(const SearchSettings &) const = default;
};
extern SearchSettings g_search; // written by main (or the tool) before the store starts; read-only after

inline constexpr size_t kMaxWordBytes = 64;   // longer runs (keys, blobs) are no words
inline constexpr size_t kMaxSearchTerms = 32; // terms of one query past these are dropped

/** The words of text, in order, repeats kept: text in compatibility form, case-folded, with its
 *  marks (accents) removed, then cut into runs of letters and digits; each Han, Hiragana or
 *  Katakana character is a word of its own (those scripts do not separate words by spaces).
 *  Runs over kMaxWordBytes are dropped; text that is not UTF-8 has no words. Each word is
 *  lower-case ASCII letters and digits or bytes over 127, never a space or punctuation. Any
 *  thread. */
std::vector<std::string> search_words(std::string_view text);

/** The terms of a `search` value, sorted and unique: the words of its space-separated parts,
 *  leaving out `key:value` parts (extensions, none of which is supported); at most
 *  kMaxSearchTerms. Any thread. */
std::vector<std::string> search_terms(std::string_view query);

/** What of an event is searched, when its kind is one of kinds: for kind 0 the `name`,
 *  `display_name` and `about` of its JSON content; for 30023 its `title` tag and its content;
 *  for any other its content. nullopt for another kind. Any thread. */
std::optional<std::string> searchable_text(const EventRecord &event, const std::vector<int64_t> &kinds);

/** The event's words joined by single spaces, as the store indexes them; nullopt when its kind
 *  is not searchable. Any thread. */
std::optional<std::string> search_document(const EventRecord &event, const std::vector<int64_t> &kinds);

/** Whether every one of terms (sorted, unique, as search_terms gives them) is a word of the
 *  event's searchable text; false for a kind not searchable or for no terms. Any thread. */
bool search_matches(const std::vector<std::string> &terms, const EventRecord &event,
                    const std::vector<int64_t> &kinds);
