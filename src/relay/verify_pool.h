// Signature checks of one service pass, spread over worker threads. The checks are pure functions
// of the record (and the read-only curve context); everything else stays on the service thread
// whose pass it is, in the order the messages arrived.
#pragma once
#include <span>

#include "nostr/event.h"

// The outcome of the id and signature checks of one event, computed ahead of its handling. A
// checked event also gets its text and its search words (EventRecord::text, words) there: the
// store's writer, one thread for every connection, would otherwise make them as it writes it.
struct EventPrecheck {
    EventRecord *event = nullptr;
    bool id_ok = false;
    bool sig_ok = false; // checked only when the id is right
};

/** Starts `threads` workers (0: checks run on the calling thread). The main thread, once,
 *  before the service threads start. */
void verify_pool_start(unsigned threads);
/** Stops and joins the workers. The main thread, once the service threads have ended. */
void verify_pool_stop();
/** Runs the checks of every entry, on the workers and the calling thread; returns when all are
 *  done. Any service thread: while another's round holds the workers, the calling thread checks
 *  its entries alone. */
void verify_pool_run(std::span<EventPrecheck> checks);
