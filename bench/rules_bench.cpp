// The cost of the store's rules as an author's history grows: stores N kind-1 events, then N
// kind-30023 events of one author, each with its own `d`, through the writer's steps (refusal,
// rows, what the event replaces or deletes) in transactions of 1,000, each kind on a fresh
// temporary database file (so that the second does not pay for a file twice as large), and
// prints both times and their ratio. Addressable events should cost about what regular ones do,
// however many addresses their author already has.
//
// Usage: rules_bench [N]   (N defaults to 8000)
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "nostr/event.h"
#include "store/sqlite/rows.h"
#include "store/sqlite/rules.h"
#include "store/sqlite/statement_cache.h"

namespace {

constexpr int kTransaction = 1000;

std::string random_hex(std::mt19937_64 &rng, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text(length, '0');
    for (char &c : text) c = digits[rng() % 16];
    return text;
}

bool exec(sqlite3 *db, const char *sql) {
    char *error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK) return true;
    std::fprintf(stderr, "rules_bench: %s: %s\n", sql, error ? error : sqlite3_errmsg(db));
    sqlite3_free(error);
    return false;
}

std::vector<EventRecord> make_events(std::mt19937_64 &rng, const std::string &pubkey, int64_t kind, int count) {
    std::vector<EventRecord> events;
    events.reserve(count);
    for (int i = 0; i < count; i++) {
        EventRecord event;
        event.id = random_hex(rng, 64);
        event.pubkey = pubkey;
        event.sig = random_hex(rng, 128);
        event.created_at = 1700000000 + i;
        event.kind = kind;
        if (kind == 30023) event.tags.push_back({"d", "article-" + std::to_string(i)});
        event.tags.push_back({"t", "bench"});
        event.tags.push_back({"p", random_hex(rng, 64)});
        event.content = "event " + std::to_string(i);
        fill_event_facts(event);
        events.push_back(std::move(event));
    }
    return events;
}

// Stores events as the writer does; seconds taken, or a negative number when one is not stored.
double store_all(sqlite3 *db, StatementCache &cache, const std::vector<EventRecord> &events) {
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < events.size(); i++) {
        if (i % kTransaction == 0 && !exec(db, "BEGIN")) return -1;
        const EventRecord &event = events[i];
        const std::string refusal = refusal_before_store(cache, event);
        if (!refusal.empty()) {
            std::fprintf(stderr, "rules_bench: event %zu refused: %s\n", i, refusal.c_str());
            return -1;
        }
        if (insert_event_rows(cache, event) != InsertResult::Inserted || apply_after_store(cache, event) != 0) {
            std::fprintf(stderr, "rules_bench: event %zu not stored: %s\n", i, sqlite3_errmsg(db));
            return -1;
        }
        if ((i + 1) % kTransaction == 0 || i + 1 == events.size()) {
            if (!exec(db, "COMMIT")) return -1;
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char **argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 8000;
    if (count <= 0) {
        std::fprintf(stderr, "usage: rules_bench [N]\n");
        return 2;
    }
    log_set_enabled(false);

    std::string pattern = (std::filesystem::temp_directory_path() / "pellmire-rules-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        std::perror("rules_bench: mkdtemp");
        return 1;
    }
    const std::filesystem::path dir = pattern;

    std::ifstream in(PELLMIRE_SCHEMA_PATH);
    std::stringstream schema;
    schema << in.rdbuf();

    std::mt19937_64 rng(42);
    const std::string author = random_hex(rng, 64);
    double seconds[2] = {-1, -1};
    const int64_t kinds[2] = {1, 30023};
    for (int k = 0; k < 2; k++) {
        const std::string path = (dir / ("kind-" + std::to_string(kinds[k]) + ".db")).string();
        sqlite3 *db = nullptr;
        // As the store's writer runs: every commit durable, savepoint journals in memory, a
        // 64 MiB page cache.
        if (sqlite3_open(path.c_str(), &db) == SQLITE_OK && exec(db, schema.str().c_str()) &&
            exec(db, "PRAGMA synchronous=FULL") && exec(db, "PRAGMA temp_store=MEMORY") &&
            exec(db, "PRAGMA cache_size=-65536")) {
            StatementCache cache(db);
            seconds[k] = store_all(db, cache, make_events(rng, author, kinds[k], count));
        } else if (db) {
            std::fprintf(stderr, "rules_bench: cannot set up %s: %s\n", path.c_str(), sqlite3_errmsg(db));
        }
        sqlite3_close(db);
        if (seconds[k] < 0) break;
    }
    int status = 1;
    if (seconds[0] >= 0 && seconds[1] >= 0) {
        std::printf("kind 1:     %d events in %.3f s (%.0f/s)\n", count, seconds[0], count / seconds[0]);
        std::printf("kind 30023: %d events in %.3f s (%.0f/s), one author, each its own d\n", count, seconds[1],
                    count / seconds[1]);
        std::printf("ratio: %.2f\n", seconds[1] / seconds[0]);
        status = 0;
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return status;
}
