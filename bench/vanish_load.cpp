// A request to vanish of a large author beside other writes: stores N events of one author
// (three tags each) in a fresh temporary database through the SQLite store, submits the author's
// request to vanish, then writes one event of another author at a time, each waiting for its
// verdict, until the author's events are gone. Prints how long the deletion took and the
// verdict latencies of the writes made meanwhile (median, 99th percentile, most): the deletion
// goes in steps between batches, so the most should stay near one batch's time (20 ms) plus a
// sync, whatever N is.
//
// Usage: vanish_bench [N]   (N defaults to 100000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <sqlite3.h>

#include "base/log.h"
#include "ingest/schema_file.h"
#include "store/sqlite/sqlite_store.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string numbered(char prefix, size_t n) {
    std::string text = std::to_string(n);
    return std::string(1, prefix) + std::string(63 - text.size(), '0') + text;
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
    event->content = "bench event " + id.substr(40);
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

} // namespace

int main(int argc, char **argv) {
    const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
    log_set_enabled(false);
    const auto dir = std::filesystem::temp_directory_path() / ("pellmire-vanish-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    SqliteStoreOptions options;
    options.path = (dir / "relay.db").string();
    if (!create_database_from_schema(options.path, PELLMIRE_SCHEMA_PATH)) {
        std::fprintf(stderr, "vanish_bench: cannot create the database\n");
        return 1;
    }
    std::string error;
    std::unique_ptr<EventStore> store = open_sqlite_store(options, error);
    if (!store || !store->start({}, error)) {
        std::fprintf(stderr, "vanish_bench: %s\n", error.c_str());
        return 1;
    }
    std::vector<StoreCompletion> got;
    const std::string author(64, 'a'), other(64, 'b');
    const int64_t at = 1700000000;
    for (size_t done = 0; done < n;) {
        std::vector<EventPtr> part;
        for (; part.size() < 1000 && done < n; done++)
            part.push_back(event_of(numbered('1', done), author, 1, at - 1 - int64_t(done % 86400),
                                    {{"t", "bench"}, {"p", numbered('9', done % 50)}, {"e", numbered('8', done)}}));
        const size_t count = part.size();
        const uint64_t first = store->submit(std::move(part));
        for (uint64_t t = first; t < first + count; t++) wait_for(*store, t, got);
    }
    const auto started = Clock::now();
    if (!wait_for(*store, store->submit({event_of(numbered('4', 0), author, 62, at, {{"relay", "ALL_RELAYS"}})}), got)
             .verdict.accepted) {
        std::fprintf(stderr, "vanish_bench: the request was refused\n");
        return 1;
    }
    Filter by_author;
    by_author.authors = {author};
    std::vector<double> latencies;
    for (size_t i = 0;; i++) {
        const auto sent = Clock::now();
        wait_for(*store, store->submit({event_of(numbered('5', i), other, 1, at + int64_t(i), {{"t", "meanwhile"}})}), got);
        latencies.push_back(ms(Clock::now() - sent));
        if (i % 20 == 19 && wait_for(*store, store->count({by_author}), got).count <= 1) break;
    }
    const double took = ms(Clock::now() - started);
    // The same writes with nothing to delete, for comparison.
    std::vector<double> alone;
    for (size_t i = 0; i < latencies.size(); i++) {
        const auto sent = Clock::now();
        wait_for(*store, store->submit({event_of(numbered('6', i), other, 1, at + int64_t(i), {{"t", "alone"}})}), got);
        alone.push_back(ms(Clock::now() - sent));
    }
    store->stop();
    const auto figures = [](std::vector<double> &values) {
        std::sort(values.begin(), values.end());
        char text[96];
        std::snprintf(text, sizeof text, "median %.1f ms, p99 %.1f ms, max %.1f ms", values[values.size() / 2],
                      values[values.size() * 99 / 100], values.back());
        return std::string(text);
    };
    std::printf("vanished %zu events in %.0f ms; %zu writes meanwhile, verdict latency %s\n", n, took, latencies.size(),
                figures(latencies).c_str());
    std::printf("the same writes afterwards, nothing to delete: %s\n", figures(alone).c_str());
    std::filesystem::remove_all(dir);
    return 0;
}
