// What happens to a verified event beyond storing it: tag and time limits, expiration (NIP-40),
// replaceable and addressable versions (NIP-01), deletion requests (NIP-09).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include <cJSON.h>

#include "store/kinds.h"

// The members of a verified event that the rules look at.
struct EventFacts {
    std::string id, pubkey;
    int64_t created_at = 0;
    int64_t kind = 0;
    KindClass kind_class = KindClass::Regular;
    std::string d_value;                // value of the first `d` tag that has one; "" when none
    std::optional<int64_t> expiration;  // from the first `expiration` tag holding a whole number
    size_t tag_count = 0;
};

/** Reads the facts of a verified event (members found as the store finds them). */
EventFacts event_facts(const cJSON *event);

/** "<kind>:<pubkey>:<d>" as `a` tags name a replaceable or addressable event. */
std::string event_address(int64_t kind, const std::string &pubkey, const std::string &d);

/** The refusal for an event before it is stored ("" when it may be stored): too many tags,
 *  created_at out of the configured range, already expired, deleted by its author, or an older
 *  version than the one kept. now is the current unix time. */
std::string refusal_before_store(const EventFacts &facts, int64_t now);

/** After a new event was stored in the open transaction: drops the versions it replaces, and for a
 *  deletion request the events it deletes. Returns 0, or -1 when a statement failed. */
int apply_after_store(const EventFacts &facts, const cJSON *event);

/** Deletes at most `batch` expired events with their rows. Returns how many, or -1 on failure. */
int purge_expired_events(int64_t now, int batch);

/** Finalizes the rules' cached statements (the store calls it when it closes). */
void close_rule_statements();
