// The event store as the relay and the tools see it: whatever keeps the events (an SQLite file
// today, a database server later) sits behind this one interface, with threads of its own.
//
// Work is asynchronous: submit, query and count return a ticket at once, and each ticket comes
// back as one StoreCompletion through take(), from whichever thread the store finished it on;
// the store calls the wake function it was started with whenever completions wait (at least once
// after each take() that left something to come; it may skip the calls while a wake is already
// owed to a take()). The service thread therefore never blocks on the store. Tools that want an answer now call wait().
//
// Order: verdicts come back in submission order, each only once its event is durable (or refused).
// A query's answer comes after the verdicts of every event it could have seen as durable, and it
// leaves out events that were committed but not yet durable when it read; those come back later
// as verdicts with stored_new, which is the feed of new events for live subscribers.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nostr/event.h"
#include "nostr/filter.h"
#include "store/membership.h"
#include "store/moderation.h"

// What became of one submitted event.
struct StoreVerdict {
    bool accepted = false;   // stored now, or stored before
    bool stored_new = false; // a new row, durable now: to be delivered live
    std::string reason;      // the OK message: "" when accepted
    std::string cause;       // why it was refused, for the metrics ("" when accepted)
};

// A stored event's place in the order that set reconciliation (NIP-77) sorts by: time, then id.
struct EventKey {
    int64_t created_at = 0;
    std::array<unsigned char, 32> id{}; // the id's bytes
};

// An Events answer made ready to send by the reader that read it (see EventStore::query_prepared):
// what the relay would otherwise build for each event on its one service thread.
struct PreparedAnswer {
    std::string bytes;         // whatever the preparer made: for the relay, the framed messages
    std::vector<uint32_t> ends; // where each event's part of bytes ends, in the order of the events
    size_t tail = 0;           // bytes after the last event's part (an end-of-answer message)
};

struct StoreCompletion {
    enum class Kind { Verdict, Events, Count, Keys };
    Kind kind = Kind::Verdict;
    uint64_t ticket = 0;
    StoreVerdict verdict; // Kind::Verdict
    EventPtr event;       // Kind::Verdict: the submitted record
    uint32_t batch_events = 0; // Kind::Verdict, on the last verdict of a committed batch: its size
    // Kind::Verdict: an event another relay process committed to the same database, for live
    // delivery only (ticket 0, no submission of ours; it comes in that process's commit order).
    bool from_elsewhere = false;
    // Kind::Events: newest first (created_at descending, then id). Each record is either whole or
    // carries id, created_at and the text to send (EventRecord::text), which a store that keeps
    // each event's text answers with.
    std::vector<EventPtr> events;
    // Kind::Events, from query_prepared: what the preparer made of events, which it may have let
    // go (events is then empty). Null when the store did not prepare the answer.
    std::shared_ptr<PreparedAnswer> prepared;
    int64_t count = 0;            // Kind::Count
    // Kind::Count: the NIP-45 registers of the counted events' authors, as 512 hex characters,
    // when the filters allow them (nostr/hll.h) and the store computes them; else empty.
    std::string hll;
    // Kind::Keys: ascending (created_at, then id); never changed once answered, so that the store
    // and several sessions may share one large set. Null when failed.
    std::shared_ptr<const std::vector<EventKey>> keys;
    bool failed = false;          // Kind::Events, Count and Keys: the store could not answer
    // Kind::Events and Kind::Count: the read ran past the store's time budget. Events then holds
    // the exact answer of a smaller request (fewer filters, the last with a lower limit), still
    // newest first; a Count or Keys is failed as well, since part of either means nothing.
    bool truncated = false;
    std::string shape; // when truncated: what the request asked by, for the log (no values)
};

// Export and statistics for the tools.
struct ScanOptions {
    bool has_since = false;
    int64_t since = 0; // inclusive
    bool has_until = false;
    int64_t until = 0; // inclusive
    std::vector<int64_t> kinds;       // empty: every kind
    std::vector<std::string> authors; // empty: every author
};
struct StoreStats {
    std::string location;    // what the store keeps its events in (a path, a server)
    int64_t size_bytes = 0;  // of the events' storage
    int64_t log_bytes = 0;   // of its write-ahead log, when it has one
    int64_t events = 0;
    int64_t authors = 0;
    std::vector<std::pair<int64_t, int64_t>> kinds; // (kind, events), by kind
};

