// Seeded events and filters shared by the query and subscription tests, so that the stored-event
// query and the live index are both checked against the same brute-force answer.
#pragma once
#include <cJSON.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "nostr/filter_parse.h"
#include "nostr/event.h"
#include "nostr/search.h"

namespace gen {

struct JsonDeleter {
    void operator()(cJSON *p) const noexcept { cJSON_Delete(p); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

inline std::string hex64(std::mt19937 &rng) {
    static const char digits[] = "0123456789abcdef";
    std::string text(64, '0');
    for (char &c : text) c = digits[rng() % 16];
    return text;
}

inline size_t pick(std::mt19937 &rng, size_t n) { return rng() % n; }
inline bool chance(std::mt19937 &rng, int percent) { return static_cast<int>(rng() % 100) < percent; }

constexpr int64_t kBaseTime = 1700000000;
constexpr int64_t kTimeSpread = 120; // few enough distinct times that ties are common
inline const std::vector<int64_t> kKinds = {0, 1, 3, 7, 1984, 30023};
// Quotes and SQL fragments show that values only ever reach SQLite as bound parameters.
inline const std::vector<std::string> kWords = {"nostr", "it's", "say \"hi\"", "x'); DROP TABLE event;--",
                                                ""};

// Words of contents and search queries: case, accents and scripts that fold together or not.
inline const std::vector<std::string> kTextWords = {"Orange", "orange", "ORANGE", "café", "Cafe", "naïve",
                                                    "nostr", "東京", "zap!", "Über", "uber", "x'\"y"};

inline std::string some_words(std::mt19937 &rng, size_t most) {
    std::string text;
    for (size_t n = pick(rng, most + 1); n > 0; --n) text += kTextWords[pick(rng, kTextWords.size())] + " ";
    return text;
}

struct Corpus {
    std::vector<std::string> pubkeys;
    std::vector<EventRecord> events;
    std::vector<std::string> e_values; // every `e` tag value used
};

// Events by a few authors over a few kinds with e, p, t tags, and tags no filter can name (a
// multi-letter name) or that differ only in case (`E`).
// Contents come from a stream of their own, so that the rest of a seed's corpus stays as it was.
inline Corpus make_corpus(uint32_t seed, size_t count) {
    std::mt19937 rng(seed);
    std::mt19937 text_rng(seed ^ 0x5eedu);
    Corpus corpus;
    for (int i = 0; i < 6; ++i) corpus.pubkeys.push_back(hex64(rng));
    for (size_t i = 0; i < count; ++i) {
        EventRecord event;
        event.id = hex64(rng);
        event.pubkey = corpus.pubkeys[pick(rng, corpus.pubkeys.size())];
        event.created_at = kBaseTime + static_cast<int64_t>(pick(rng, kTimeSpread));
        event.kind = kKinds[pick(rng, kKinds.size())];
        const size_t tags = pick(rng, 5);
        for (size_t t = 0; t < tags; ++t) {
            switch (pick(rng, 5)) {
            case 0: {
                // Mostly references to earlier events, so that several events share a value.
                std::string value = corpus.events.empty() || chance(rng, 20)
                                        ? hex64(rng)
                                        : corpus.events[pick(rng, std::min<size_t>(corpus.events.size(), 20))].id;
                corpus.e_values.push_back(value);
                event.tags.push_back({"e", value});
                break;
            }
            case 1: event.tags.push_back({"p", corpus.pubkeys[pick(rng, corpus.pubkeys.size())]}); break;
            case 2: event.tags.push_back({"t", kWords[pick(rng, kWords.size())]}); break;
            case 3: event.tags.push_back({"E", kWords[pick(rng, 2)]}); break;
            default: event.tags.push_back({"tt", kWords[pick(rng, 2)]}); break;
            }
        }
        if (event.kind == 0) {
            event.content = "{\"name\":\"" + some_words(text_rng, 2) + "\",\"about\":\"" + some_words(text_rng, 3) + "\"}";
        } else {
            event.content = some_words(text_rng, 5);
            if (event.kind == 30023 && chance(text_rng, 50)) event.tags.push_back({"title", some_words(text_rng, 2)});
        }
        fill_event_facts(event);
        corpus.events.push_back(std::move(event));
    }
    return corpus;
}

inline bool newer_first(const EventRecord *a, const EventRecord *b) {
    return a->created_at != b->created_at ? a->created_at > b->created_at : a->id < b->id;
}

// Newest `limit` matches of each filter, their union newest first.
inline std::vector<std::string> brute_query(const Corpus &corpus, const std::vector<Filter> &filters) {
    std::vector<const EventRecord *> sorted;
    for (const EventRecord &event : corpus.events) sorted.push_back(&event);
    std::sort(sorted.begin(), sorted.end(), newer_first);
    std::set<std::string> chosen;
    for (const Filter &filter : filters) {
        int taken = 0;
        for (const EventRecord *event : sorted) {
            if (taken == filter.limit) break;
            if (filter_matches(filter, *event)) {
                chosen.insert(event->id);
                ++taken;
            }
        }
    }
    std::vector<std::string> ids;
    for (const EventRecord *event : sorted) {
        if (chosen.count(event->id)) ids.push_back(event->id);
    }
    return ids;
}

inline int64_t brute_count(const Corpus &corpus, const std::vector<Filter> &filters) {
    return std::count_if(corpus.events.begin(), corpus.events.end(), [&](const EventRecord &event) {
        return std::any_of(filters.begin(), filters.end(),
                           [&](const Filter &filter) { return filter_matches(filter, event); });
    });
}

// Inserts the corpus as the store would hold it. Returns false when a statement fails.
inline bool insert_corpus(sqlite3 *db, const Corpus &corpus) {
    sqlite3_stmt *event_row = nullptr;
    sqlite3_stmt *tag_row = nullptr;
    sqlite3_stmt *search_row = nullptr;
    bool ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db, "INSERT INTO event_search (rowid, words) VALUES (?, ?)", -1, &search_row,
                                 nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db,
                                 "INSERT INTO event (id, pubkey, created_at, kind, content, sig, d, json) "
                                 "VALUES (?, ?, ?, ?, ?, '', ?, ?)",
                                 -1, &event_row, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db, "INSERT INTO tag VALUES (?, ?, ?, NULL)", -1, &tag_row,
                                 nullptr) == SQLITE_OK;
    for (size_t i = 0; ok && i < corpus.events.size(); ++i) {
        const EventRecord &event = corpus.events[i];
        sqlite3_bind_text(event_row, 1, event.id.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(event_row, 2, event.pubkey.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(event_row, 3, event.created_at);
        sqlite3_bind_int64(event_row, 4, event.kind);
        sqlite3_bind_text(event_row, 5, event.content.c_str(), -1, SQLITE_STATIC);
        if (event.kind_class == KindClass::Addressable)
            sqlite3_bind_text(event_row, 6, event.d_value.c_str(), -1, SQLITE_STATIC);
        else
            sqlite3_bind_null(event_row, 6);
        const std::string json = event_json(event); // the corpus events carry no signature
        sqlite3_bind_text(event_row, 7, json.c_str(), static_cast<int>(json.size()), SQLITE_STATIC);
        ok = sqlite3_step(event_row) == SQLITE_DONE && sqlite3_reset(event_row) == SQLITE_OK;
        const int64_t event_key = sqlite3_last_insert_rowid(db);
        if (const std::optional<std::string> words = search_document(event, g_search.kinds); ok && words) {
            sqlite3_bind_int64(search_row, 1, event_key);
            sqlite3_bind_text(search_row, 2, words->c_str(), -1, SQLITE_STATIC);
            ok = sqlite3_step(search_row) == SQLITE_DONE && sqlite3_reset(search_row) == SQLITE_OK;
        }
        for (size_t position = 0; position < event.tags.size(); ++position) {
            const std::vector<std::string> &tag = event.tags[position];
            sqlite3_bind_int64(tag_row, 1, (event_key << 20) + static_cast<int64_t>(position));
            sqlite3_bind_text(tag_row, 2, tag[0].c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(tag_row, 3, tag[1].c_str(), -1, SQLITE_STATIC);
            ok = ok && sqlite3_step(tag_row) == SQLITE_DONE && sqlite3_reset(tag_row) == SQLITE_OK;
        }
    }
    sqlite3_finalize(event_row);
    sqlite3_finalize(tag_row);
    sqlite3_finalize(search_row);
    return sqlite3_exec(db, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
}

inline void add_strings(cJSON *filter, const char *name, const std::vector<std::string> &values) {
    cJSON *array = cJSON_AddArrayToObject(filter, name);
    for (const std::string &value : values) cJSON_AddItemToArray(array, cJSON_CreateString(value.c_str()));
}

// A random filter over the corpus's values: each member present or not, values mostly ones the
// corpus holds, sometimes one it does not or one that is invalid (an upper-case id).
inline JsonPtr make_filter_json(std::mt19937 &rng, const Corpus &corpus, bool search = false) {
    JsonPtr filter(cJSON_CreateObject());
    const auto some = [&](auto source, size_t most) {
        std::vector<std::string> values;
        const size_t n = 1 + pick(rng, most);
        for (size_t i = 0; i < n; ++i) values.push_back(source());
        return values;
    };
    if (chance(rng, 10)) {
        add_strings(filter.get(), "ids", some([&] {
            std::string id = chance(rng, 15) ? hex64(rng) : corpus.events[pick(rng, corpus.events.size())].id;
            if (chance(rng, 10)) id[0] = 'A';
            return id;
        }, 4));
    }
    if (chance(rng, 35)) {
        add_strings(filter.get(), "authors", some([&] {
            return chance(rng, 10) ? hex64(rng) : corpus.pubkeys[pick(rng, corpus.pubkeys.size())];
        }, 3));
    }
    if (chance(rng, 40)) {
        cJSON *kinds = cJSON_AddArrayToObject(filter.get(), "kinds");
        const size_t n = 1 + pick(rng, 3);
        for (size_t i = 0; i < n; ++i) {
            const int64_t kind = chance(rng, 10) ? 42 : kKinds[pick(rng, kKinds.size())];
            cJSON_AddItemToArray(kinds, cJSON_CreateNumber(static_cast<double>(kind)));
        }
    }
    if (chance(rng, 15)) {
        add_strings(filter.get(), "#e", some([&] { return corpus.e_values[pick(rng, corpus.e_values.size())]; }, 3));
    }
    if (chance(rng, 15)) {
        add_strings(filter.get(), "#p", some([&] { return corpus.pubkeys[pick(rng, corpus.pubkeys.size())]; }, 2));
    }
    if (chance(rng, 20)) {
        add_strings(filter.get(), "#t", some([&] { return kWords[pick(rng, kWords.size())]; }, 2));
    }
    if (chance(rng, 5)) add_strings(filter.get(), "#E", {kWords[pick(rng, 2)]});
    const auto time = [&] { return static_cast<double>(kBaseTime + static_cast<int64_t>(pick(rng, kTimeSpread))); };
    if (chance(rng, 30)) cJSON_AddNumberToObject(filter.get(), "since", time());
    if (chance(rng, 30)) cJSON_AddNumberToObject(filter.get(), "until", time());
    if (search && chance(rng, 15)) {
        std::string query = some_words(rng, 2);
        if (chance(rng, 20)) query += "language:en";
        if (chance(rng, 10)) query += " absent";
        cJSON_AddStringToObject(filter.get(), "search", query.c_str());
    }
    if (chance(rng, 60)) {
        const double limit = chance(rng, 10) ? 0 : chance(rng, 10) ? 1000 : static_cast<double>(1 + pick(rng, 25));
        cJSON_AddNumberToObject(filter.get(), "limit", limit);
    }
    return filter;
}

// With search, some filters carry `search` words: for stores and matchers that search.
inline Filter make_filter(std::mt19937 &rng, const Corpus &corpus, bool search = false) {
    return parse_filter(make_filter_json(rng, corpus, search).get());
}

// Who reads, as a connection sets it for its requests: half the time none (every kind visible),
// else two of the corpus's kinds private, read by none to two of its authors.
inline std::shared_ptr<const ReadAccess> make_access(std::mt19937 &rng, const Corpus &corpus) {
    if (chance(rng, 50)) return nullptr;
    auto access = std::make_shared<ReadAccess>();
    access->private_kinds = {1, 7};
    for (size_t n = pick(rng, 3); n > 0; --n) access->readers.push_back(corpus.pubkeys[pick(rng, corpus.pubkeys.size())]);
    std::sort(access->readers.begin(), access->readers.end());
    access->readers.erase(std::unique(access->readers.begin(), access->readers.end()), access->readers.end());
    return access;
}

} // namespace gen
