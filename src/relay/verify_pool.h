// Signature checks of one service pass, spread over worker threads. The checks are pure functions
// of the event (and the read-only curve context); everything else, the store included, stays on
// the service thread, in the order the messages arrived.
#pragma once
#include <span>

#include <cJSON.h>

// The outcome of the id and signature checks of one event, computed ahead of its handling.
struct EventPrecheck {
    const cJSON *event = nullptr;
    int id_result = -1;  // check_event_id
    int sig_result = -1; // check_event_signature, only when the id is right
    unsigned char digest[32] = {};
};

/** Starts `threads` workers (0: checks run on the calling thread). Call once, before serving. */
void verify_pool_start(unsigned threads);
/** Stops and joins the workers. */
void verify_pool_stop();
/** Runs the checks of every entry, on the workers and the calling thread; returns when all are done. */
void verify_pool_run(std::span<EventPrecheck> checks);
