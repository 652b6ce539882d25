/*
 * Gives each core error code a constant text and ties library start and stop to the crypto layer.
 * nostr_strerror is a pure lookup that works whether or not the library is started, while
 * nostr_init and nostr_cleanup just forward and hold no state here.
 */
#include "nostr_common.h"
#include "utils.h"

// The texts are string literals, so callers must not free or change them. A code without a case
// falls to the default: -6, which the header leaves unassigned, gives "Unknown error". A code
// added to the header needs its own case here.
const char *nostr_strerror(int error_code) {
    switch (error_code) {
    case NOSTR_SUCCESS: return "Success";
    case NOSTR_ERROR_INVALID_INPUT: return "Invalid input";
    case NOSTR_ERROR_CRYPTO_FAILED: return "Cryptographic operation failed";
    case NOSTR_ERROR_MEMORY_FAILED: return "Memory allocation failed";
    case NOSTR_ERROR_IO_FAILED: return "I/O operation failed";
    case NOSTR_ERROR_NETWORK_FAILED: return "Network operation failed";
    case NOSTR_ERROR_NIP04_INVALID_FORMAT: return "NIP-04 invalid format";
    case NOSTR_ERROR_NIP04_DECRYPT_FAILED: return "NIP-04 decryption failed";
    case NOSTR_ERROR_NIP04_BUFFER_TOO_SMALL: return "NIP-04 buffer too small";
    case NOSTR_ERROR_NIP44_INVALID_FORMAT: return "NIP-44: Invalid format";
    case NOSTR_ERROR_NIP44_DECRYPT_FAILED: return "NIP-44: Decryption failed";
    case NOSTR_ERROR_NIP44_BUFFER_TOO_SMALL: return "NIP-44: Buffer too small";
    case NOSTR_ERROR_NIP05_INVALID_IDENTIFIER: return "NIP-05: Invalid identifier format";
    case NOSTR_ERROR_NIP05_HTTP_FAILED: return "NIP-05: HTTP request failed";
    case NOSTR_ERROR_NIP05_JSON_FAILED: return "NIP-05: JSON parsing failed";
    case NOSTR_ERROR_NIP05_NAME_NOT_FOUND: return "NIP-05: Name not found in .well-known";
    case NOSTR_ERROR_NIP05_PUBKEY_MISMATCH: return "NIP-05: Public key mismatch";
    case NOSTR_ERROR_EVENT_INVALID_STRUCTURE: return "Event has invalid structure";
    case NOSTR_ERROR_EVENT_INVALID_ID: return "Event has invalid ID";
    case NOSTR_ERROR_EVENT_INVALID_PUBKEY: return "Event has invalid public key";
    case NOSTR_ERROR_EVENT_INVALID_SIGNATURE: return "Event has invalid signature";
    case NOSTR_ERROR_EVENT_INVALID_CREATED_AT: return "Event has invalid timestamp";
    case NOSTR_ERROR_EVENT_INVALID_KIND: return "Event has invalid kind";
    case NOSTR_ERROR_EVENT_INVALID_TAGS: return "Event has invalid tags";
    case NOSTR_ERROR_EVENT_INVALID_CONTENT: return "Event has invalid content";
    default: return "Unknown error";
    }
}

int nostr_init(void) {
    // The crypto layer signals success with 0. Any other value becomes the one code
    // NOSTR_ERROR_CRYPTO_FAILED, so the caller cannot tell the causes apart.
    return nostr_crypto_init() == 0 ? NOSTR_SUCCESS : NOSTR_ERROR_CRYPTO_FAILED;
}

void nostr_cleanup(void) {
    nostr_crypto_cleanup();
}
