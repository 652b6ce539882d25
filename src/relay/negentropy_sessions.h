// NIP-77 on the relay: NEG-OPEN reads the keys of the filter's events from the store's readers
// (never on this thread), then each NEG-MSG is answered from them by the reconciliation module
// (sync/negentropy.h). A session holds its keys until NEG-CLOSE, a NEG-ERR, a NEG-OPEN of the same
// id, or the connection's end; each connection holds at most max_negentropy_sessions of them, each
// of at most max_negentropy_items keys. Everything here runs on the service thread that serves the
// connection; the relay-wide cap on held keys counts every thread's (relay_totals.h).
#pragma once
#include <cstddef>

#include <cJSON.h>

#include "store/event_store.h"

struct Connection;

/** Handles ["NEG-OPEN", <id>, <filter>, <hex>] from conn: refusals are answered at once with
 *  NEG-ERR; otherwise a reply slot is reserved and the store is asked for the keys (conn's
 *  store_work counts the read until negentropy_take returns it). */
void negentropy_open(Connection &conn, const cJSON *message, EventStore *store);
/** Handles ["NEG-MSG", <id>, <hex>]: answered with NEG-MSG, or NEG-ERR (which ends the session). */
void negentropy_message(Connection &conn, const cJSON *message);
/** Handles ["NEG-CLOSE", <id>]: the session and its keys go; no reply. */
void negentropy_close(Connection &conn, const cJSON *message);

/** Takes a Keys completion. Returns the connection it was read for, whose store_work the caller
 *  then gives back (the connection may be closed, and is then the caller's to free); null when
 *  the ticket is not one of these reads. */
Connection *negentropy_take(StoreCompletion &completion);

/** True while some key read is outstanding. */
bool negentropy_reads_pending();

/** conn is closing: its sessions and their keys go now; reads under way are dropped when they
 *  come back. */
void negentropy_connection_closed(Connection &conn);

/** Open sessions of all connections (loaded or being read), for tests. */
size_t negentropy_session_count();
