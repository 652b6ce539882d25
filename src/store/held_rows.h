// Rows of our own writes that are committed, or about to be, and not yet answered by their
// verdicts: every read leaves them out until then (and for ever after a failed sync), so that an
// answer never holds an event whose verdict comes after it. A store knows its rows by what its
// reads can tell them apart by: the event's id, or the transaction that wrote it.
//
// The order that makes this hold: a row is held before the commit that makes it visible to a
// reader, and released only under the same lock (the store's state_) as its verdict is pushed;
// a reader leaves held rows out under that lock as it pushes its answer. Whatever its snapshot
// holds of them is then either still held, or its verdict is ahead of the answer.
#pragma once
#include <unordered_map>
#include <vector>

#include "nostr/event.h"

template <typename Key> class HeldRows {
public:
    /** Holds the row of key (event: its event, when the store reads it back), not yet committed. */
    void hold(const Key &key, EventPtr event = nullptr) { rows_[key] = {std::move(event), false}; }
    /** Its commit is done: a snapshot taken from now on may hold it. */
    void committed(const Key &key) { rows_[key].committed = true; }
    /** With its verdict, or when its commit failed. */
    void release(const Key &key) { rows_.erase(key); }
    bool holds(const Key &key) const { return rows_.contains(key); }
    bool empty() const { return rows_.empty(); }

    /** The events of the committed rows: what a snapshot taken now may hold of them. */
    std::vector<EventPtr> committed_events() const {
        std::vector<EventPtr> out;
        for (const auto &[key, row] : rows_)
            if (row.committed) out.push_back(row.event);
        return out;
    }
    /** The keys of every row, committed or not. */
    std::vector<Key> keys() const {
        std::vector<Key> out;
        out.reserve(rows_.size());
        for (const auto &[key, row] : rows_) out.push_back(key);
        return out;
    }
    /** Calls visit(key, event) for every row. */
    template <typename Visit> void for_each(Visit &&visit) const {
        for (const auto &[key, row] : rows_) visit(key, row.event);
    }

private:
    struct Row {
        EventPtr event;
        bool committed = false;
    };
    std::unordered_map<Key, Row> rows_;
};

/** Moves into `into` the items of found whose rows are not held, in their order; key_of(item)
 *  gives an item's key, event_of(item) its event. state_ held. */
template <typename Key, typename Item, typename KeyOf, typename EventOf>
void take_unheld(const HeldRows<Key> &held, std::vector<Item> &found, std::vector<EventPtr> &into, KeyOf key_of,
                 EventOf event_of) {
    into.reserve(into.size() + found.size());
    for (Item &item : found)
        if (!held.holds(key_of(item))) into.push_back(std::move(event_of(item)));
}
