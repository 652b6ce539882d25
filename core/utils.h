// The crypto unit's public interface, by family. Status results are 0 (NOSTR_SUCCESS) or -1
// (NOSTR_ERROR_INVALID_INPUT) unless a function says otherwise; nothing here prints or logs.
#pragma once
#include <cstddef>
#include <cstdint>

// ---- Start and stop of the crypto layer -------------------------------------------------------

/** Creates the curve context (see nostr_secp256k1_context_create). Returns 0, or -1 on failure. */
int nostr_crypto_init(void);
/** Destroys the curve context if there is one. */
void nostr_crypto_cleanup(void);

// ---- Keys, Schnorr signing and ECDH (need the library started) --------------------------------

/** 0 when private_key32 is a valid secp256k1 scalar; -1 when null, invalid, or the library is stopped. */
int nostr_ec_private_key_verify(const unsigned char *private_key32);
/** Writes the 32-byte BIP-340 x-only public key (x of private_key32 * G, y parity dropped).
 *  -1 for a null pointer, an invalid key or a stopped library; public_key32 is then untouched. */
int nostr_ec_public_key_from_private_key(const unsigned char *private_key32, unsigned char *public_key32);
/** BIP-340 signature of the 32-byte digest hash32 (used as is, not hashed again) into sig64. No auxiliary
 *  randomness: the same key and digest always give the same signature. -1 for a null pointer, an invalid
 *  key or a stopped library; sig64 is then not to be used. */
int nostr_schnorr_sign(const unsigned char *private_key32, const unsigned char *hash32, unsigned char *sig64);
/** BIP-340 signature of hash32 with the 32 bytes of auxiliary randomness aux_rand32 (fresh random
 *  bytes for each signature hide the key from side channels of the nonce computation). The same
 *  contract as nostr_schnorr_sign otherwise; a null aux_rand32 gives -1. */
int nostr_schnorr_sign_aux(const unsigned char *private_key32, const unsigned char *hash32,
                           const unsigned char *aux_rand32, unsigned char *sig64);
/** 0 when sig64 is a valid BIP-340 signature of the 32-byte digest hash32 by the x-only
 *  public_key32; -1 otherwise (also for a key that is no curve x coordinate, a null pointer or a
 *  stopped library). */
int nostr_schnorr_verify(const unsigned char *public_key32, const unsigned char *hash32, const unsigned char *sig64);
/** Fills len (1 or more) bytes of buf from the system random device. -1 for a null buffer, len 0
 *  or a short read; buf is then not to be used. Works without the library started. */
int nostr_random_bytes(unsigned char *buf, size_t len);
/** Another name for nostr_schnorr_sign. */
int nostr_ec_sign(const unsigned char *private_key32, const unsigned char *hash32, unsigned char *sig64);
/** ECDH: the raw 32-byte x coordinate of private_key32 * P, P the even-y point with the x-only
 *  peer_public_key32; not hashed, and the same for both parties whatever their keys' y parity.
 *  -1 for a null pointer, a peer key that is no curve x coordinate, an invalid private key or a
 *  stopped library; shared_secret32 is then not to be used. */
int ecdh_shared_secret(const unsigned char *private_key32, const unsigned char *peer_public_key32,
                       unsigned char *shared_secret32);

// ---- Hex and Base64 (stateless; pointers are not checked) -------------------------------------

/** Writes 2*len lowercase hex digits and a NUL into hex (at least 2*len + 1 bytes). */
void nostr_bytes_to_hex(const unsigned char *bytes, size_t len, char *hex);
/** Decodes exactly len bytes from a NUL-terminated hex text of exactly 2*len digits (either case).
 *  A wrong length writes nothing; at a bad pair the bytes before it have been written. */
int nostr_hex_to_bytes(const char *hex, unsigned char *bytes, size_t len);
/** Standard padded Base64 of len bytes into out (size out_size, needs 4*ceil(len/3) + 1).
 *  Returns the characters written (no NUL counted); 0 when out_size is too small (nothing written)
 *  or len is 0 (the empty string written). */
