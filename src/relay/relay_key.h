// The relay's own key: the pubkey NIP-11 names as `self`, which signs the events the relay
// publishes itself (the member list, additions and removals, roles, invite codes). The secret is
// read from a file of the operator's and never written anywhere else: no log line, metric or
// error carries it.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "nostr/event.h"

struct RelayKey {
    std::array<unsigned char, 32> secret{};
    std::string pubkey; // 64 lowercase hex; empty while no key is loaded
    RelayKey() = default;
    RelayKey(const RelayKey &) = default;
    RelayKey &operator=(const RelayKey &) = default;
    ~RelayKey();
};

// Written by main (or the tool) before serving; read-only after, by any thread.
extern RelayKey g_relay_key;

/** Reads the key at path, or makes it when the file is missing: 32 bytes from getrandom, written
 *  as 64 hex digits and a newline to a new file of mode 0600 (its directory must exist). A file
 *  that group or others may read or write, or that holds anything but 32 bytes (raw) or 64 hex
 *  digits (with an optional newline), or a secret that is no valid key, is refused: false with a
 *  line in error that names the file and the fault, never the bytes, and key unchanged. created
 *  receives whether the file was made by this call. The core library must be started. Any thread. */
bool load_relay_key(const std::string &path, RelayKey &key, bool &created, std::string &error);

/** An event by key of kind, tags and content at created_at: id and BIP-340 signature (with fresh
 *  auxiliary randomness) made, its facts filled, received_at set to created_at. Null when the
 *  key is not loaded or signing fails. Any thread. */
EventPtr sign_relay_event(const RelayKey &key, int64_t kind, std::vector<std::vector<std::string>> tags,
                          std::string content, int64_t created_at);
