// Retention: rules by kind ranges that say how long events are kept and how many of each
// author's, enforced by each store's writer between batches in bounded steps (as the purge of
// expired events is). The rules in force are one immutable snapshot: a reload replaces it on a
// service thread while the writer reads it.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct KindRange {
    int64_t first = 0, last = 0; // inclusive
    bool operator==(const KindRange &) const = default;
};

struct RetentionRule {
    std::vector<KindRange> kinds; // empty: every kind
    int64_t time = 0;             // seconds an event is kept after its created_at; 0: no bound
    int64_t count = 0;            // newest events of each author kept; 0: no bound
    bool operator==(const RetentionRule &) const = default;
};
using RetentionRules = std::vector<RetentionRule>;

/** The rules in force (never null). Any thread. */
std::shared_ptr<const RetentionRules> retention_rules();
/** Puts rules in force for every store's writer. Any thread (main, the reload). */
void set_retention_rules(RetentionRules rules);

/** The SQL condition on a column named kind that rule's kinds make ("1" for every kind).
 *  Only integers go in: the configuration checked them. */
std::string retention_kinds_sql(const RetentionRule &rule);

/** Whether two rules name a kind in common (rules with no kinds name every kind). */
bool retention_rules_overlap(const RetentionRule &a, const RetentionRule &b);

// What the writers removed under the rules since the start, for /metrics. Any thread.
extern std::atomic<uint64_t> g_retention_events_removed;
extern std::atomic<uint64_t> g_retention_bytes_removed;


// Authors whose events a count step reads at a time, and events one step removes at most.
inline constexpr int kRetentionAuthorsPerStep = 100;
inline constexpr int kRetentionEventsPerStep = 200;
// A step's deletions stop once they took this long (the rest go in the next step).
inline constexpr std::chrono::milliseconds kRetentionStepTime{10};
// A sweep that found nothing more waits this long before the next: the age rules read one index
// range, the count rules a step's authors at a time.
inline constexpr int64_t kRetentionSweepSeconds = 1;


// What the store-wide cap asks the writer to evict: bytes of events, from the authors listed
// (most over their quota first, with the bytes each holds), each author's oldest first, until
// they are down to floor bytes each or the bytes are freed. Made by the quota's count
// (relay/quota.h); generation tells a writer that a new plan replaced the one it works on.
struct EvictionPlan {
    uint64_t generation = 0;
    int64_t bytes = 0; // to free; 0: nothing to evict
    int64_t floor = 0; // no author is taken below this (the per-author quota, else 0)
    std::vector<std::pair<std::string, int64_t>> authors;
};

/** The plan in force (never null). Any thread. */
std::shared_ptr<const EvictionPlan> eviction_plan();
/** Puts plan in force (its generation is set here). Any thread. */
void set_eviction_plan(EvictionPlan plan);

// A writer's progress through the plan in force: the authors' bytes as it evicts.
struct EvictionCursor {
    uint64_t generation = 0;
    int64_t left = 0; // bytes still to free
    std::vector<std::pair<std::string, int64_t>> authors; // a heap by bytes, the most at the front
};

/** The next author to evict from under cursor (after taking up a new plan), or "" when nothing
 *  is to be evicted. Any writer thread. */
std::string eviction_author(EvictionCursor &cursor, int64_t &floor);
/** Records that a step evicted bytes of author (removing it from the heap when nothing of it is
 *  left above floor or nothing more was found). */
void evicted(EvictionCursor &cursor, const std::string &author, int64_t bytes, bool exhausted, int64_t floor);

// Where a writer's sweep of the authors is, between steps: the writer's own.
struct RetentionCursor {
    std::string after_author; // the count rules' sweep goes on after this pubkey; "" from the start
    bool more = true;         // a step left work: the next one runs after the next batch
    int64_t next_sweep = 0;   // unix seconds before which no new sweep starts
    bool removing = false;    // the last step removed something
    EvictionCursor eviction;
};

// How long an idle writer waits for work: a little while a sweep is removing an excess, so that
// its steps go on without writes to follow; else the usual second, which a sweep that finds
// nothing to remove goes at.
inline std::chrono::milliseconds retention_pause(const RetentionCursor &cursor) {
    return cursor.more && cursor.removing ? std::chrono::milliseconds(5) : std::chrono::milliseconds(1000);
}

/** Logs and counts what a step removed. Any writer thread. */
void note_retention_removed(int64_t events, int64_t bytes);
