/*
 * Sets up and tears down the secp256k1 context, turning a zero creation result into -1.
 */
#include "nostr_secp256k1.h"
#include "utils.h"

int nostr_crypto_init(void) {
    return nostr_secp256k1_context_create() ? 0 : -1;
}

void nostr_crypto_cleanup(void) {
    nostr_secp256k1_context_destroy();
}
