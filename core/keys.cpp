// Key checks, x-only public keys, BIP-340 signing and raw-x ECDH, all through the secp256k1 adapter.
#include <cstring>

#include "internal.h"
#include "nostr_secp256k1.h"
#include "utils.h"

namespace {

// ECDH callback: the shared secret is the bare x coordinate, so that both sides get the same bytes
// whichever y their point had (k*(-P) = -(k*P)). The library's default would hash it instead.
int ecdh_hash_function_copy_x(unsigned char *output, const unsigned char *x32, const unsigned char *, void *) {
    std::memcpy(output, x32, 32);
    return 1;
}

} // namespace

int nostr_ec_private_key_verify(const unsigned char *private_key32) {
    if (!private_key32) return -1;
    return nostr_secp256k1_ec_seckey_verify(private_key32) == 1 ? 0 : -1;
}

int nostr_ec_public_key_from_private_key(const unsigned char *private_key32, unsigned char *public_key32) {
    if (!private_key32 || !public_key32) return -1;
    if (nostr_ec_private_key_verify(private_key32) != 0) return -1;
    nostr_secp256k1_pubkey pubkey;
    if (nostr_secp256k1_ec_pubkey_create(&pubkey, private_key32) != 1) return -1;
    unsigned char compressed[33];
    if (nostr_secp256k1_ec_pubkey_serialize_compressed(compressed, &pubkey) != 1) return -1;
    // Dropping the prefix byte drops the y parity: what is left is the BIP-340 key.
    std::memcpy(public_key32, compressed + 1, 32);
    return 0;
}

int nostr_schnorr_sign(const unsigned char *private_key32, const unsigned char *hash32, unsigned char *sig64) {
    if (!hash32 || !sig64) return -1;
    if (!private_key32) return -1;
    if (nostr_ec_private_key_verify(private_key32) != 0) return -1;
    nostr_secp256k1_keypair keypair;
    if (nostr_secp256k1_keypair_create(&keypair, private_key32) != 1) return -1;
    // No auxiliary randomness: the signature is a function of key and digest alone.
    int ok = nostr_secp256k1_schnorrsig_sign32(sig64, hash32, &keypair, nullptr) == 1;
    secure_wipe(&keypair, sizeof keypair);
    return ok ? 0 : -1;
}

int nostr_schnorr_sign_aux(const unsigned char *private_key32, const unsigned char *hash32,
                           const unsigned char *aux_rand32, unsigned char *sig64) {
    if (!private_key32 || !hash32 || !aux_rand32 || !sig64) return -1;
    if (nostr_ec_private_key_verify(private_key32) != 0) return -1;
    nostr_secp256k1_keypair keypair;
    if (nostr_secp256k1_keypair_create(&keypair, private_key32) != 1) return -1;
    int ok = nostr_secp256k1_schnorrsig_sign32(sig64, hash32, &keypair, aux_rand32) == 1;
    secure_wipe(&keypair, sizeof keypair);
    return ok ? 0 : -1;
}

int nostr_schnorr_verify(const unsigned char *public_key32, const unsigned char *hash32, const unsigned char *sig64) {
    if (!public_key32 || !hash32 || !sig64) return -1;
    nostr_secp256k1_xonly_pubkey pubkey;
    if (nostr_secp256k1_xonly_pubkey_parse(&pubkey, public_key32) != 1) return -1;
    return nostr_secp256k1_schnorrsig_verify(sig64, hash32, &pubkey) == 1 ? 0 : -1;
}

int nostr_random_bytes(unsigned char *buf, size_t len) {
    return nostr_secp256k1_get_random_bytes(buf, len) == 1 ? 0 : -1;
}

int nostr_ec_sign(const unsigned char *private_key32, const unsigned char *hash32, unsigned char *sig64) {
    return nostr_schnorr_sign(private_key32, hash32, sig64);
}

int ecdh_shared_secret(const unsigned char *private_key32, const unsigned char *peer_public_key32,
                       unsigned char *shared_secret32) {
    if (!peer_public_key32 || !shared_secret32) return -1;
    if (!private_key32) return -1;
    unsigned char compressed[33];
    compressed[0] = 0x02;
    std::memcpy(compressed + 1, peer_public_key32, 32);
    nostr_secp256k1_pubkey peer;
    if (nostr_secp256k1_ec_pubkey_parse(&peer, compressed, sizeof compressed) != 1) return -1;
    // The ECDH call itself rejects a private key that is zero or not below n.
    if (nostr_secp256k1_ecdh(shared_secret32, &peer, private_key32, ecdh_hash_function_copy_x, nullptr) != 1) {
        return -1;
    }
    return 0;
}
