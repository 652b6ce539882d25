/*
 * Prints the store's totals and its events per kind to stdout, and returns 1 when the store cannot
 * be read or the output cannot be flushed, so a script does not take a cut-off report for a whole
 * one.
 */
#include <cstdio>
#include <string>

#include "admin.h"

int run_stats(EventStore &store) {
    StoreStats stats;
    std::string error;
    if (!store.stats(stats, error)) {
        admin_error(error);
        return 1;
    }
    std::printf("database: %s\n", stats.location.c_str());
    std::printf("size: %lld bytes (write-ahead log: %lld bytes)\n", static_cast<long long>(stats.size_bytes),
                static_cast<long long>(stats.log_bytes));
    std::printf("events: %lld\n", static_cast<long long>(stats.events));
    std::printf("authors: %lld\n", static_cast<long long>(stats.authors));
    for (const auto &[kind, events] : stats.kinds)
        std::printf("kind %lld: %lld\n", static_cast<long long>(kind), static_cast<long long>(events));
    return std::fflush(stdout) == 0 ? 0 : 1;
}
