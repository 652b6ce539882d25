// Filter parsing and matching: the stored-event query and the live side must select the same
// events. The input is a filter object, or an array of them (either REQ form). Against a fixed
// set of events stored through the store, the answer of query_event_ids must be what the live
// matcher (filter_matches) selects, each filter cut to its `limit` newest, newest first;
// count_events must count what the live matcher selects, without limits; and the live index must
// call a subscription holding these filters for exactly the events they match.
//
// No event of the set has expired: expired events are hidden from queries on purpose and never
// reach the live side, which has no clock.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <cJSON.h>

#include "base/handles.h"
#include "fuzz_support.h"
#include "relay/budget.h"
#include "nostr/filter_parse.h"
#include "relay/subscriptions.h"
#include "store/sqlite/query.h"
#include "store/sqlite/rows.h"

namespace {

std::string id_of(char c) { return std::string(64, c); }

// Ties in created_at, both ends of the kind range, and tags a filter cannot name (a one-element
// tag, a multi-letter name) or that differ only in case.
const char *const kEvents[] = {
    R"({"id":"%0","pubkey":"%a","created_at":1000,"kind":1,"tags":[["e","%1"],["p","%b"],["t","nostr"]]})",
    R"({"id":"%1","pubkey":"%a","created_at":1000,"kind":1,"tags":[["t","Nostr"]]})",
    R"({"id":"%2","pubkey":"%b","created_at":2000,"kind":0,"tags":[]})",
    R"({"id":"%3","pubkey":"%b","created_at":1500,"kind":7,"tags":[["e","%0"],["e","%1"],["p","%a"]]})",
    R"({"id":"%4","pubkey":"%c","created_at":0,"kind":65535,"tags":[["d",""]]})",
    R"({"id":"%5","pubkey":"%c","created_at":9007199254740992,"kind":30023,"tags":[["d","x"],["t"]]})",
    R"({"id":"%6","pubkey":"%a","created_at":-5,"kind":3,"tags":[["p","%a","wss://relay","pet"]]})",
    R"({"id":"%7","pubkey":"%b","created_at":1000,"kind":1984,"tags":[["tt","nostr"],["T","nostr"],["t","it's"],["t",""]]})",
    R"({"id":"%8","pubkey":"%c","created_at":1700000000,"kind":1,"tags":[["t","x'); DROP TABLE event;--"],["e","not hex"]]})",
    R"({"id":"%9","pubkey":"%a","created_at":1700000000,"kind":70000,"tags":[["t","caf\u00e9"]]})",
    R"({"id":"%a","pubkey":"%c","created_at":1,"kind":1,"tags":[["t","nostr"],["t","nostr"],["a","30023:%c:x"]]})",
    R"({"id":"%b","pubkey":"%b","created_at":1500,"kind":1,"tags":[["expiration","4000000000"],["E","%0"]]})",
};

// %0..%9, %a..%f stand for ids made of that digit; %a %b %c in a pubkey or p tag are authors too,
// since an author is a 64-character hex text like an id.
std::string expand(const char *text) {
    std::string out;
    for (const char *p = text; *p; p++) {
        if (*p == '%' && p[1]) {
            out += id_of(*++p);
        } else {
            out.push_back(*p);
        }
    }
    return out;
}

std::vector<EventRecord> g_events;
sqlite3 *g_db = nullptr;             // the fuzzer's one thread's
StatementCache *g_cache = nullptr;
constexpr int64_t kNow = 1800000000; // before every expiration of the set

// A fixed event as a record: members as the JSON has them, no signature needed.
EventRecord record_of(const cJSON *event) {
    EventRecord r;
    r.id = cJSON_GetObjectItem(event, "id")->valuestring;
    r.pubkey = cJSON_GetObjectItem(event, "pubkey")->valuestring;
    r.created_at = static_cast<int64_t>(cJSON_GetObjectItem(event, "created_at")->valuedouble);
    r.kind = static_cast<int64_t>(cJSON_GetObjectItem(event, "kind")->valuedouble);
    const cJSON *tag = nullptr;
    cJSON_ArrayForEach(tag, cJSON_GetObjectItem(event, "tags")) {
        std::vector<std::string> &elements = r.tags.emplace_back();
        const cJSON *element = nullptr;
        cJSON_ArrayForEach(element, tag) elements.emplace_back(element->valuestring);
    }
    fill_event_facts(r);
    return r;
}

bool newer_first(const EventRecord *a, const EventRecord *b) {
    return a->created_at != b->created_at ? a->created_at > b->created_at : a->id < b->id;
}

// The live matcher's answer in the shape query_event_ids promises.
std::vector<std::string> expected_ids(std::span<const Filter> filters) {
    std::vector<const EventRecord *> selected;
    for (const Filter &filter : filters) {
        std::vector<const EventRecord *> matches;
        for (const EventRecord &event : g_events)
            if (filter_matches(filter, event)) matches.push_back(&event);
        std::sort(matches.begin(), matches.end(), newer_first);
        matches.resize(std::min(matches.size(), static_cast<size_t>(std::max(filter.limit, 0))));
        selected.insert(selected.end(), matches.begin(), matches.end());
    }
    std::sort(selected.begin(), selected.end(), newer_first);
    selected.erase(std::unique(selected.begin(), selected.end()), selected.end());
    std::vector<std::string> ids;
    for (const EventRecord *event : selected) ids.push_back(event->id);
    return ids;
}

std::string describe(std::span<const Filter> filters, const std::vector<std::string> &got,
                     const std::vector<std::string> &want) {
    std::string text;
    for (const Filter &filter : filters) text += event_query_sql(filter) + "\n";
    text += "stored:";
    for (const std::string &id : got) text += " " + id.substr(0, 4);
    text += "\nlive:  ";
    for (const std::string &id : want) text += " " + id.substr(0, 4);
    return text;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quiet_relay();
    g_db = fuzz::open_memory_db();
    g_cache = new StatementCache(g_db);
    for (const char *text : kEvents) {
        JsonPtr event(cJSON_Parse(expand(text).c_str()));
        fuzz::require(event != nullptr, "a fixed event parses", text);
        g_events.push_back(record_of(event.get()));
        fuzz::require(insert_event_rows(*g_cache, g_events.back()) == InsertResult::Inserted, "a fixed event is stored", text);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    JsonPtr input(cJSON_Parse(text.c_str()));
    if (!input) return 0;
    std::vector<const cJSON *> objects;
    if (cJSON_IsObject(input.get()))
        objects.push_back(input.get());
    else
        objects = collect_filter_objects(input.get(), 0);
    if (objects.empty() || objects.size() > kMaxFilters) return 0;
    std::vector<Filter> filters;
    for (const cJSON *object : objects) filters.push_back(parse_filter(object));

    std::optional<std::vector<std::string>> stored = query_event_ids(*g_cache, filters, kNow);
    fuzz::require(stored.has_value(), "the stored-event query runs");
    const std::vector<std::string> live = expected_ids(filters);
    fuzz::require(*stored == live, "stored and live select the same events", describe(filters, *stored, live));

    int64_t unlimited = 0;
    for (const EventRecord &event : g_events)
        unlimited += std::any_of(filters.begin(), filters.end(),
                                 [&](const Filter &filter) { return filter_matches(filter, event); });
    const int64_t counted = count_events(*g_cache, filters, kNow);
    fuzz::require(counted == unlimited, "COUNT counts what the live matcher selects",
                  count_query_sql(filters) + "\ncount " + std::to_string(counted) + ", live " +
                      std::to_string(unlimited));

    SubscriptionIndex index;
    static const int kConnection = 0;
    index.put(&kConnection, "fuzz", filters);
    for (const EventRecord &event : g_events) {
        size_t calls = 0;
        index.for_each_match(event, [&](const void *, const std::string &) { calls++; });
        const bool matches = std::any_of(filters.begin(), filters.end(),
                                         [&](const Filter &filter) { return filter_matches(filter, event); });
        fuzz::require(calls == (matches ? 1u : 0u), "the live index calls a matching subscription once", event.id);
    }
    return 0;
}
