// pellmire-admin: the relay's key.
#include <cstdio>
#include <string>

#include "admin.h"
#include "app/config.h"
#include "nip19.h"
#include "relay/relay_key.h"
#include "utils.h"

namespace {

bool load_key() {
    bool created = false;
    std::string error;
    if (!load_relay_key(relay_key_path(), g_relay_key, created, error)) {
        admin_error(error);
        return false;
    }
    return true;
}

} // namespace

int run_relay_key() {
    if (!load_key()) return 1;
    unsigned char bytes[32];
    char npub[NOSTR_NIP19_KEY_SIZE];
    if (nostr_hex_to_bytes(g_relay_key.pubkey.c_str(), bytes, 32) != 0 || nostr_nip19_encode_key("npub", bytes, npub) != 0) {
        admin_error("cannot name the relay's pubkey");
        return 1;
    }
    std::printf("%s\n%s\n", g_relay_key.pubkey.c_str(), npub);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
