// The management API's methods of members, roles and invite codes (NIP-86 and the relay's own
// invite methods), and who besides [admin] pubkeys may call which method. management.cpp
// authorizes each request and hands these methods over.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <cJSON.h>

class EventStore;

struct MethodAnswer {
    unsigned status = 200;    // 200, 400 (bad parameters), 500 (the store failed)
    cJSON *result = nullptr;  // owned by the caller once returned; null with an error
    std::string error;        // "" on success
};

/** Whether name is answered here: the role, invite and moderation-queue methods always, and
 *  allowpubkey, unallowpubkey and listallowedpubkeys while [policy] access is not open (they
 *  then add, remove and list members). */
bool is_membership_method(const std::string &name);
/** Whether the method only reads (it needs no fresh authorization). */
bool membership_method_reads_only(const std::string &name);
/** The names of the methods answered here, for supportedmethods. */
std::vector<std::string> membership_method_names();

/** The pubkeys besides [admin] pubkeys whose signed requests are checked further: the members
 *  holding the admin or the moderator role. */
std::set<std::string> management_role_holders();
/** Whether pubkey may call method: an administrator (membership.h) any, a moderator those that
 *  ban, unban and list banned pubkeys and events, list what needs moderation, and
 *  supportedmethods. */
bool may_call(const std::string &pubkey, const std::string &method);

/** Runs the method with params (a JSON array, or null) at now. A change is durable and in force
 *  here when it answers, and the events that tell of it are submitted (apply_membership_change).
 *  The service thread, holding it while the store works as the other methods do. */
MethodAnswer run_membership_method(EventStore &store, const std::string &name, const cJSON *params, int64_t now);