size_t base64_encode(const unsigned char *data, size_t len, char *out, size_t out_size);
/** Decodes NUL-terminated Base64 into out (3 bytes per started group of 4). Returns the bytes written,
 *  0 for empty or invalid text. Unpadded last groups are accepted; groups after padding are decoded too.
 *  Any character outside the alphabet, white space included, or "=" in a group's first two places,
 *  makes the text invalid; out may then hold the bytes of the groups before it. */
size_t base64_decode(const char *in, unsigned char *out);

// ---- SHA-256 and SHA-512 ------------------------------------------------------------------------

typedef struct {
    uint32_t state[8];
    unsigned char buffer[64];
    uint64_t bit_count;  // bits of the full blocks compressed so far
    uint64_t buffer_len; // valid bytes in buffer, 0..63 between calls
} nostr_sha256_ctx;

/** SHA-256 of len bytes into hash32. -1 for a null pointer, also when len is 0; hash32 is then untouched. */
int nostr_sha256(const unsigned char *data, size_t len, unsigned char *hash32);
/** Opens a stream: initial state, bit_count and buffer_len zero. -1 for a null ctx. */
int nostr_sha256_init(nostr_sha256_ctx *ctx);
/** Feeds len bytes of any size; the digest is that of all chunks concatenated. -1 for a null pointer,
 *  also when len is 0 (an empty chunk needs a valid pointer); ctx is then untouched. */
int nostr_sha256_update(nostr_sha256_ctx *ctx, const unsigned char *data, size_t len);
/** Writes the digest and wipes every field of ctx; a new init is needed before reuse.
 *  On failure (null pointer) ctx is unchanged and can still be finished. */
int nostr_sha256_final(nostr_sha256_ctx *ctx, unsigned char *hash32);
/** SHA-256 of a file's bytes, read in 4096-byte chunks. -1 for a null pointer, a file that cannot be
 *  opened, or a read error (hash32 untouched). The file is closed on every path. */
int nostr_sha256_file_stream(const char *filename, unsigned char *hash32);
/** SHA-512 of len bytes into hash64. -1 for a null pointer, also when len is 0; hash64 is then untouched. */
int nostr_sha512(const unsigned char *data, size_t len, unsigned char *hash64);

// ---- HMAC, HKDF and PBKDF2 ------------------------------------------------------------------
// Pure functions: no library start needed. Heap scratch is wiped and released before they return.

/** HMAC-SHA256 (RFC 2104) into output32. A null key, data or output pointer gives -1, also with a
 *  length of 0; so does running out of memory. output32 may be the key's or the message's own memory,
 *  and it is written only on success. */
int nostr_hmac_sha256(const unsigned char *key, size_t key_len, const unsigned char *data, size_t data_len,
                      unsigned char *output32);
/** HMAC-SHA512 into output64; the same contract as nostr_hmac_sha256. */
int nostr_hmac_sha512(const unsigned char *key, size_t key_len, const unsigned char *data, size_t data_len,
                      unsigned char *output64);
/** HKDF-Extract (RFC 5869) with HMAC-SHA256 into prk32. A null or empty salt is 32 zero bytes; empty
 *  ikm (non-null pointer) is allowed. -1 for a null ikm or prk32. */
int nostr_hkdf_extract(const unsigned char *salt, size_t salt_len, const unsigned char *ikm, size_t ikm_len,
                       unsigned char *prk32);
/** HKDF-Expand with HMAC-SHA256 into okm_len bytes of okm, okm_len 1..8160. A null info counts as
 *  empty whatever info_len says. -1 for a bad okm_len, a null prk or okm (okm untouched), or a failed
 *  HMAC (okm may then hold the blocks already made). */
int nostr_hkdf_expand(const unsigned char *prk, size_t prk_len, const unsigned char *info, size_t info_len,
                      unsigned char *okm, size_t okm_len);
/** Extract then expand, with the contracts of both. */
int nostr_hkdf(const unsigned char *salt, size_t salt_len, const unsigned char *ikm, size_t ikm_len,
               const unsigned char *info, size_t info_len, unsigned char *okm, size_t okm_len);
