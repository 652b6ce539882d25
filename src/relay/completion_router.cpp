#include "relay/completion_router.h"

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
}

} // namespace

void router_start(EventStore &store, size_t threads, std::function<void(size_t)> wake) {
    std::lock_guard lock(g_router_lock);
    g_router.store = &store;
    g_router.wake = std::move(wake);
    g_router.inboxes.assign(threads, {});
    g_router.owners.clear();
}

void router_stop() {
    std::lock_guard lock(g_router_lock);
    g_router = Router{};
}

void router_enter(size_t index) { t_index = index; }

size_t router_thread_index() { return t_index; }

uint64_t router_issue(size_t count, const std::function<uint64_t()> &issue) {
    std::lock_guard lock(g_router_lock);
    const uint64_t first = issue();
    if (g_router.store)
        for (size_t i = 0; i < count; i++) g_router.owners[first + i] = t_index;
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
        std::lock_guard lock(g_router_lock);
        if (!g_router.store) return store.take();
        const size_t threads = g_router.inboxes.size();
        woken.assign(threads, false);
        for (StoreCompletion &c : g_router.store->take()) {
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
    }
    for (size_t t = 0; t < woken.size(); t++)
        if (woken[t] && t != t_index) g_router.wake(t);
    return mine;
}
