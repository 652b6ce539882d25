// The store answers on whichever thread takes from it, and the relay serves its connections on
// several service threads: each completion goes to the thread that owns the connection it
// answers, and each new event to every thread, whose subscriptions it may match.
//
// A ticket is filed as its issuing thread's in the same step that hands its work to the store, and
// completions are taken and filed in the same lock, so none is taken before its owner is known.
// Each thread receives its completions in the order the store gave them, and a live event (a new
// stored verdict, or one from another process) is handed to every thread at its place in that
// order, one shared immutable record for all: within a thread, a REQ's answer and the live events
// around it keep the store's order, which the relay relies on to send no event twice.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "store/event_store.h"

// The most service threads there can be ([network] threads is capped at it).
inline constexpr size_t kMaxServiceThreads = 16;

/** Routes store's completions among `threads` service threads from now on; wake(i) wakes thread
 *  i out of its wait (any thread may call it). The main thread, before the service threads start.
 *  Without it, everything a thread issues and takes is its own (one thread, and the unit tests). */
void router_start(EventStore &store, size_t threads, std::function<void(size_t)> wake);
/** Ends routing; what is still filed is dropped. The main thread, after the service threads end. */
void router_stop();

/** Names the calling thread as service thread `index` (below the count given to router_start), for
 *  what it issues and takes after. Each service thread, once, before it serves. */
void router_enter(size_t index);
/** The calling thread's index: 0 for any thread that never entered. */
size_t router_thread_index();

/** Calls issue, which hands work to the store and returns the ticket of the first of `count`
 *  consecutive tickets, and files them as the calling thread's. Returns that ticket. One thread
 *  at a time hands work to the store this way. Any service thread. */
uint64_t router_issue(size_t count, const std::function<uint64_t()> &issue);

/** Notes that the store has completions to take (its wake function calls this), and returns the
 *  thread to wake for them: the one that handed the store work last, whose they most likely are.
 *  Whichever thread takes them hands the others theirs and wakes them. Any thread. */
size_t router_store_woken();

/** Hands event, which no store answers for (an ephemeral one), to every other service thread for
 *  live delivery, at this point of their order, waking them. Nothing without routing. Any
 *  service thread; event is never changed after. */
void router_share_live(EventPtr event);

/** Takes what the store has finished (when it has woken since the last take), hands each completion
 *  to its thread (waking the others that received some), and returns the calling thread's, in
 *  order. Never blocks on the store; takes no lock while nothing waits for the thread. Any
 *  service thread; store is the one given to router_start (or, without routing, the one taken
 *  from). */
std::vector<StoreCompletion> router_take(EventStore &store);
