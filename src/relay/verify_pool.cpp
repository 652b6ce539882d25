#include "relay/verify_pool.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/background_thread.h"
#include "nostr/event_check.h"
#include "nostr/search.h"

namespace {

// Started and stopped by the main thread while no service thread runs; a round belongs to the one
// service thread holding `round_owner`, and the workers read `checks` under `mutex`.
struct Pool {
    std::vector<std::thread> workers;
    std::mutex mutex;
    std::condition_variable work_ready, work_done;
    std::span<EventPrecheck> checks;
    std::atomic<size_t> next{0};
    size_t busy = 0;         // workers still inside the current round
    unsigned long round = 0; // bumped for every call, so a worker joins each round once
    bool stopping = false;
    std::mutex round_owner;
};
Pool g_pool;

void check_one(EventPrecheck &c) {
    // A check that cannot run (out of memory) fails its event rather than the worker.
    try {
        unsigned char digest[32];
        c.id_ok = record_id_matches(*c.event, digest);
        c.sig_ok = c.id_ok && record_signature_valid(*c.event, digest);
        if (c.sig_ok) {
            c.event->text = event_json(*c.event);
            c.event->words = search_document(*c.event, g_search.kinds).value_or(std::string());
            c.event->words_made = true;
        }
    } catch (...) {
        c.id_ok = c.sig_ok = false;
    }
}

void take_work(std::span<EventPrecheck> checks) {
    for (size_t i; (i = g_pool.next.fetch_add(1, std::memory_order_relaxed)) < checks.size();) check_one(checks[i]);
}

void worker() {
    unsigned long seen = 0;
    for (;;) {
        std::span<EventPrecheck> checks;
        {
            std::unique_lock lock(g_pool.mutex);
            g_pool.work_ready.wait(lock, [&] { return g_pool.stopping || g_pool.round != seen; });
            if (g_pool.stopping) return;
            seen = g_pool.round;
            checks = g_pool.checks;
        }
        take_work(checks);
        std::lock_guard lock(g_pool.mutex);
        if (--g_pool.busy == 0) g_pool.work_done.notify_one();
    }
}

} // namespace

void verify_pool_start(unsigned threads) {
    for (unsigned i = 0; i < threads; i++) {
        std::thread worker_thread;
        if (!start_background_thread(worker_thread, worker, "verifier")) break; // fewer workers still work
        g_pool.workers.push_back(std::move(worker_thread));
    }
}

void verify_pool_stop() {
    {
        std::lock_guard lock(g_pool.mutex);
        g_pool.stopping = true;
    }
    g_pool.work_ready.notify_all();
    for (std::thread &t : g_pool.workers) t.join();
    g_pool.workers.clear();
    g_pool.stopping = false;
}

void verify_pool_run(std::span<EventPrecheck> checks) {
    // A single event is not worth waking anyone for.
    // Nor is another service thread's round waited for: its checks keep the workers busy, and
    // this thread's own are as fast on itself.
    std::unique_lock owner(g_pool.round_owner, std::defer_lock);
    if (g_pool.workers.empty() || checks.size() < 2 || !owner.try_lock()) {
        for (EventPrecheck &c : checks) check_one(c);
        return;
    }
    {
        std::lock_guard lock(g_pool.mutex);
        g_pool.checks = checks;
        g_pool.next.store(0, std::memory_order_relaxed);
        g_pool.busy = g_pool.workers.size();
        g_pool.round++;
    }
    g_pool.work_ready.notify_all();
    take_work(checks);
    std::unique_lock lock(g_pool.mutex);
    g_pool.work_done.wait(lock, [] { return g_pool.busy == 0; });
    g_pool.checks = {};
}
