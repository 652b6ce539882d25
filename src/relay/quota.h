// The quota of stored bytes per author ([retention] author_bytes): the authors past it, counted
// from the store on a thread of its own every refresh_seconds and published as one immutable
// snapshot, are refused at arrival until deletions or the retention rules bring them under it.
#pragma once
#include <cstdint>
#include <string>

#include "nostr/event.h"
#include "relay/settings.h"
#include "store/event_store.h"

struct Connection;

/** The refusal ("blocked: ...") of event when its author is over the quota in force, "" when
 *  it may be stored. Deletions (kind 5) and requests to vanish (62) always pass, and so do the
 *  trust's roots and the administrators. A service thread. */
std::string quota_refusal(const Connection &conn, const EventRecord &event);

/** The authors over the quota in the snapshot in force. Any thread. */
size_t authors_over_quota();

/** Starts the thread that counts the authors' bytes under settings, at once and every
 *  refresh_seconds (idle while there is no quota). False when no thread could be made. Main
 *  thread, after the store has started. */
bool start_quota(EventStore &store, const QuotaSettings &settings);
/** Ends that thread. Main thread, before the store stops. */
void stop_quota();
/** New settings for the thread (a reload): counted again with them. Any thread. */
void configure_quota(const QuotaSettings &settings);
