/*
 * Turns events and queries into words by one set of rules and matches the two. searchable_text
 * picks the text by kind, and search_words cuts it up; search_document joins the words for the
 * index, while search_matches compares them directly with the output of search_terms. ASCII text
 * takes shorter paths that must give the same words as the Unicode one, or an event would be found
 * by one route and missed by the other. A change to the cutting rules therefore belongs in all
 * three loops.
 */
#include "nostr/search.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <cJSON.h>
#include <utf8proc.h>

#include "base/handles.h"

SearchSettings g_search;

namespace {

bool is_word_character(utf8proc_int32_t code) {
    switch (utf8proc_category(code)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
        return true;
    default:
        return false;
    }
}

// These characters are letters by category too, so search_words has to ask this before
// is_word_character; otherwise a whole sentence would run together as one word.
bool stands_alone(utf8proc_int32_t code) {
    return (code >= 0x3040 && code <= 0x30ff) ||   // Hiragana, Katakana
           (code >= 0x3400 && code <= 0x4dbf) ||   // CJK extension A
           (code >= 0x4e00 && code <= 0x9fff) ||   // CJK unified ideographs
           (code >= 0xf900 && code <= 0xfaff) ||   // compatibility ideographs
           (code >= 0x20000 && code <= 0x3134f);   // extensions B to G
}

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// An extension: two words separated by a colon, neither empty.
bool is_extension(std::string_view part) {
    // "lang:en" is an extension; ":en", "lang:" and "a:b:c" are not, and are searched as ordinary
    // words.
    const size_t colon = part.find(':');
    return colon != std::string_view::npos && colon > 0 && colon + 1 < part.size() &&
           part.find(':', colon + 1) == std::string_view::npos;
}

// The binary search needs kinds in ascending order; an unsorted list could miss a kind it holds.
bool is_searchable(const std::vector<int64_t> &kinds, int64_t kind) {
    return std::binary_search(kinds.begin(), kinds.end(), kind);
}

} // namespace

namespace {

// What the mapping below gives for text of ASCII alone, without it (most events' text, and the
// mapping cost several times the rest of the writer's work on an event): folding only lowers
// A-Z, and letters and digits are the only ASCII word characters.
std::vector<std::string> ascii_search_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    // Ends the current run. One that is too long is dropped whole rather than shortened, and the
    // buffer is emptied in either case.
    auto finish = [&] {
        if (!word.empty() && word.size() <= kMaxWordBytes) words.push_back(word);
        word.clear();
    };
    for (const char c : text) {
        if (c >= 'A' && c <= 'Z') {
            word += static_cast<char>(c - 'A' + 'a');
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            word += c;
        } else {
            finish();
        }
    }
    finish();
    return words;
}

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ascii_search_words joined by single spaces, without a string per word: the store's writer makes
// one for every searchable event it stores.
std::string ascii_search_document(std::string_view text) {
    std::string document;
    // The result never outgrows the text: a letter or digit gives one byte, and a space is added
    // only where at least one separator was skipped.
    document.reserve(text.size());
    constexpr size_t kNone = std::string::npos;
    size_t start = kNone; // where the word being read began in document
    auto finish = [&] {
        // A run too long to be a word goes again, with the space before it.
        if (start != kNone && document.size() - start > kMaxWordBytes) document.resize(start == 0 ? 0 : start - 1);
        start = kNone;
    };
    for (const char c : text) {
        const bool upper = c >= 'A' && c <= 'Z';
        if (!upper && !(c >= 'a' && c <= 'z') && !(c >= '0' && c <= '9')) {
            finish();
            continue;
        }
        // The space is written when the next word begins, not when one ends, so separators at the
        // end of the text leave none behind. "Hi, Bob!" becomes "hi bob", with start at 0 and then
        // at 3.
        if (start == kNone) {
            if (!document.empty()) document += ' ';
            start = document.size();
        }
        document += upper ? static_cast<char>(c - 'A' + 'a') : c;
    }
    finish();
    return document;
}

} // namespace

