// Events for the ingest benchmark, signed before any load starts so that signing costs the load
// client nothing, and the single-core verify rate they are measured against.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

struct SignedEvent {
    std::string message; // ["EVENT",{...}] exactly as sent
    std::string id;      // 64 lowercase hex
    // What the relay's signature check works on, already decoded.
    unsigned char digest[32];
    unsigned char pubkey[32];
    unsigned char sig[64];
};

/** Makes count kind-1 events by `authors` fresh keys, each with three tags, signed through the core
 *  library (which must be started). Returns false with a reason in error; out is then unspecified. */
bool make_signed_events(size_t count, size_t authors, std::vector<SignedEvent> &out, std::string &error);

/** Events per second that one core parses an x-only key and verifies a BIP-340 signature, the two
 *  steps of the relay's signature check, over the events in turn for at least min_seconds.
 *  Returns 0 when a signature does not verify (the events would be broken). */
double raw_verify_rate(const std::vector<SignedEvent> &events, double min_seconds);
