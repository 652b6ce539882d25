// The web of trust and retention beside other writes, on the SQLite store in process:
//  1. the write check against a trusted set of 1,000,000 keys (half the checks trusted keys,
//     half strangers, who also cost the members' and administrators' lookups);
//  2. the trusted set computed at depth 2 from LISTS stored follow lists (a root following
//     LISTS keys, each following 10), on a thread of its own while one event at a time is written
//     and its verdict waited for: the computation's time and those verdicts' latencies;
//  3. a retention rule (the newest 100 kind-7 events of each author) over EVENTS stored events of
//     EVENTS/1000 authors, while one event at a time is written: how long the excess took to go
//     and the verdict latencies meanwhile (each step removes at most 500 events between batches).
//
// Usage: trust_bench [LISTS [EVENTS]]   (defaults 100000 and 1000000)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/log.h"
#include "ingest/schema_file.h"
#include "relay/connection.h"
#include "relay/settings.h"
#include "relay/trust.h"
#include "store/retention.h"
#include "store/sqlite/sqlite_store.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string numbered(char prefix, size_t n) {
    std::string text = std::to_string(n);
    return std::string(1, prefix) + std::string(63 - text.size(), '0') + text;
}

std::string random_hex(std::mt19937_64 &rng) {
    static const char *digits = "0123456789abcdef";
    std::string out(64, '0');
    for (char &c : out) c = digits[rng() & 15];
    return out;
}

EventPtr event_of(const std::string &id, const std::string &pubkey, int64_t kind, int64_t created_at,
                  std::vector<std::vector<std::string>> tags) {
    auto event = std::make_shared<EventRecord>();
    event->id = id;
    event->pubkey = pubkey;
    event->sig = std::string(128, 'c');
    event->created_at = created_at;
    event->kind = kind;
    event->tags = std::move(tags);
    event->content = kind == 7 ? "+" : "";
    fill_event_facts(*event);
    return event;
}

StoreCompletion wait_for(EventStore &store, uint64_t ticket, std::vector<StoreCompletion> &got) {
    for (;;) {
        for (auto it = got.begin(); it != got.end(); ++it)
            if (it->ticket == ticket) {
                StoreCompletion c = std::move(*it);
                got.erase(it);
                return c;
            }
        store.wait();
        for (StoreCompletion &c : store.take()) got.push_back(std::move(c));
    }
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string figures(std::vector<double> values) {
    if (values.empty()) return "no writes";
    std::sort(values.begin(), values.end());
    char text[128];
    std::snprintf(text, sizeof text, "%zu writes, median %.1f ms, p99 %.1f ms, max %.1f ms", values.size(),
                  values[values.size() / 2], values[values.size() * 99 / 100], values.back());
    return text;
}

// Submits events in parts of 1000, each part waited for.
void store_all(EventStore &store, std::vector<StoreCompletion> &got, size_t n, const std::function<EventPtr(size_t)> &make) {
    for (size_t done = 0; done < n;) {
        std::vector<EventPtr> part;
        for (; part.size() < 1000 && done < n; done++) part.push_back(make(done));
        const size_t count = part.size();
        const uint64_t first = store.submit(std::move(part));
        for (uint64_t t = first; t < first + count; t++) wait_for(store, t, got);
    }
}

// Writes one event at a time, each waited for, until done() says so; their verdict latencies.
std::vector<double> writes_until(EventStore &store, std::vector<StoreCompletion> &got, char prefix,
                                 const std::function<bool(size_t)> &done) {
    std::vector<double> latencies;
    const std::string other(64, 'e');
    for (size_t i = 0; !done(i); i++) {
        const auto sent = Clock::now();
        wait_for(store, store.submit({event_of(numbered(prefix, i), other, 1, 1700000000 + int64_t(i), {{"t", "meanwhile"}})}), got);
        latencies.push_back(ms(Clock::now() - sent));
    }
    return latencies;
}

std::unique_ptr<EventStore> fresh_store(const std::filesystem::path &dir, const char *name) {
    SqliteStoreOptions options;
    options.path = (dir / name).string();
    if (!create_database_from_schema(options.path, PELLMIRE_SCHEMA_PATH)) return nullptr;
    std::string error;
    std::unique_ptr<EventStore> store = open_sqlite_store(options, error);
    if (!store || !store->start({}, error)) return nullptr;
    return store;
}

} // namespace

