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
// The lists are shared by every thread, each reading the set in force when it checks: a refresh
// replaces them whole, and any thread may refresh or check.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "nostr/event.h"
#include "store/event_store.h"

/** Reads the store's lists and settings again when its counter moved since the last call (or
 *  always, with force), and puts them in force for every thread. Returns true when they
 *  changed. A store that keeps none leaves empty lists; a read that fails keeps the lists in
 *  force (logged). Any thread; it blocks on the store's read (see EventStore::read_moderation). */
bool refresh_moderation(EventStore &store, bool force = false);

/** A number that moves whenever refresh_moderation puts new lists in force: a thread that saw
 *  it move looks at its connections again (close_blocked_connections). Any thread. */
uint64_t moderation_generation();

/** The relay settings kept in the store (name, description, icon), which win over [info]. Any
 *  thread. */
std::map<std::string, std::string> relay_settings_in_force();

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