class EventStore {
public:
    virtual ~EventStore() = default;

    /** Starts the store's threads; wake may be called from any of them. Returns false, with a
     *  line in error, when the store cannot work (nothing is left running). Once, before the rest. */
    virtual bool start(std::function<void()> wake, std::string &error) = 0;
    /** Finishes everything submitted so far (its completions stay takeable), then stops the
     *  threads. The thread that started the store calls it; idempotent. */
    virtual void stop() = 0;

    /** Hands over checked events, in order; ticket of the first is returned, the rest follow it
     *  one by one. Each is answered by one Verdict completion. Any one thread at a time.
     *  A request to vanish (kind 62; the relay has checked that it names this relay) is kept, and
     *  from its verdict on its author's events up to its created_at, and gift wraps (kind 1059)
     *  up to it that `p`-tag the author, are refused ("blocked: its author asked to vanish");
     *  those stored are deleted after, in steps between batches that each take no longer than a
     *  batch, so that writes go on being answered meanwhile. */
    virtual uint64_t submit(std::vector<EventPtr> events) = 0;
    /** The stored events that match any of filters, each once, newest first, each filter giving at
     *  most its limit; expired events are left out. Answered by one Events completion. */
    virtual uint64_t query(std::vector<Filter> filters) = 0;
    /** The number of distinct stored events that match any of filters (NIP-45). Answered by one
     *  Count completion. */
    virtual uint64_t count(std::vector<Filter> filters) = 0;
    /** query and count on behalf of source (a client: its address, or one connection; 0 for
     *  none): reads of different sources are taken in turns, and one source's hold all the
     *  readers but one at once, so that one source asking much does not delay the others by all
     *  of it. A store that does not queue by source answers them as query and count. */
    virtual uint64_t query_for(uint64_t source, std::vector<Filter> filters) {
        (void)source;
        return query(std::move(filters));
    }
    /** query_for, and prepare runs on the thread that read the answer, once its events are final
     *  and before it is taken, if it did not fail: there it may fill `prepared` and let the events
     *  go. prepare must be safe on any thread, and touch nothing but the completion and what it
     *  owns. A store that does not prepare answers takes it as query_for (`prepared` stays null). */
    virtual uint64_t query_prepared(uint64_t source, std::vector<Filter> filters,
                                    std::function<void(StoreCompletion &)> prepare) {
        (void)prepare;
        return query_for(source, std::move(filters));
    }
    virtual uint64_t count_for(uint64_t source, std::vector<Filter> filters) {
        (void)source;
        return count(std::move(filters));
    }
    /** The keys of the stored events that filter matches (its limit plays no part), ascending,
     *  read in the store's order without loading the events; expired events and events not yet
     *  durable are left out. At most max_keys + 1 are read: more than max_keys means the set is
     *  over the caller's cap and the rest was left unread. Answered by one Keys completion. */
    virtual uint64_t negentropy_keys(Filter filter, size_t max_keys) = 0;
    /** negentropy_keys on behalf of source, taken in turns with the source's other reads as
     *  query_for's are. */
    virtual uint64_t negentropy_keys_for(uint64_t source, Filter filter, size_t max_keys) {
        (void)source;
        return negentropy_keys(std::move(filter), max_keys);
    }

    /** The completions finished since the last call, in the order described above; never blocks. */
    virtual std::vector<StoreCompletion> take() = 0;
    /** Blocks until take() has something, or nothing is outstanding. For tools and tests. */
    virtual void wait() = 0;

    /** Events submitted and not yet answered: the depth of the store's queue. Any thread. */
    virtual size_t writes_pending() const = 0;
    /** False once the store refuses writes for good (a failed sync of its log). Any thread. */
    virtual bool writable() const = 0;
    /** Whether filters with search terms are answered (NIP-50): by relevance, each filter's best
     *  matches first, for the kinds and words of nostr/search.h. A store that cannot leaves
     *  them to the relay, which refuses them. Any thread. */
    virtual bool searches() const { return false; }
    /** True once one of the store's threads stopped on an unexpected error (logged): the relay
     *  should stop. Any thread. */
    virtual bool failed() const = 0;

