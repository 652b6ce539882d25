// The operator's lists in force in this process: the store's (moderation.h), read again whenever
// its change counter moves, together with the configuration's static [policy]. Every check of who
// may publish and connect goes through here, so that the EVENT path, authentication and the
// connection filter judge alike.
//
// Combination: a pubkey is refused when either [policy] pubkey_block or the banned list has it;
// when [policy] pubkey_allow or the allowed list has any entry, only pubkeys on one of them may
// publish (a ban wins over both); the same for kinds with kind_allow and the allowed kinds
// ([policy] kind_block stays as configured). Removing an entry from the store never lifts what
// the configuration says.
//
// The state is the service thread's (a tool's main thread in pellmire-admin).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "nostr/event.h"
#include "store/event_store.h"

/** Reads the store's lists and settings again when its counter moved since the last call (or
 *  always, with force), and applies the relay settings to the information document. Returns true
 *  when they changed. A store that keeps none leaves empty lists; a read that fails keeps the
 *  lists in force (logged). */
bool refresh_moderation(EventStore &store, bool force = false);

/** The refusal for an event by pubkey of kind with id, "" when it may be published: "blocked:
 *  pubkey not allowed", "blocked: pubkey is blocked", "blocked: kind not allowed", "blocked: kind
 *  is blocked", "blocked: event is banned". */
std::string publish_refusal(const std::string &pubkey, int64_t kind, const std::string &id);

/** Whether pubkey is banned ([policy] pubkey_block or the banned list). */
bool pubkey_banned(std::string_view pubkey);

/** Whether a client address (text, as request_client_address gives it) is in a blocked range. */
bool address_blocked(std::string_view address);

/** Whether a stored event is left out of answers and live delivery: its author or its id is
 *  banned in the store (it is being deleted). */
bool event_withheld(const EventRecord &event);
/** event_withheld by the event's id and author. */
bool event_withheld(std::string_view id, std::string_view pubkey);
/** False when no stored event can be withheld (nothing is banned): answers need no check. */
bool withholding_any();
