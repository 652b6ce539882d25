#include "relay/completion_router.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace {

struct Router {
    EventStore *store = nullptr; // null: no routing
    std::function<void(size_t)> wake;
    std::vector<std::vector<StoreCompletion>> inboxes; // by thread
    std::unordered_map<uint64_t, size_t> owners;       // ticket -> thread, until its completion is taken
};
// Written by the main thread while no service thread runs, and otherwise under g_router_lock.
Router g_router;
std::mutex g_router_lock;

// Set once by each service thread for itself; 0 for every other thread.
thread_local size_t t_index = 0;

// Whether the store woke since its completions were last taken, and which thread handed it work
// last; whether each thread's inbox holds something (set under g_router_lock, read without).
std::atomic<bool> g_store_woke{false};
std::atomic<size_t> g_last_issuer{0};
std::atomic<bool> g_mail[kMaxServiceThreads];
std::atomic<bool> g_routing{false}; // between router_start and router_stop

// A new event for the subscriptions of a thread that did not submit it: the record is shared.
StoreCompletion live_copy(const StoreCompletion &c) {
    StoreCompletion live;
    live.kind = StoreCompletion::Kind::Verdict;
    live.from_elsewhere = true;
    live.event = c.event;
    return live;
}

bool delivered_live(const StoreCompletion &c) {
    return c.kind == StoreCompletion::Kind::Verdict && c.event && (c.from_elsewhere || (c.verdict.accepted && c.verdict.stored_new));
}

// Under g_router_lock; `woken` collects the threads whose inbox was empty before.
void file(size_t thread, StoreCompletion c, std::vector<bool> &woken) {
    std::vector<StoreCompletion> &inbox = g_router.inboxes[thread];
    if (inbox.empty()) woken[thread] = true;
    inbox.push_back(std::move(c));
    g_mail[thread].store(true, std::memory_order_release);
}

} // namespace

void router_start(EventStore &store, size_t threads, std::function<void(size_t)> wake) {
    std::lock_guard lock(g_router_lock);
    g_router.store = &store;
    g_router.wake = std::move(wake);
    g_router.inboxes.assign(threads, {});
    g_router.owners.clear();
    // What the store finished before routing began is taken at the first pass.
    g_store_woke = true;
    g_routing = true;
}

size_t router_store_woken() {
    g_store_woke.store(true, std::memory_order_release);
    return g_last_issuer.load(std::memory_order_relaxed);
}

void router_stop() {
    std::lock_guard lock(g_router_lock);
    g_routing = false;
    g_router = Router{};
    for (auto &mail : g_mail) mail = false;
}

void router_enter(size_t index) { t_index = index; }

size_t router_thread_index() { return t_index; }

uint64_t router_issue(size_t count, const std::function<uint64_t()> &issue) {
    std::lock_guard lock(g_router_lock);
    const uint64_t first = issue();
    if (g_router.store) {
        for (size_t i = 0; i < count; i++) g_router.owners[first + i] = t_index;
        g_last_issuer.store(t_index, std::memory_order_relaxed);
    }
    return first;
}

void router_share_live(EventPtr event) {
    std::vector<bool> woken;
    {
        std::lock_guard lock(g_router_lock);
        if (!g_router.store) return;
        woken.assign(g_router.inboxes.size(), false);
        StoreCompletion live;
        live.event = std::move(event);
        for (size_t t = 0; t < g_router.inboxes.size(); t++)
            if (t != t_index) file(t, live_copy(live), woken);
    }
    for (size_t t = 0; t < woken.size(); t++)
        if (woken[t]) g_router.wake(t);
}

std::vector<StoreCompletion> router_take(EventStore &store) {
    std::vector<StoreCompletion> mine;
    std::vector<bool> woken;
    {
        // Cleared before the take: a wake that comes after it is seen at the next call.
        const bool store_woke = g_store_woke.exchange(false, std::memory_order_acq_rel);
        if (!g_routing.load(std::memory_order_acquire)) return store.take();
        if (!store_woke && !g_mail[t_index].load(std::memory_order_acquire)) return mine;
        std::lock_guard lock(g_router_lock);
        if (!g_router.store) return store.take();
        const size_t threads = g_router.inboxes.size();
        woken.assign(threads, false);
        for (StoreCompletion &c : store_woke ? g_router.store->take() : std::vector<StoreCompletion>()) {
            const bool live = delivered_live(c);
            size_t owner = threads; // none: a live event from elsewhere, or a ticket nobody filed
            if (!c.from_elsewhere) {
                if (auto found = g_router.owners.find(c.ticket); found != g_router.owners.end()) {
                    owner = found->second;
                    g_router.owners.erase(found);
                }
            }
            if (live)
                for (size_t t = 0; t < threads; t++)
                    if (t != owner) file(t, live_copy(c), woken);
            if (owner < threads) file(owner, std::move(c), woken);
        }
        mine.swap(g_router.inboxes[t_index]);
        g_mail[t_index].store(false, std::memory_order_relaxed);
    }
    for (size_t t = 0; t < woken.size(); t++)
        if (woken[t] && t != t_index) g_router.wake(t);
    return mine;
}
