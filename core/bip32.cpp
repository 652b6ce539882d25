// BIP-32 private derivation: master key from a seed, children by index, chains along a path.
#include <cstdint>
#include <cstring>

#include "internal.h"
#include "nostr_secp256k1.h"
#include "utils.h"

namespace {

constexpr uint32_t HARDENED = 0x80000000u;
constexpr uint32_t MAX_DEPTH = 255;

// Compressed public key of a private key already known to be valid.
int fill_public_key(nostr_hd_key *key) {
    nostr_secp256k1_pubkey point;
    if (nostr_secp256k1_ec_pubkey_create(&point, key->private_key) != 1) return -1;
    return nostr_secp256k1_ec_pubkey_serialize_compressed(key->public_key, &point) == 1 ? 0 : -1;
}

void store_be32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

} // namespace

int nostr_bip32_key_from_seed(const unsigned char *seed, size_t seed_len, nostr_hd_key *master) {
    if (!seed || !master) return -1;
    if (seed_len < 16 || seed_len > 64) return -1;

    static const unsigned char BIP32_SEED_KEY[] = {'B', 'i', 't', 'c', 'o', 'i', 'n', ' ', 's', 'e', 'e', 'd'};
    SecretBytes<64> i;
    if (nostr_hmac_sha512(BIP32_SEED_KEY, sizeof BIP32_SEED_KEY, seed, seed_len, i.data) != 0) return -1;
    // Built aside and copied at the end, so that a refused seed leaves the caller's record as it was.
    nostr_hd_key key = {};
    std::memcpy(key.private_key, i.data, 32);
    std::memcpy(key.chain_code, i.data + 32, 32);
    int rc = nostr_secp256k1_ec_seckey_verify(key.private_key) == 1 ? fill_public_key(&key) : -1;
    if (rc == 0) *master = key;
    secure_wipe(&key, sizeof key);
    return rc;
}

int nostr_bip32_derive_child(const nostr_hd_key *parent, uint32_t index, nostr_hd_key *child) {
    if (!parent || !child) return -1;
    std::memset(child, 0, sizeof *child);
    if (parent->depth >= MAX_DEPTH) return -1;

    // Hardened: 0x00 | private key | index. Normal: compressed public key | index. Both 37 bytes.
    SecretBytes<37> message;
    if (index & HARDENED) {
        message.data[0] = 0x00;
        std::memcpy(message.data + 1, parent->private_key, 32);
    } else {
        std::memcpy(message.data, parent->public_key, 33);
    }
    store_be32(message.data + 33, index);

    SecretBytes<64> i;
    if (nostr_hmac_sha512(parent->chain_code, sizeof parent->chain_code, message.data, sizeof message.data,
                          i.data) != 0) {
        return -1;
    }
    std::memcpy(child->chain_code, i.data + 32, 32);
    std::memcpy(child->private_key, parent->private_key, 32);
    // Fails when IL is n or above or the sum is zero; BIP-32 then skips to the next index, but that
    // choice is the caller's.
    if (nostr_secp256k1_ec_seckey_tweak_add(child->private_key, i.data) != 1) return -1;
    if (nostr_secp256k1_ec_seckey_verify(child->private_key) != 1) return -1;
    if (fill_public_key(child) != 0) return -1;
    child->depth = parent->depth + 1;
    child->child_number = index;

    unsigned char digest[32];
    if (nostr_sha256(parent->public_key, sizeof parent->public_key, digest) != 0) return -1;
    child->parent_fingerprint = static_cast<uint32_t>(digest[0]) << 24 | static_cast<uint32_t>(digest[1]) << 16 |
                                static_cast<uint32_t>(digest[2]) << 8 | digest[3];
    return 0;
}

int nostr_bip32_derive_path(const nostr_hd_key *start, const uint32_t *path, size_t path_len, nostr_hd_key *result) {
    if (!start || !path || !result) return -1;
    if (path_len == 0) return -1;

    // memmove: start and result may be one record.
    std::memmove(result, start, sizeof *result);
    nostr_hd_key working;
    int rc = 0;
    for (size_t n = 0; n < path_len && rc == 0; n++) {
        working = *result;
        rc = nostr_bip32_derive_child(&working, path[n], result);
    }
    secure_wipe(&working, sizeof working);
    return rc;
}
