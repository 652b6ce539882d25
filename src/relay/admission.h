// The relay's own rules for an event, judged when it arrives (not when the store gets to it):
// tag count, created_at bounds, the write policy (not for a request to vanish, kind 62) and
// NIP-40 expiry. The store's rules (versions,
// deletions) come after, on the store's side.
#pragma once
#include <string>

#include "nostr/event.h"

/** The refusal for event at event.received_at, "" when it may go to the store: "invalid: too many
 *  tags", "invalid: created_at out of range", "blocked: <policy reason>" (publish_refusal), "invalid: event has
 *  expired". Reads the configuration; any thread once the configuration is loaded. */
std::string refusal_at_arrival(const EventRecord &event);