std::vector<std::string> search_words(std::string_view text) {
    std::vector<std::string> words;
    if (text.empty()) return words;
    if (is_ascii(text)) return ascii_search_words(text);
    utf8proc_uint8_t *mapped = nullptr;
    // Compatibility form, case folding and mark removal happen in this one call, so "É" comes out
    // as "e". The buffer it allocates belongs to the caller.
    const utf8proc_ssize_t length =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t *>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                     &mapped, static_cast<utf8proc_option_t>(UTF8PROC_COMPAT | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD |
                                                              UTF8PROC_STRIPMARK | UTF8PROC_IGNORE));
    // Takes ownership before the error check, so that every return frees the buffer; free accepts
    // null.
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(mapped, &std::free);
    if (length < 0) return words;
    std::string word;
    auto finish = [&] {
        if (!word.empty() && word.size() <= kMaxWordBytes) words.push_back(word);
        word.clear();
    };
    for (utf8proc_ssize_t at = 0; at < length;) {
        utf8proc_int32_t code = 0;
        const utf8proc_ssize_t step = utf8proc_iterate(mapped + at, length - at, &code);
        if (step <= 0) break; // the mapping gives valid UTF-8
        const char *bytes = reinterpret_cast<const char *>(mapped + at);
        at += step;
        if (stands_alone(code)) {
            // Closes a run in progress before the character becomes its own word: "ab漢字" gives
            // "ab", "漢" and "字".
            finish();
            word.assign(bytes, static_cast<size_t>(step));
            finish();
        } else if (is_word_character(code)) {
            word.append(bytes, static_cast<size_t>(step));
        } else {
            finish();
        }
    }
    finish();
    return words;
}

std::vector<std::string> search_terms(std::string_view query) {
    std::vector<std::string> terms;
    size_t at = 0;
    while (at < query.size()) {
        while (at < query.size() && is_space(static_cast<unsigned char>(query[at]))) at++;
        size_t end = at;
        while (end < query.size() && !is_space(static_cast<unsigned char>(query[end]))) end++;
        const std::string_view part = query.substr(at, end - at);
        at = end;
        // Spaces at the end of the query leave an empty part. Extensions are recognised on the raw
        // part, because search_words treats the colon as a separator and would turn "lang:en" into
        // two terms.
        if (part.empty() || is_extension(part)) continue;
        // One part can give several terms: "foo-bar" gives "foo" and "bar", both of which must
        // then match.
        for (std::string &word : search_words(part)) terms.push_back(std::move(word));
    }
    // unique removes only neighbouring repeats, so the sort comes first. The limit is applied
    // last, so repeats do not use it up, and the terms kept are the first in byte order, not the
    // first typed.
    std::sort(terms.begin(), terms.end());
    terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
    if (terms.size() > kMaxSearchTerms) terms.resize(kMaxSearchTerms);
    return terms;
}

std::optional<std::string> searchable_text(const EventRecord &event, const std::vector<int64_t> &kinds) {
    if (!is_searchable(kinds, event.kind)) return std::nullopt;
    if (event.kind == 0) {
        std::string text;
        JsonPtr profile(cJSON_ParseWithLength(event.content.data(), event.content.size()));
        // Content that is not a JSON object gives empty text, not nullopt: the kind is searchable,
        // but the event has no words.
        if (!cJSON_IsObject(profile.get())) return text;
        for (const char *field : {"name", "display_name", "about"}) {
            const cJSON *value = cJSON_GetObjectItemCaseSensitive(profile.get(), field);
            if (!cJSON_IsString(value)) continue;
            // Keeps the last word of one field from joining the first of the next: "Ann" and "Lee"
            // must not become "annlee".
            if (!text.empty()) text += '\n';
            text += value->valuestring;
        }
        return text;
    }
    if (event.kind == 30023) {
        std::string text;
        for (const std::vector<std::string> &tag : event.tags)
            if (tag.size() >= 2 && tag[0] == "title") {
                // The first title tag that has a value counts, even an empty one; later ones are
                // ignored.
                text = tag[1];
                break;
            }
        if (!text.empty()) text += '\n';
        return text + event.content;
    }
    return event.content;
}

std::optional<std::string> search_document(const EventRecord &event, const std::vector<int64_t> &kinds) {
    std::optional<std::string> text = searchable_text(event, kinds);
    if (!text) return std::nullopt;
    if (is_ascii(*text)) return ascii_search_document(*text);
    std::string document;
    for (const std::string &word : search_words(*text)) {
        if (!document.empty()) document += ' ';
        document += word;
    }
    return document;
}

bool search_matches(const std::vector<std::string> &terms, const EventRecord &event,
                    const std::vector<int64_t> &kinds) {
    // std::includes holds for an empty set of terms, so without this line a query of extensions
    // alone would match every searchable event.
    if (terms.empty()) return false;
    std::optional<std::string> text = searchable_text(event, kinds);
    if (!text) return false;
    std::vector<std::string> words = search_words(*text);
    // std::includes walks both lists once and needs both sorted. Repeated words do no harm, as
    // each term occurs once: "a", "b" is found in "a", "a", "b".
    std::sort(words.begin(), words.end());
    return std::includes(words.begin(), words.end(), terms.begin(), terms.end());
}
