/*
 * A background thread asks the store how many bytes each author holds, publishes those over the
 * quota as an immutable snapshot, and hands retention an eviction plan when the total passes the
 * cap. Arriving events are checked against the latest snapshot, so a refusal costs a short lock
 * and a lookup, never a store read. Settings reach the thread through g_worker under its mutex,
 * while the snapshot has a mutex of its own, so a check never waits for a count. A count that
 * fails leaves both the snapshot and the plan as they were.
 */
#include "relay/quota.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/background_thread.h"
#include "base/log.h"
#include "relay/membership.h"
#include "relay/trust.h"
#include "store/retention.h"

namespace {

struct QuotaSnapshot {
    std::unordered_map<PubkeyBytes, int64_t, PubkeyBytesHash> over; // author -> bytes stored
    int64_t quota = 0; // the quota they were counted against
};

std::mutex g_snapshot_mutex;
// Starts as an empty snapshot, never null, so readers may dereference it before the first count is
// done.
std::shared_ptr<const QuotaSnapshot> g_snapshot = std::make_shared<QuotaSnapshot>(); // under g_snapshot_mutex

// The returned pointer keeps its snapshot alive even if publish replaces it meanwhile.
std::shared_ptr<const QuotaSnapshot> snapshot() {
    std::lock_guard lock(g_snapshot_mutex);
    return g_snapshot;
}

void publish(std::shared_ptr<const QuotaSnapshot> made) {
    std::lock_guard lock(g_snapshot_mutex);
    g_snapshot = std::move(made);
}

// The quota thread and what it is asked, under mutex.
struct Worker {
    std::mutex mutex;
    std::condition_variable wake;
    std::thread thread;
    QuotaSettings settings;
    bool requested = false;
    bool stopping = false;
    bool running = false;
};
Worker g_worker;

// What the cap asks to evict from authors (every author's bytes, most first): the authors over
// the quota down to it when their excess covers what is to be freed, else the largest levelled
// down; never the protected keys.
EvictionPlan plan_eviction(const QuotaSettings &settings, std::vector<std::pair<std::string, int64_t>> authors) {
    EvictionPlan plan;
    if (settings.max_stored_bytes <= 0) return plan;
    int64_t total = 0, over_quota = 0;
    for (const auto &[pubkey, bytes] : authors) {
        total += bytes;
        // A protected author's bytes count towards the total but not towards the excess, because
        // nothing of theirs can be evicted.
        if (settings.author_bytes > 0 && bytes > settings.author_bytes && !settings.protected_keys.contains(pubkey))
            over_quota += bytes - settings.author_bytes;
    }
    if (total <= settings.max_stored_bytes) return plan;
    plan.bytes = total - settings.max_stored_bytes;
    // With a cap of 1000, a quota of 300 and authors holding 700, 400 and 100, 200 bytes must go;
    // the excess is 400 + 100, so the floor is 300 and the first two are listed. With a quota of
    // 600 the excess is only 100, so the floor is 0 and all three are listed.
    plan.floor = settings.author_bytes > 0 && over_quota >= plan.bytes ? settings.author_bytes : 0;
    for (auto &entry : authors)
        if (!settings.protected_keys.contains(entry.first) && entry.second > plan.floor) plan.authors.push_back(std::move(entry));
    log_warning(("Store over its cap of " + std::to_string(settings.max_stored_bytes) + " bytes by " + std::to_string(plan.bytes) +
                 ": evicting the oldest events of the authors holding the most").c_str());
    return plan;
}

} // namespace

std::string quota_refusal(const Connection &, const EventRecord &event) {
    if (g_quota.author_bytes <= 0 || event.kind == 5 || event.kind == 62) return {};
    const std::shared_ptr<const QuotaSnapshot> s = snapshot();
    if (s->over.empty()) return {};
    PubkeyBytes key;
    if (!pubkey_bytes(event.pubkey, key)) return {};
    auto found = s->over.find(key);
    // Compared again with the quota in force, as the snapshot may have been counted under a lower
    // one: an author counted at 500 against 400 passes as soon as the quota is 600.
    if (found == s->over.end() || found->second <= g_quota.author_bytes) return {};
    if (is_admin(event.pubkey) || std::find(g_trust.roots.begin(), g_trust.roots.end(), event.pubkey) != g_trust.roots.end())
        return {};
    return "blocked: this author's stored events take " + std::to_string(found->second) + " bytes, over the relay's quota of " +
           std::to_string(g_quota.author_bytes) + "; delete some to publish more";
}

// Includes roots and administrators over the quota, though quota_refusal lets them through.
size_t authors_over_quota() { return snapshot()->over.size(); }

bool start_quota(EventStore &store, const QuotaSettings &settings) {
    {
        std::lock_guard lock(g_worker.mutex);
        g_worker.settings = settings;
        g_worker.requested = true;
        g_worker.stopping = false;
    }
    const bool started = start_background_thread(g_worker.thread, [&store] {
        std::unique_lock lock(g_worker.mutex);
        while (!g_worker.stopping) {
            // At least one second, or a setting of zero would make the loop count without pause.
            const auto every = std::chrono::seconds(std::max(1, g_worker.settings.refresh_seconds));
            if (!g_worker.requested) g_worker.wake.wait_for(lock, every, [] { return g_worker.requested || g_worker.stopping; });
            if (g_worker.stopping) break;
            // Cleared before the count, so a reload that arrives during it causes another count
            // straight after.
            g_worker.requested = false;
            const QuotaSettings settings = g_worker.settings;
            // Released while the store is read, so configure_quota does not wait for the count.
            lock.unlock();
            auto made = std::make_shared<QuotaSnapshot>();
            made->quota = settings.author_bytes;
            if (settings.author_bytes > 0 || settings.max_stored_bytes > 0) {
                // The cap needs every author's bytes; the quota alone those over it.
                std::vector<std::pair<std::string, int64_t>> authors;
                std::string error;
                if (store.authors_over(settings.max_stored_bytes > 0 ? 0 : settings.author_bytes, authors, error)) {
                    for (const auto &[pubkey, bytes] : authors) {
                        PubkeyBytes key;
                        // With a cap set the list also holds authors under the quota, so they are
                        // filtered here.
                        if (settings.author_bytes > 0 && bytes > settings.author_bytes && pubkey_bytes(pubkey, key))
                            made->over.emplace(key, bytes);
                    }
                    publish(std::move(made));
                    set_eviction_plan(plan_eviction(settings, std::move(authors)));
                } else {
                    // The authors counted last stay refused: a store that cannot be read now says nothing new.
                    log_error(("Quota not counted: " + error).c_str());
                }
            } else {
                publish(std::move(made));
                // With both limits off, the empty snapshot and plan end earlier refusals and
                // evictions.
                set_eviction_plan({});
            }
            lock.lock();
        }
    }, "quota");
    std::lock_guard lock(g_worker.mutex);
    g_worker.running = started;
    return started;
}

void stop_quota() {
    {
        std::lock_guard lock(g_worker.mutex);
        if (!g_worker.running) return;
        g_worker.stopping = true;
        g_worker.running = false;
    }
    g_worker.wake.notify_all();
    // Joined without the mutex, which the thread needs to leave its wait; a count under way is
    // finished first.
    g_worker.thread.join();
}

void configure_quota(const QuotaSettings &settings) {
    {
        std::lock_guard lock(g_worker.mutex);
        g_worker.settings = settings;
        g_worker.requested = true;
    }
    g_worker.wake.notify_all();
}