    /** Calls sink for every stored event that options select, oldest first (created_at, then id),
     *  from one snapshot, while writes go on; sink returns false to stop. Expired events are left
     *  out, and so are those a request to vanish took that are yet to be deleted. Returns false, with a line in error, when reading fails. Blocks: not for the service
     *  thread. */
    virtual bool scan(const ScanOptions &options, const std::function<bool(const EventRecord &)> &sink,
                      std::string &error) = 0;
    /** The store's figures from one snapshot. Returns false, with a line in error, on failure.
     *  Blocks: not for the service thread. */
    virtual bool stats(StoreStats &out, std::string &error) = 0;
    /** The authors whose stored events take more than over bytes (their JSON's, about), with
     *  those bytes, most first, from one snapshot. False with a line in error on failure. Blocks:
     *  not for the service thread. */
    virtual bool authors_over(int64_t over, std::vector<std::pair<std::string, int64_t>> &out, std::string &error) {
        (void)over;
        out.clear();
        error = "this store does not count bytes by author";
        return false;
    }

    // The operator's lists and relay settings (moderation.h), kept with the events so that every
    // process on the same store shares them. Each call blocks until its change is durable (it may
    // wait for the store's current commit): not for the service thread's every pass, but a rare
    // administrative call may make it. A store without them answers false with an error.

    /** Adds value (valid for list) with reason, or replaces its reason; with add false removes it
     *  (no error when absent). Events of a banned pubkey and banned events that are stored are
     *  deleted by the store in the background, in small transactions, soon after. Any thread. */
    virtual bool change_moderation(ModerationList list, const std::string &value, bool add, const std::string &reason,
                                   std::string &error) {
        (void)list, (void)value, (void)add, (void)reason;
        error = "this store keeps no moderation lists";
        return false;
    }
    /** Sets a relay setting (relay_setting_name_valid). Any thread. */
    virtual bool set_relay_setting(const std::string &name, const std::string &value, std::string &error) {
        (void)name, (void)value;
        error = "this store keeps no relay settings";
        return false;
    }
    /** A number that changes whenever the lists or settings change, by whichever process; -1 when
     *  it cannot be read (or the store has none). Cheap: meant to be polled. Any thread. */
    virtual int64_t moderation_version() { return -1; }
    /** Every list and setting, from one snapshot. Any thread. */
    virtual bool read_moderation(ModerationState &out, std::string &error) {
        (void)out;
        error = "this store keeps no moderation lists";
        return false;
    }
    /** Records the management API's authorization event id (created_at its own) as obeyed,
     *  unless it is recorded already, and forgets those created before forget_before. fresh
     *  receives whether it was recorded by this call: false when any process on the store
     *  recorded it first, before a restart too (the key decides, so two processes racing for one
     *  id cannot both have it). Durable when it returns; nothing recorded on failure. Any thread;
     *  it blocks as change_moderation does. */
    virtual bool record_authorization(const std::string &id, int64_t created_at, int64_t forget_before, bool &fresh,
                                      std::string &error) {
        (void)id, (void)created_at, (void)forget_before;
        fresh = false;
        error = "this store keeps no authorizations";
        return false;
    }
    /** Makes one change of the members, roles or invite codes (membership.h) in one transaction,
     *  outcome saying what became of it; a change of members or roles moves moderation_version.
     *  Durable when it returns; nothing changed on failure. Any thread; it blocks as
     *  change_moderation does. */
    virtual bool change_membership(const MembershipChange &change, MembershipOutcome &outcome, std::string &error) {
        (void)change, (void)outcome;
        error = "this store keeps no members";
        return false;
    }
    /** Every member, role and invite code, from one snapshot. Any thread, blocking as above. */
    virtual bool read_membership(MembershipState &out, std::string &error) {
        (void)out;
        error = "this store keeps no members";
        return false;
    }
    /** The stored events that stored reports (NIP-56, kind 1984) name in an `e` tag and that are
     *  not banned, each once with the newest report's type (else its content) as the reason,
     *  from the newest limit reports. Any thread, blocking as above. */
    virtual bool reported_events(size_t limit, std::vector<ModerationEntry> &out, std::string &error) {
        (void)limit, (void)out;
        error = "this store keeps no reports";
        return false;
    }
    /** Deletes every stored event that matches any of filters (their limits play no part), with
     *  all that is stored of it, in transactions of a few hundred; deleted receives how many. What
     *  was deleted before a failure stays deleted. Blocks: not for the service thread. */
    virtual bool delete_matching(const std::vector<Filter> &filters, int64_t &deleted, std::string &error) {
        (void)filters;
        deleted = 0;
        error = "this store cannot delete events";
        return false;
    }
};
