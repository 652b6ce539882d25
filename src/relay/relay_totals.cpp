#include "relay/relay_totals.h"

#include <atomic>

#include "relay/completion_router.h"

namespace {
// Each slot written by its service thread only, read by every one.
std::atomic<size_t> g_parts[2][kMaxServiceThreads] = {};
} // namespace

void publish_total(Total total, size_t value) {
    g_parts[static_cast<int>(total)][router_thread_index()].store(value, std::memory_order_relaxed);
}

size_t total_elsewhere(Total total) {
    size_t sum = 0;
    const size_t own = router_thread_index();
    for (size_t t = 0; t < kMaxServiceThreads; t++)
        if (t != own) sum += g_parts[static_cast<int>(total)][t].load(std::memory_order_relaxed);
    return sum;
}
