// Group commit: accepted events share one transaction, and their OK replies, and their delivery
// to live subscriptions, leave only after it has committed. In the service loop the store's
// thread commits; the functions here hand it the events and answer them from its verdicts.
#pragma once
#include <mutex>
#include <string>

#include <cJSON.h>

struct Connection;

// Off by default, so that code without a service loop (tests, tools) commits each event alone.
// On, an event enters the open batch, which its caller commits.
extern bool g_group_commit;

/** Commits the transaction that events entered while g_group_commit is set and the store's
 *  thread does not run (pellmire-admin import, or an event that the service loop stores alone).
 *  Logs a failure once. Returns 0 (also when none is open) or -1. */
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
