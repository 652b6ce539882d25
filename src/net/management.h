// The relay management API (NIP-86): JSON-RPC requests over HTTP POST on the relay's port, each
// authorized by an administrator's signature (NIP-98, http_auth.h).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

class EventStore;

struct ManagementAnswer {
    unsigned status = 200; // 200, 400 (a bad request or method), 401 (not authorized), 404 (the API is off), 500
    std::string body;      // {"result": ..., "error": ...}; empty for 404
    // The blocked addresses changed: the caller closes its service thread's connections from them
    // now and wakes the other threads, which look at theirs as the lists' new generation tells them.
    bool blocked_addresses_changed = false;
};

/** Sets the store the API changes (null: none; every call then fails). The main thread, while no
 *  service thread runs. */
void management_attach_store(EventStore *store);

/** Answers one request: authorization is the Authorization header's value, body the request's
 *  body. Off (404, nothing done) without [admin] pubkeys; 401 unless http_auth_refusal accepts
 *  the header for a POST to the relay's public URL ([network] public_url in its http(s) form)
 *  with this body, signed by a pubkey of [admin] pubkeys or a member whose roles allow the
 *  method (management_members.h: may_call). A change is made only for an authorization event that no process on the store
 *  recorded before (EventStore::record_authorization; 401 otherwise), recorded before the change.
 *  A change is durable in the store and in force in this relay when it answers. The service
 *  thread, which it holds while the store works: with SQLite up to 5 seconds for the writer's
 *  lock (the busy wait) and the commit's sync, for each of the record and the change, then the
 *  lists read again; with PostgreSQL up to 5 seconds to connect (once) and 5 seconds for each of
 *  the record, the change and the read again. */
ManagementAnswer management_answer(std::string_view authorization, std::string_view body, int64_t now);
