// The checks every submitted event passes: its id is the NIP-01 hash, its sig a BIP-340 signature.
#pragma once
#include <string>

#include <cJSON.h>

/** Appends the NIP-01 id serialization [0,pubkey,created_at,kind,tags,content] of event to out.
 *  Returns false (out unspecified) when a member is missing or mistyped, or when created_at or kind
 *  is not a whole number that a double holds exactly (|v| <= 2^53): such a number has no agreed form. */
bool serialize_event_for_id(const cJSON *event, std::string &out);

/** 0 when event's `id` is the lowercase hex SHA-256 of its serialization; the digest goes to digest32.
 *  -1 otherwise. */
int check_event_id(const cJSON *event, unsigned char *digest32);

/** 0 when `sig` is a valid BIP-340 signature of digest32 by `pubkey`; -1 otherwise (the library must be started). */
int check_event_signature(const cJSON *event, const unsigned char *digest32);
