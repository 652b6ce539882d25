// The checks every submitted event passes: its id is the NIP-01 hash, its sig a BIP-340 signature.
#pragma once
#include <string>

#include <cJSON.h>

#include "nostr/event.h"

/** Appends the NIP-01 id serialization [0,pubkey,created_at,kind,tags,content] of event to out.
 *  Any thread. */
void serialize_record_for_id(const EventRecord &event, std::string &out);

/** The serialization to sign: as serialize_record_for_id, except that control characters outside
 *  NIP-01's seven escapes are written \u00XX (lowercase hex), as JSON serializers write them. This
 *  relay accepts either form, client libraries recompute only this one. Any thread. */
void serialize_record_for_signing(const EventRecord &event, std::string &out);

/** As serialize_record_for_id, for an event object whose members need not be validated beyond
 *  their types (for tools that sign). Returns false (out unspecified) when a member is missing or
 *  mistyped, or when created_at or kind is not a whole number that a double holds exactly
 *  (|v| <= 2^53): such a number has no agreed form. */
bool serialize_event_for_id(const cJSON *event, std::string &out);

/** True when event.id is the hex SHA-256 of its serialization, or, for an event whose strings
 *  hold a control character other than the seven NIP-01 escapes, of the serialization that writes
 *  those as \u00XX (lowercase hex), as JSON serializers and so most clients do. The digest that
 *  matched goes to digest32. Any thread. */
bool record_id_matches(const EventRecord &event, unsigned char *digest32);

/** True when event.sig is a valid BIP-340 signature of digest32 by event.pubkey (the core
 *  library must be started). Any thread. */
bool record_signature_valid(const EventRecord &event, const unsigned char *digest32);

/** Both checks on an event object: 0 when it makes a record whose id and signature hold, -1
 *  otherwise. For tools and tests. */
int check_event(const cJSON *event);