/** PBKDF2 (RFC 8018) with HMAC-SHA512 keyed by the password. iterations >= 1; output_len must be a
 *  non-zero multiple of 64 (no cut last block: 16 or 100 give -1). Empty password or salt (non-null
 *  pointers) are allowed. On an argument error the output is untouched. */
int nostr_pbkdf2_hmac_sha512(const unsigned char *password, size_t password_len, const unsigned char *salt,
                             size_t salt_len, int iterations, unsigned char *output, size_t output_len);

// ---- RFC 6979 -----------------------------------------------------------------------------------

/** Deterministic secp256k1 nonce k (RFC 6979 section 3.2, HMAC-SHA256) into k_out32, always in 1..n-1.
 *  The message hash is reduced mod n first (bits2octets); the private key is not validated. -1 for a null
 *  pointer (or a DRBG that finds no candidate in 1000 tries); k_out32 is written only on success. */
int nostr_rfc6979_generate_k(const unsigned char *private_key32, const unsigned char *message_hash32,
                             unsigned char *k_out32);

// ---- BIP-39 (English list; no library start needed) -------------------------------------------

/** Writes the English sentence for 16, 20, 24, 28 or 32 bytes of entropy: 12 to 24 words joined by
 *  single spaces, NUL-terminated. mnemonic needs 9 bytes per word (108 for 12, 216 for 24). -1 for a
 *  null pointer or another length; mnemonic is then untouched. */
int nostr_bip39_mnemonic_from_bytes(const unsigned char *bytes, size_t len, char *mnemonic);
/** 0 when the sentence (its first 1023 bytes) is 12, 15, 18, 21 or 24 list words, exact and lower
 *  case, split at runs of ASCII spaces, and the last word carries the matching checksum. -1 otherwise,
 *  and for a null pointer. */
int nostr_bip39_mnemonic_validate(const char *mnemonic);
/** 64-byte seed: PBKDF2-HMAC-SHA512(NFKD(mnemonic), "mnemonic" + NFKD(passphrase), 2048). A null
 *  passphrase is empty; text that is not valid UTF-8 is used as given; the sentence is not validated.
 *  -1 when seed is null, seed_len is not 64 or mnemonic is null (seed untouched), or memory runs out. */
int nostr_bip39_mnemonic_to_seed(const char *mnemonic, const char *passphrase, unsigned char *seed, size_t seed_len);

// ---- BIP-32 (private derivation only; needs the library started) ------------------------------

typedef struct {
    unsigned char private_key[32];
    unsigned char public_key[33]; // compressed
    unsigned char chain_code[32];
    uint32_t depth;
    // First four bytes of SHA-256 of the parent's compressed public key, big-endian. NOT the BIP-32
    // HASH160 fingerprint: it will not match published xpub fingerprints.
    uint32_t parent_fingerprint;
    uint32_t child_number;
} nostr_hd_key;

/** Master key from a seed of 16..64 bytes (HMAC-SHA512 keyed "Bitcoin seed"); depth, fingerprint and
 *  child number 0. -1 for a null pointer, a bad length, an unusable key or a stopped library; master is
 *  written only on success. */
int nostr_bip32_key_from_seed(const unsigned char *seed, size_t seed_len, nostr_hd_key *master);
/** Private child of parent at index (hardened when the top bit is set, which child_number keeps).
 *  parent and child must be different records: child is zeroed before parent is read. -1 for a null
 *  pointer, a parent at depth 255, a derived key that BIP-32 skips, or a stopped library; the child is
 *  then not to be used (all zero after the depth refusal). */
int nostr_bip32_derive_child(const nostr_hd_key *parent, uint32_t index, nostr_hd_key *child);
/** Derives along path[0..path_len), path_len >= 1; start and result may be the same record. -1 for a
 *  null pointer, an empty path or a failing step, which leaves result as that step left it. */
int nostr_bip32_derive_path(const nostr_hd_key *start, const uint32_t *path, size_t path_len, nostr_hd_key *result);
