/*
 * Holds the retention rules and the eviction plan as immutable snapshots behind separate mutexes,
 * so a reader keeps a consistent one even after a replacement. For the plan, a writer asks
 * eviction_author for an author and the floor, then reports the bytes it removed through evicted,
 * which reorders the cursor's heap for the next call. The cursor is changed without a lock, so
 * threads must not share one.
 */
#include "store/retention.h"

#include <algorithm>
#include <mutex>

#include "base/log.h"

std::atomic<uint64_t> g_retention_events_removed{0};
std::atomic<uint64_t> g_retention_bytes_removed{0};

namespace {
std::mutex g_plan_mutex;
std::shared_ptr<const EvictionPlan> g_plan = std::make_shared<EvictionPlan>(); // under g_plan_mutex
uint64_t g_plan_generation = 0;                                                // under g_plan_mutex
std::mutex g_rules_mutex;
std::shared_ptr<const RetentionRules> g_rules = std::make_shared<RetentionRules>(); // under g_rules_mutex
} // namespace

std::shared_ptr<const RetentionRules> retention_rules() {
    std::lock_guard lock(g_rules_mutex);
    return g_rules;
}

void set_retention_rules(RetentionRules rules) {
    // Built before locking, so readers don't wait for the allocation.
    auto made = std::make_shared<const RetentionRules>(std::move(rules));
    std::lock_guard lock(g_rules_mutex);
    g_rules = std::move(made);
}

std::string retention_kinds_sql(const RetentionRule &rule) {
    if (rule.kinds.empty()) return "1";
    std::string out = "(";
    for (size_t i = 0; i < rule.kinds.size(); i++) {
        const KindRange &r = rule.kinds[i];
        if (i) out += " OR ";
        // Ranges 1 to 1 and 30 to 39 give "(kind = 1 OR kind BETWEEN 30 AND 39)"; the parentheses
        // keep the ORs together beside an AND.
        out += r.first == r.last ? "kind = " + std::to_string(r.first)
                                 : "kind BETWEEN " + std::to_string(r.first) + " AND " + std::to_string(r.last);
    }
    return out + ")";
}

bool retention_rules_overlap(const RetentionRule &a, const RetentionRule &b) {
    if (a.kinds.empty() || b.kinds.empty()) return true;
    // Inclusive ranges meet when each starts no later than the other ends: 1-5 and 5-9 share 5,
    // 1-4 and 5-9 share nothing.
    for (const KindRange &x : a.kinds)
        for (const KindRange &y : b.kinds)
            if (x.first <= y.last && y.first <= x.last) return true;
    return false;
}

void note_retention_removed(int64_t events, int64_t bytes) {
    if (events <= 0) return;
    g_retention_events_removed.fetch_add(static_cast<uint64_t>(events), std::memory_order_relaxed);
    g_retention_bytes_removed.fetch_add(static_cast<uint64_t>(bytes), std::memory_order_relaxed);
    log_info(("Retention: removed " + std::to_string(events) + " events (" + std::to_string(bytes) + " bytes)").c_str());
}

std::shared_ptr<const EvictionPlan> eviction_plan() {
    std::lock_guard lock(g_plan_mutex);
    return g_plan;
}

void set_eviction_plan(EvictionPlan plan) {
    std::lock_guard lock(g_plan_mutex);
    // Overwrites the caller's value. The first plan set gets 1, so a fresh cursor at 0 takes it
    // up.
    plan.generation = ++g_plan_generation;
    g_plan = std::make_shared<const EvictionPlan>(std::move(plan));
}

namespace {
bool fewer_bytes(const std::pair<std::string, int64_t> &a, const std::pair<std::string, int64_t> &b) { return a.second < b.second; }
} // namespace

std::string eviction_author(EvictionCursor &cursor, int64_t &floor) {
    const std::shared_ptr<const EvictionPlan> plan = eviction_plan();
    // A new plan discards what was left of the old one; the cursor works on copies because the
    // snapshot is const.
    if (plan->generation != cursor.generation) {
        cursor.generation = plan->generation;
        cursor.left = plan->bytes;
        cursor.authors = plan->authors;
        std::make_heap(cursor.authors.begin(), cursor.authors.end(), fewer_bytes);
    }
    floor = plan->floor;
    // The front holds the most bytes, so once it is at or below floor this loop empties the heap.
    while (cursor.left > 0 && !cursor.authors.empty() && cursor.authors.front().second <= floor) {
        std::pop_heap(cursor.authors.begin(), cursor.authors.end(), fewer_bytes);
        cursor.authors.pop_back();
    }
    if (cursor.left <= 0 || cursor.authors.empty()) return {};
    return cursor.authors.front().first;
}

void evicted(EvictionCursor &cursor, const std::string &author, int64_t bytes, bool exhausted, int64_t floor) {
    cursor.left -= bytes;
    if (cursor.authors.empty() || cursor.authors.front().first != author) return;
    // Moves the author to the back, where its bytes can change without breaking the heap. With
    // floor 100, 500 less 150 is pushed back as 350; 500 less 400 is dropped.
    std::pop_heap(cursor.authors.begin(), cursor.authors.end(), fewer_bytes);
    cursor.authors.back().second -= bytes;
    if (exhausted || cursor.authors.back().second <= floor)
        cursor.authors.pop_back();
    else
        std::push_heap(cursor.authors.begin(), cursor.authors.end(), fewer_bytes);
}
