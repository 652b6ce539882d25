// The secp256k1 adapter: the only gate to libsecp256k1. It owns the process-wide context, so callers
// never see one. Every function returns 1 for success and 0 for failure (no context, a null argument,
// or an input the library rejects), except nostr_secp256k1_context_destroy. Records that a function
// makes are written only on success.
#pragma once
#include <cstddef>

// Opaque byte copies of the library's records, of the same sizes; any byte alignment will do.
typedef struct { unsigned char data[64]; } nostr_secp256k1_pubkey;
typedef struct { unsigned char data[64]; } nostr_secp256k1_xonly_pubkey;
typedef struct { unsigned char data[96]; } nostr_secp256k1_keypair;

/** Creates and randomises the context if none exists. Returns 1 when a context exists afterwards. */
int nostr_secp256k1_context_create(void);
/** Destroys the context if there is one. */
void nostr_secp256k1_context_destroy(void);
/** Fills count bytes of buf from /dev/urandom in one read. Works without a context.
 *  Returns 0 for a null buffer, a zero count, or a short or failed read. */
int nostr_secp256k1_get_random_bytes(unsigned char *buf, size_t count);

/** 1 when seckey32 is a valid scalar (1..n-1). */
int nostr_secp256k1_ec_seckey_verify(const unsigned char *seckey32);
/** pubkey = seckey32 * G. */
int nostr_secp256k1_ec_pubkey_create(nostr_secp256k1_pubkey *pubkey, const unsigned char *seckey32);
int nostr_secp256k1_keypair_create(nostr_secp256k1_keypair *keypair, const unsigned char *seckey32);
/** x-only public key of a key pair (the parity is not reported). */
int nostr_secp256k1_keypair_xonly_pub(nostr_secp256k1_xonly_pubkey *pubkey, const nostr_secp256k1_keypair *keypair);
/** Parses a 32-byte x coordinate; 0 when it is not on the curve. */
int nostr_secp256k1_xonly_pubkey_parse(nostr_secp256k1_xonly_pubkey *pubkey, const unsigned char *input32);
int nostr_secp256k1_xonly_pubkey_serialize(unsigned char *output32, const nostr_secp256k1_xonly_pubkey *pubkey);
/** BIP-340 signature of msg32. aux_rand32 may be null (the same as 32 zero bytes). */
int nostr_secp256k1_schnorrsig_sign32(unsigned char *sig64, const unsigned char *msg32,
                                      const nostr_secp256k1_keypair *keypair, const unsigned char *aux_rand32);
/** 1 for a valid BIP-340 signature of the 32-byte message. */
int nostr_secp256k1_schnorrsig_verify(const unsigned char *sig64, const unsigned char *msg32,
                                      const nostr_secp256k1_xonly_pubkey *pubkey);
/** Writes the 33-byte compressed encoding of pubkey. */
int nostr_secp256k1_ec_pubkey_serialize_compressed(unsigned char *output33, const nostr_secp256k1_pubkey *pubkey);
/** seckey32 = (seckey32 + tweak32) mod n, in place; 0 when the tweak is out of range or the sum is zero. */
int nostr_secp256k1_ec_seckey_tweak_add(unsigned char *seckey32, const unsigned char *tweak32);
/** Parses an encoded public key of inputlen bytes; the library decides which encodings it accepts. */
int nostr_secp256k1_ec_pubkey_parse(nostr_secp256k1_pubkey *pubkey, const unsigned char *input, size_t inputlen);
/** ECDH with the library's hash-callback form: hashfp(output, x32, y32, data) fills output.
 *  A null hashfp selects the library's default (SHA-256 of the compressed point). */
int nostr_secp256k1_ecdh(unsigned char *output, const nostr_secp256k1_pubkey *pubkey, const unsigned char *seckey32,
                         int (*hashfp)(unsigned char *output, const unsigned char *x32, const unsigned char *y32,
                                       void *data),
                         void *data);