int main(int argc, char **argv) {
    const size_t lists = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
    const size_t events = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000000;
    log_set_enabled(false);
    std::mt19937_64 rng(7);

    // 1. The write check.
    {
        constexpr size_t kKeys = 1000000, kChecks = 2000000;
        auto snapshot = std::make_shared<TrustSnapshot>();
        std::vector<std::string> trusted, strangers;
        for (size_t i = 0; i < kKeys; i++) {
            std::string hex = random_hex(rng);
            PubkeyBytes key;
            pubkey_bytes(hex, key);
            snapshot->trusted.insert(key);
            if (i % 1000 == 0) trusted.push_back(hex);
        }
        for (size_t i = 0; i < 1000; i++) strangers.push_back(random_hex(rng));
        publish_trust(snapshot);
        g_trust.roots = {trusted[0]};
        g_trust.writes = TrustWrites::Trusted;
        std::vector<EventRecord> checked(2000);
        for (size_t i = 0; i < checked.size(); i++) checked[i].pubkey = i % 2 ? trusted[i / 2] : strangers[i / 2];
        Connection conn;
        size_t refused = 0;
        const auto began = Clock::now();
        for (size_t i = 0; i < kChecks; i++) refused += !trust_refusal(conn, checked[i % checked.size()]).empty();
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - began).count() / kChecks;
        std::printf("write check against %zu trusted keys: %.0f ns a check (%zu of %zu refused)\n", snapshot->trusted.size(),
                    ns, refused, kChecks);
        publish_trust(std::make_shared<TrustSnapshot>());
    }

    const auto dir = std::filesystem::temp_directory_path() / ("pellmire-trust-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::vector<StoreCompletion> got;

    // 2. Depth 2 from the stored lists.
    {
        std::unique_ptr<EventStore> store = fresh_store(dir, "trust.db");
        if (!store) {
            std::fprintf(stderr, "trust_bench: cannot open a store\n");
            return 1;
        }
        const std::string root = numbered('a', 0);
        std::vector<std::vector<std::string>> root_tags;
        for (size_t i = 0; i < lists; i++) root_tags.push_back({"p", numbered('b', i)});
        store_all(*store, got, 1, [&](size_t) { return event_of(numbered('1', 0), root, 3, 1700000000, root_tags); });
        store_all(*store, got, lists, [&](size_t i) {
            std::vector<std::vector<std::string>> tags;
            for (size_t j = 0; j < 10; j++) tags.push_back({"p", numbered('c', (i * 10 + j) % (lists * 5))});
            return event_of(numbered('2', i), numbered('b', i), 3, 1700000000, std::move(tags));
        });
        TrustSettings settings;
        settings.roots = {root};
        settings.depth = 2;
        settings.max_trusted = 10000000;
        std::atomic<bool> finished{false};
        TrustSnapshot made;
        std::string error;
        double took = 0;
        std::thread computing([&] {
            const auto began = Clock::now();
            if (!compute_trust(settings, store_follow_lists(*store), made, error)) std::fprintf(stderr, "trust_bench: %s\n", error.c_str());
            took = ms(Clock::now() - began);
            finished = true;
        });
        const std::vector<double> latencies = writes_until(*store, got, '5', [&](size_t) { return finished.load(); });
        computing.join();
        std::printf("depth 2 from %zu stored follow lists: %zu keys in %.0f ms; verdicts meanwhile: %s\n", lists + 1,
                    made.trusted.size(), took, figures(latencies).c_str());
        store->stop();
    }

    // 3. Retention.
    {
        std::unique_ptr<EventStore> store = fresh_store(dir, "retention.db");
        if (!store) {
            std::fprintf(stderr, "trust_bench: cannot open a store\n");
            return 1;
        }
        const size_t authors = std::max<size_t>(1, events / 1000);
        store_all(*store, got, events, [&](size_t i) {
            return event_of(numbered('3', i), numbered('d', i % authors), 7, 1700000000 - int64_t(i / authors),
                            {{"e", numbered('8', i)}, {"p", numbered('9', i % 50)}});
        });
        // The sweep goes in pubkey order: the last author's excess goes last. (A count of every
        // reaction would run past the readers' time budget.)
        Filter reactions;
        reactions.kinds = {7};
        reactions.authors = {numbered('d', authors - 1)};
        const int64_t keep = static_cast<int64_t>(std::min<size_t>(events / authors, 100));
        const std::vector<double> before = writes_until(*store, got, '6', [](size_t i) { return i >= 300; });
        const auto began = Clock::now();
        set_retention_rules({RetentionRule{{KindRange{7, 7}}, 0, 100}});
        const std::vector<double> latencies = writes_until(*store, got, '7', [&](size_t i) {
            return i % 20 == 19 && wait_for(*store, store->count({reactions}), got).count <= keep;
        });
        const double took = ms(Clock::now() - began);
        std::printf("retention over %zu events (%zu authors, the newest 100 kind-7 kept): excess of %zu gone in %.0f ms; "
                    "verdicts meanwhile: %s\n",
                    events, authors, events - std::min<size_t>(events, authors * 100), took, figures(latencies).c_str());
        std::printf("the same writes before the rule: %s\n", figures(before).c_str());
        set_retention_rules({});
        store->stop();
    }
    std::filesystem::remove_all(dir);
    return 0;
}
