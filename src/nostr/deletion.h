// The targets of a deletion request (NIP-09), as every store reads them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "nostr/event.h"

// What a deletion request (kind 5) can delete: only targets that can name one of its author's
// events are kept, so that nothing else reaches the deletion table.
struct DeletionTargets {
    struct Address {
        int64_t kind;   // replaceable or addressable
        std::string d;  // "" for replaceable kinds
        std::string text; // "<kind>:<pubkey>:<d>" as event_address writes it
    };
    std::vector<std::string> ids;   // `e` values that are event ids (64 lowercase hex), sorted, each once
    std::vector<Address> addresses; // `a` values naming an address of the author's, by text, each once
};
/** Any thread. */
DeletionTargets deletion_targets(const EventRecord &request);
