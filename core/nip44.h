// Encrypted payloads between two keys, version 2 (NIP-44): a conversation key from ECDH and
// HKDF, per-message keys from it and a nonce, ChaCha20 (libsodium) over the padded text,
// HMAC-SHA256 over nonce and ciphertext, Base64 of version, nonce, ciphertext and MAC.
// Results are NOSTR_SUCCESS or a negative NOSTR_ERROR_... code; nothing here prints. Heap scratch
// is wiped and released before a function returns. Any thread.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint64_t NOSTR_NIP44_MAX_PLAINTEXT = 0xffffffffu;

/** The conversation key of private_key32 and the x-only peer public_key32 (the same from either
 *  side) into conversation_key32. Needs the library started. NOSTR_ERROR_INVALID_INPUT for a null
 *  pointer, a private key outside 1..n-1, or a public key that is no curve x coordinate;
 *  NOSTR_ERROR_CRYPTO_FAILED when the curve or HKDF fails. conversation_key32 is then not to be used. */
int nostr_nip44_conversation_key(const unsigned char *private_key32, const unsigned char *public_key32,
                                 unsigned char *conversation_key32);

/** The message keys of a conversation key and a 32-byte nonce: 32-byte ChaCha20 key, 12-byte
 *  ChaCha20 nonce, 32-byte HMAC key. NOSTR_ERROR_INVALID_INPUT for a null pointer. */
int nostr_nip44_message_keys(const unsigned char *conversation_key32, const unsigned char *nonce32,
                             unsigned char *chacha_key32, unsigned char *chacha_nonce12, unsigned char *hmac_key32);

/** The padded length of a plaintext of len bytes (32 at least, then steps that grow with the
 *  length), not counting the length prefix; 0 for len 0 or above NOSTR_NIP44_MAX_PLAINTEXT. */
uint64_t nostr_nip44_padded_length(uint64_t len);

/** Buffer size for the payload of a plaintext of len bytes: its Base64 characters and a NUL.
 *  0 for a length that cannot be encrypted. */
size_t nostr_nip44_payload_size(size_t len);

/** Encrypts len bytes with conversation_key32 and nonce32 (null: 32 fresh random bytes; a given
 *  nonce must never be used twice with one key) into payload, NUL-terminated.
 *  NOSTR_ERROR_INVALID_INPUT for a null key, plaintext or payload; NOSTR_ERROR_NIP44_INVALID_FORMAT
 *  for len 0 or above NOSTR_NIP44_MAX_PLAINTEXT; NOSTR_ERROR_NIP44_BUFFER_TOO_SMALL when
 *  payload_size is below nostr_nip44_payload_size(len); NOSTR_ERROR_MEMORY_FAILED or
 *  NOSTR_ERROR_CRYPTO_FAILED when scratch, randomness or a primitive fails. payload is written
 *  only on success. */
int nostr_nip44_encrypt(const unsigned char *conversation_key32, const unsigned char *nonce32,
                        const unsigned char *plaintext, size_t len, char *payload, size_t payload_size);

/** Decrypts the NUL-terminated payload with conversation_key32 into plaintext (plaintext_size
 *  bytes), its length into *plaintext_len. NOSTR_ERROR_INVALID_INPUT for a null pointer;
 *  NOSTR_ERROR_NIP44_INVALID_FORMAT for a payload that starts with "#" or is not version 2,
 *  is shorter than 132 characters, is not padded Base64, or decodes to fewer than 99 bytes;
 *  NOSTR_ERROR_NIP44_DECRYPT_FAILED when the MAC does not match (checked in constant time
 *  before anything is decrypted) or the padding is not what the length prefix asks;
 *  NOSTR_ERROR_NIP44_BUFFER_TOO_SMALL when the plaintext does not fit (payload_length * 3 / 4
 *  bytes always do); NOSTR_ERROR_MEMORY_FAILED or NOSTR_ERROR_CRYPTO_FAILED as for encryption.
 *  plaintext and *plaintext_len are written only on success. */
int nostr_nip44_decrypt(const unsigned char *conversation_key32, const char *payload, unsigned char *plaintext,
                        size_t plaintext_size, size_t *plaintext_len);
