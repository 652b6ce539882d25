// Group commit: events accepted while the batch is open share one transaction. Their OK replies,
// and their delivery to live subscriptions, leave only after that transaction has committed.
#pragma once
#include <mutex>
#include <string>

#include <cJSON.h>

struct Connection;

// Off by default, so that code without a service loop (tests, tools) commits each event alone.
extern bool g_group_commit;

/** Opens the batch if needed. Returns 0, or -1 when no transaction can be begun. */
int batch_begin();
/** Records that conn's event entered the open batch: conn now holds its outgoing messages until
 *  the commit, and the event (borrowed, copied; may be null) is delivered live after it. */
void batch_add(Connection &conn, const cJSON *event);
/** True when the open batch should commit now (1,000 events, or 20 ms since it opened). */
bool batch_due();
/** Commits the open batch, releases held replies, then delivers its events live. On failure every
 *  event of the batch is refused and none is delivered; the error is logged once. Returns 0 or -1. */
int batch_commit();
// While the store's thread runs, events go to it instead: their replies keep their places as
// placeholders, and each pass's events are handed over together, so that they share a commit.
/** Hands a checked event of conn (borrowed, copied) to the store's thread, at the end of the pass. */
void batch_submit(Connection &conn, const cJSON *event);
/** Hands over the events submitted during this pass. */
void batch_end_pass();
/** Answers the events of every batch the store's thread has finished, then delivers them live. */
void batch_collect();
/** Before a read of the store: commits or finishes every event accepted so far and answers them,
 *  and returns a lock that keeps the store's thread off the database while held (empty when that
 *  thread is not running). */
std::unique_lock<std::mutex> batch_sync();
/** Before conn reads the store (REQ, COUNT): makes sure the read sees every event conn sent
 *  before, with their replies first, and that events in flight are not sent twice. Returns a lock
 *  to hold during the read when it must go through g_db while the store's thread runs. */
std::unique_lock<std::mutex> batch_before_read(Connection &conn);
/** For a query's answer: true when event id is still in flight to the store's thread (it may
 *  already be visible to the reading connection); then it is sent to sub_id on conn once its
 *  verdict comes, unless live delivery sends it anyway, instead of now. */
bool batch_answer_later(Connection &conn, const std::string &sub_id, const std::string &id);
/** Drops conn from the batch (its connection closed). */
void forget_connection(Connection &conn);

/** Work the service loop does between passes, when the store's thread does not run: purges
 *  expired events in small batches, at least every 30 seconds, so that no purge stalls the loop. */
void service_housekeeping();
