// The whole path of a client message: bytes -> cJSON_Parse -> handle_client_message -> handlers ->
// store and live index, as one pass of the relay's service loop runs it. The input is one message
// per line, handled in order on one connection, then committed.
//
// Only signed events reach the store and the live index, and a fuzzer cannot forge a signature:
// an event whose "sig" is "sign-me" gets its pubkey, id and signature here, from one of two fixed
// keys (the one its pubkey names, else the first), so that mutated events get past verification.
//
// Invariants: every message queued to a client parses as one of the relay's reply shapes; every
// event sent, live or stored, verifies; the events delivered live to a connection that has not
// authenticated are exactly those answered OK true that are not of a private kind; nothing stays held after the commit; a queue's byte count is the sum of its messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <cJSON.h>

#include "app/config.h"
#include "base/handles.h"
#include "fuzz_support.h"
#include "nostr_common.h"
#include "relay/answer_frames.h"
#include "relay/connection.h"
#include "nostr/event_check.h"
#include "relay/live.h"
#include "relay/messages.h"
#include "store/sqlite/sqlite_store.h"
#include "utils.h"

namespace {

struct Key {
    unsigned char secret[32];
    std::string pubkey;
};
Key g_keys[2];

std::string hex(const unsigned char *bytes, size_t len) {
    std::string text(2 * len, '\0');
    nostr_bytes_to_hex(bytes, len, text.data());
    return text;
}

void set_string(cJSON *object, const char *name, const std::string &value) {
    if (cJSON_GetObjectItem(object, name))
        cJSON_ReplaceItemInObject(object, name, cJSON_CreateString(value.c_str()));
    else
        cJSON_AddStringToObject(object, name, value.c_str());
}

void sign_if_asked(cJSON *message) {
    const cJSON *type = cJSON_GetArrayItem(message, 0);
    if (!cJSON_IsArray(message) || !cJSON_IsString(type) || std::strcmp(type->valuestring, "EVENT") != 0) return;
    cJSON *event = cJSON_GetArrayItem(message, 1);
    const cJSON *sig = cJSON_GetObjectItem(event, "sig");
    if (!cJSON_IsObject(event) || !cJSON_IsString(sig) || std::strcmp(sig->valuestring, "sign-me") != 0) return;
    const cJSON *pubkey = cJSON_GetObjectItem(event, "pubkey");
    const Key &key = cJSON_IsString(pubkey) && g_keys[1].pubkey == pubkey->valuestring ? g_keys[1] : g_keys[0];
    set_string(event, "pubkey", key.pubkey);
    std::string serialized;
    if (!serialize_event_for_id(event, serialized)) return;
    unsigned char digest[32];
    unsigned char signature[64];
    fuzz::require(nostr_sha256(reinterpret_cast<const unsigned char *>(serialized.data()), serialized.size(),
                               digest) == 0 &&
                      nostr_schnorr_sign(key.secret, digest, signature) == 0,
                  "the harness signs");
    set_string(event, "id", hex(digest, sizeof digest));
    set_string(event, "sig", hex(signature, sizeof signature));
}

void handle_text(Connection &conn, const char *text) {
    per_session_data pss{};
    pss.conn = &conn;
    JsonPtr message(cJSON_Parse(text));
    if (message) handle_client_message(message.get(), &pss);
}

bool is_string(const cJSON *array, int index) { return cJSON_IsString(cJSON_GetArrayItem(array, index)); }

struct Seen {
    std::set<std::string> accepted;  // ids answered OK true
    std::set<std::string> delivered; // ids of events sent live to the listener
    std::set<std::string> private_ids; // ids of the private-kind events the client sent
};

// Checks one message sent to a client against the reply shapes of messages.h and live.h.
void check_reply(const std::string &text, bool is_listener, Seen &seen) {
    const char *end = nullptr;
    JsonPtr reply(cJSON_ParseWithOpts(text.c_str(), &end, 1));
    fuzz::require(cJSON_IsArray(reply.get()), "a reply is one JSON array", text);
    const cJSON *type = cJSON_GetArrayItem(reply.get(), 0);
    fuzz::require(cJSON_IsString(type), "a reply starts with its type", text);
    const std::string_view name = type->valuestring;
    const int size = cJSON_GetArraySize(reply.get());
    if (name == "OK") {
        const cJSON *accepted = cJSON_GetArrayItem(reply.get(), 2);
        fuzz::require(size == 4 && is_string(reply.get(), 1) && cJSON_IsBool(accepted) && is_string(reply.get(), 3),
                      "OK is [OK, id, bool, text]", text);
        if (cJSON_IsTrue(accepted)) seen.accepted.insert(cJSON_GetArrayItem(reply.get(), 1)->valuestring);
    } else if (name == "EVENT") {
        const cJSON *event = cJSON_GetArrayItem(reply.get(), 2);
        fuzz::require(size == 3 && is_string(reply.get(), 1) && cJSON_IsObject(event), "EVENT is [EVENT, sub, event]",
                      text);
        fuzz::require(check_event(event) == 0, "every event sent to a client verifies", text);
        if (is_listener) {
            const cJSON *kind = cJSON_GetObjectItem(event, "kind");
            fuzz::require(!g_policy.private_kinds.contains(static_cast<int64_t>(kind->valuedouble)),
                          "a private kind is never delivered to a connection that has not authenticated", text);
            seen.delivered.insert(cJSON_GetObjectItem(event, "id")->valuestring);
        }
    } else if (name == "EOSE" || name == "NOTICE") {
        fuzz::require(size == 2 && is_string(reply.get(), 1), "EOSE and NOTICE are [type, text]", text);
    } else if (name == "CLOSED") {
        fuzz::require(size == 3 && is_string(reply.get(), 1) && is_string(reply.get(), 2), "CLOSED is [CLOSED, sub, text]",
                      text);
    } else if (name == "COUNT") {
        const cJSON *count = cJSON_GetObjectItem(cJSON_GetArrayItem(reply.get(), 2), "count");
        fuzz::require(size == 3 && is_string(reply.get(), 1) && cJSON_IsNumber(count) && count->valuedouble >= 0,
                      "COUNT is [COUNT, sub, {count: n}]", text);
    } else if (name == "AUTH") {
        fuzz::require(size == 2 && is_string(reply.get(), 1), "AUTH is [AUTH, challenge]", text);
    } else if (name == "NEG-MSG") {
        fuzz::require(size == 3 && is_string(reply.get(), 1) && is_string(reply.get(), 2), "NEG-MSG is [NEG-MSG, sub, hex]",
                      text);
    } else if (name == "NEG-ERR") {
        fuzz::require((size == 3 || size == 4) && is_string(reply.get(), 1) && is_string(reply.get(), 2),
                      "NEG-ERR is [NEG-ERR, sub, reason] (and the cap)", text);
    } else {
        fuzz::invariant_broken("a reply has a known type", text);
    }
}

void check_connection(const Connection &conn, bool is_listener, Seen &seen) {
    fuzz::require(conn.held.empty() && conn.held_bytes == 0, "no reply stays held once the store has answered");
    size_t bytes = 0;
    for (const OutMessage &message : conn.outbox) {
        for (const std::string &text : message_texts(message)) {
            bytes += text.size();
            check_reply(text, is_listener, seen);
        }
    }
    fuzz::require(bytes == conn.outbox_bytes, "outbox_bytes is the size of the outbox");
}

// The store as the relay runs it, on a throwaway file (verdicts do not wait for the disk).
std::string g_path;
std::unique_ptr<EventStore> g_store;

void stop_store() {
    relay_attach_store(nullptr);
    if (g_store) g_store->stop();
    g_store.reset();
}

// The end of the service passes: everything the store owes is answered.
void settle() {
    while (relay_waiting_on_store()) {
        g_store->wait();
        relay_collect();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quiet_relay();
    fuzz::require(nostr_init() == NOSTR_SUCCESS, "the core library starts");
    g_path = fuzz::make_database_file();
    SqliteStoreOptions options;
    options.path = g_path;
    options.sync = false;
    options.readers = 1;
    std::string error;
    g_store = open_sqlite_store(options, error);
    fuzz::require(g_store && g_store->start({}, error), "the store starts", error);
    relay_attach_store(g_store.get());
    std::atexit(stop_store);
    for (int k = 0; k < 2; k++) {
        std::memset(g_keys[k].secret, k + 1, sizeof g_keys[k].secret);
        unsigned char pubkey[32];
        fuzz::require(nostr_ec_public_key_from_private_key(g_keys[k].secret, pubkey) == 0, "the fixed keys are valid");
        g_keys[k].pubkey = hex(pubkey, sizeof pubkey);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::empty_database(g_path);
    Connection client, listener, checker;
    handle_text(listener, R"(["REQ","all",{}])");
    settle();
    listener.outbox.clear();
    listener.outbox_bytes = 0;

    Seen seen;
    per_session_data pss{};
    pss.conn = &client;
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    for (size_t start = 0; start <= input.size();) {
        size_t end = input.find('\n', start);
        if (end == std::string_view::npos) end = input.size();
        const std::string line(input.substr(start, end - start)); // NUL-terminated, as the relay parses
        start = end + 1;
        JsonPtr message(cJSON_Parse(line.c_str()));
        if (!message) continue;
        sign_if_asked(message.get());
        const cJSON *event = cJSON_GetArrayItem(message.get(), 1);
        const cJSON *id = cJSON_GetObjectItem(event, "id");
        const cJSON *kind = cJSON_GetObjectItem(event, "kind");
        if (cJSON_IsString(id) && cJSON_IsNumber(kind) && kind->valuedouble >= 0 && kind->valuedouble <= 65535 &&
            g_policy.private_kinds.contains(static_cast<int64_t>(kind->valuedouble)))
            seen.private_ids.insert(id->valuestring);
        handle_client_message(message.get(), &pss);
    }
    settle();
    // What was stored must come back as it was signed.
    handle_text(checker, R"(["REQ","stored",{}])");
    settle();

    if (!client.cut_off) check_connection(client, false, seen);
    check_connection(listener, true, seen);
    check_connection(checker, false, seen);
    if (!client.cut_off && !listener.cut_off) {
        std::set<std::string> public_accepted;
        for (const std::string &id : seen.accepted)
            if (!seen.private_ids.contains(id)) public_accepted.insert(id);
        fuzz::require(public_accepted == seen.delivered,
                      "the events delivered live are those answered OK true, less the private kinds");
    }

    for (Connection *conn : {&client, &listener, &checker}) forget_live_connection(*conn);
    return 0;
}
