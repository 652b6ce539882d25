// The store's writer alone: stores N events shaped as the ingest load's (random ids, 64 authors,
// kind 1 with a `t`, a `p` and an `e` tag and a sentence of words) through the SQLite store on a
// fresh temporary file, synced as the relay syncs, in batches of exactly B events, and prints the
// process's CPU time per event. Without the relay's parsing and signature checks in the way the figure moves far less
// between runs on a shared machine than the relay's, and under callgrind the writer thread's
// instruction count per event is the same from run to run.
//
// Usage: store_write_bench [N [B]]   (N defaults to 100000, B to 500)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include <sqlite3.h>

#include "base/log.h"
#include "ingest/schema_file.h"
#include "nostr/search.h"
#include "store/sqlite/sqlite_store.h"

namespace {

std::string random_hex(std::mt19937_64 &rng, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text(length, '0');
    for (char &c : text) c = digits[rng() % 16];
    return text;
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

} // namespace

int main(int argc, char **argv) {
    const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
    const size_t batch = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 500;
    if (n == 0 || batch == 0) {
        std::fprintf(stderr, "usage: store_write_bench [N [B]]\n");
        return 2;
    }
    log_set_enabled(false);
    // As in the relay, where the store is SQLite's first user and turns this off as it opens; here
    // the schema is made before.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    const auto dir = std::filesystem::temp_directory_path() / ("pellmire-store-write-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    SqliteStoreOptions options;
    options.path = (dir / "relay.db").string();
    options.batch_events = batch;
    options.batch_time = std::chrono::hours(1); // batches cut by size alone, whatever the speed
    if (!create_database_from_schema(options.path, PELLMIRE_SCHEMA_PATH)) {
        std::fprintf(stderr, "store_write_bench: cannot create the database\n");
        return 1;
    }

    std::mt19937_64 rng(7);
    std::vector<std::string> authors;
    for (int i = 0; i < 64; i++) authors.push_back(random_hex(rng, 64));
    std::string previous(64, 'a');
    std::vector<EventPtr> events;
    events.reserve(n);
    for (size_t i = 0; i < n; i++) {
        auto event = std::make_shared<EventRecord>();
        event->id = random_hex(rng, 64);
        event->pubkey = authors[i % authors.size()];
        event->sig = random_hex(rng, 128);
        event->created_at = 1700000000 + static_cast<int64_t>(i / 10);
        event->kind = 1;
        event->tags = {{"t", "pellmire-bench"}, {"p", authors[(i + 1) % authors.size()]}, {"e", previous}};
        event->content = "Ingest benchmark note " + std::to_string(i) +
                         ": a short text of the length a person types into a client before sending it.";
        fill_event_facts(*event);
        previous = event->id;
        // As the relay's signature checks make them, before the store sees the event.
        event->text = event_json(*event);
        event->words = search_document(*event, g_search.kinds).value_or(std::string());
        event->words_made = true;
        events.push_back(std::move(event));
    }

    std::string error;
    std::unique_ptr<EventStore> store = open_sqlite_store(options, error);
    if (!store || !store->start({}, error)) {
        std::fprintf(stderr, "store_write_bench: %s\n", error.c_str());
        return 1;
    }
    const double cpu_before = cpu_seconds();
    const auto started = std::chrono::steady_clock::now();
    store->submit(std::move(events));
    size_t answered = 0, stored = 0, batches = 0;
    while (answered < n) {
        store->wait();
        for (StoreCompletion &c : store->take()) {
            answered++;
            stored += c.verdict.stored_new ? 1 : 0;
            batches += c.batch_events > 0 ? 1 : 0;
        }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double cpu = cpu_seconds() - cpu_before;
    store->stop();
    store.reset();
    std::filesystem::remove_all(dir);
    if (stored != n) {
        std::fprintf(stderr, "store_write_bench: %zu of %zu events stored\n", stored, n);
        return 1;
    }
    std::printf("%zu events in %zu batches of %zu: %.2f s, %.0f events/s, process cpu %.1f us/event\n", n, batches,
                batch, wall, static_cast<double>(n) / wall, cpu * 1e6 / static_cast<double>(n));
    return 0;
}
