// The store's own thread. In the service loop it takes every checked event, applies the store's
// rules, writes and commits them in batches, and hands each verdict back; so that storing and
// fsync overlap with reading, parsing and answering the next messages.
#pragma once
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "app/handles.h"
#include "relay/messages.h"

// One submitted event and what became of it, once its batch has committed (or failed to).
struct StoreOutcome {
    JsonPtr event;
    EventVerdict verdict;
};
struct StoreBatch {
    std::vector<StoreOutcome> outcomes; // in submission order
    size_t committed = 0;               // events the commit made durable; 0 when it failed
};

/** Starts the thread on the open database; wake is called from it whenever a batch is ready to be
 *  taken. Returns 0, or -1 when the thread cannot start. */
int store_writer_start(std::function<void()> wake);
/** Stores whatever was submitted, then ends the thread. Batches not yet taken stay takeable. */
void store_writer_stop();
/** True between start and stop. */
bool store_writer_running();

/** Queues events whose id and signature were checked, in order; each is answered by one outcome. */
void store_writer_submit(std::vector<JsonPtr> events);
/** The batches finished since the last call, oldest first; never blocks on the store. */
std::vector<StoreBatch> store_writer_take();
/** Blocks until every submitted event is in a finished batch; then returns a lock that keeps the
 *  thread off the database until it is released, so that the caller may read through g_db. */
std::unique_lock<std::mutex> store_writer_quiesce();
