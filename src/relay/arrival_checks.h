// The relay's rules for an EVENT as it arrives, after its record was made and its id and
// signature hold, and before it goes to the store: one function per rule, run in the order of
// kArrivalChecks (arrival_checks.cpp), the first that answers ending the event's handling. A new
// rule is a function of the ArrivalCheck signature and its line in that list, placed where its
// refusal must win over the ones after it: a cheap refusal before a costly one, and the rate
// limit first, so that an event refused for any cause still spends its author's tokens.
//
// Everything here runs on the service thread that serves the connection.
#pragma once
#include <optional>
#include <string>

#include "nostr/event.h"

struct Connection;
class EventStore;

// What a rule sees: the connection (its authenticated pubkeys, its host; a rule may queue to it,
// as the challenge before an auth-required refusal) and the event, whose id and signature hold.
struct ArrivalContext {
    Connection &conn;
    const EventRecord &event;
    EventStore *store = nullptr; // the relay's, null while none is attached
};

// How a rule ends an EVENT's handling: the OK it is answered with. Mostly a refusal; a join or
// leave request is answered, accepted or not, and never stored.
struct ArrivalAnswer {
    bool accepted = false;
    std::string reason; // the OK's message
    std::string cause;  // what the refusal is counted under (events_refused); "" when accepted
};

/** A rule: its answer, or nullopt to let the event go on to the next. Writes the event's log line
 *  when it answers (the refusal's own: each says why in its own words). */
using ArrivalCheck = std::optional<ArrivalAnswer> (*)(const ArrivalContext &);

/** The answer of the first rule of kArrivalChecks that answers the event; nullopt when none
 *  does and it goes on (live, or to the store). */
std::optional<ArrivalAnswer> arrival_answer(const ArrivalContext &context);
