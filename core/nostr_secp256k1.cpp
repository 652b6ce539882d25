/*
 * Wraps libsecp256k1 behind one process-wide context and plain byte records. The context has to be
 * created first; until then, and again after it is destroyed, the curve functions return 0. A
 * typical call checks its pointers, copies the caller's record into a library-typed local, calls
 * the library, and copies a result back only when that succeeded. Locals that hold a secret key
 * are wiped before the function returns.
 */
#include "nostr_secp256k1.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <secp256k1.h>
#include <secp256k1_ecdh.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include "internal.h"

// The record copies below take their length from one side only, so a library build with other
// record sizes has to fail here, not overrun at run time.
static_assert(sizeof(secp256k1_pubkey) == sizeof(nostr_secp256k1_pubkey));
static_assert(sizeof(secp256k1_xonly_pubkey) == sizeof(nostr_secp256k1_xonly_pubkey));
static_assert(sizeof(secp256k1_keypair) == sizeof(nostr_secp256k1_keypair));

// Null means stopped. The pointer has no lock, so creating or destroying the context must not
// overlap with other calls that use it.
static secp256k1_context *g_ctx = nullptr;

namespace {
// The caller's records may sit at any alignment, so they travel through typed locals.
template <typename Lib, typename Ours> Lib to_lib(const Ours *in) {
    Lib out;
    std::memcpy(&out, in->data, sizeof out);
    return out;
}
// Called after the library has reported success, which keeps the caller's record untouched on
// failure.
template <typename Lib, typename Ours> void from_lib(Ours *out, const Lib &in) {
    std::memcpy(out->data, &in, sizeof out->data);
}
} // namespace

int nostr_secp256k1_context_create(void) {
    if (g_ctx) return 1;
    g_ctx = secp256k1_context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY);
    if (!g_ctx) return 0;
    unsigned char seed[32];
    // The seed blinds the context's secret-key arithmetic against side channels. Random bytes come
    // first and need no context; if they fail, the randomise call is skipped.
    int ok = nostr_secp256k1_get_random_bytes(seed, sizeof seed) && secp256k1_context_randomize(g_ctx, seed);
    secure_wipe(seed, sizeof seed);
    // An unblinded context is not kept, so a non-null g_ctx is also a randomised one.
    if (!ok) {
        secp256k1_context_destroy(g_ctx);
        g_ctx = nullptr;
        return 0;
    }
    return 1;
}

void nostr_secp256k1_context_destroy(void) {
    if (!g_ctx) return;
    secp256k1_context_destroy(g_ctx);
    // Clearing the pointer makes a second destroy harmless and lets a later create build a new
    // context.
    g_ctx = nullptr;
}

int nostr_secp256k1_get_random_bytes(unsigned char *buf, size_t count) {
    if (!buf || count == 0) return 0;
    // O_CLOEXEC keeps the descriptor from being inherited by a program that another thread starts
    // meanwhile.
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ssize_t got = read(fd, buf, count);
    close(fd);
    // The sign is tested before the cast, because -1 would turn into a huge size. After a short
    // read buf may be partly filled, yet the result is 0.
    return got >= 0 && static_cast<size_t>(got) == count ? 1 : 0;
}

int nostr_secp256k1_ec_seckey_verify(const unsigned char *seckey32) {
    if (!g_ctx || !seckey32) return 0;
    return secp256k1_ec_seckey_verify(g_ctx, seckey32);
}

int nostr_secp256k1_ec_pubkey_create(nostr_secp256k1_pubkey *pubkey, const unsigned char *seckey32) {
    if (!g_ctx || !pubkey || !seckey32) return 0;
    secp256k1_pubkey local;
    if (secp256k1_ec_pubkey_create(g_ctx, &local, seckey32) != 1) return 0;
    from_lib(pubkey, local);
    return 1;
}

int nostr_secp256k1_keypair_create(nostr_secp256k1_keypair *keypair, const unsigned char *seckey32) {
    if (!g_ctx || !keypair || !seckey32) return 0;
    secp256k1_keypair local;
    int ok = secp256k1_keypair_create(g_ctx, &local, seckey32) == 1;
    if (ok) from_lib(keypair, local);
    // The record contains the secret key, so the local copy is wiped whether or not the call
    // succeeded.
    secure_wipe(&local, sizeof local);
    return ok ? 1 : 0;
}

int nostr_secp256k1_keypair_xonly_pub(nostr_secp256k1_xonly_pubkey *pubkey, const nostr_secp256k1_keypair *keypair) {
    if (!g_ctx || !pubkey || !keypair) return 0;
    secp256k1_keypair kp = to_lib<secp256k1_keypair>(keypair);
    secp256k1_xonly_pubkey local;
    int ok = secp256k1_keypair_xonly_pub(g_ctx, &local, nullptr, &kp) == 1;
    // Wiping comes before the result is tested, so the failure return is covered too.
    secure_wipe(&kp, sizeof kp);
    if (!ok) return 0;
    from_lib(pubkey, local);
    return 1;
}

int nostr_secp256k1_xonly_pubkey_parse(nostr_secp256k1_xonly_pubkey *pubkey, const unsigned char *input32) {
    if (!g_ctx || !pubkey || !input32) return 0;
    secp256k1_xonly_pubkey local;
    if (secp256k1_xonly_pubkey_parse(g_ctx, &local, input32) != 1) return 0;
    from_lib(pubkey, local);
    return 1;
}

int nostr_secp256k1_xonly_pubkey_serialize(unsigned char *output32, const nostr_secp256k1_xonly_pubkey *pubkey) {
    if (!g_ctx || !output32 || !pubkey) return 0;
    secp256k1_xonly_pubkey local = to_lib<secp256k1_xonly_pubkey>(pubkey);
    return secp256k1_xonly_pubkey_serialize(g_ctx, output32, &local);
}

int nostr_secp256k1_schnorrsig_sign32(unsigned char *sig64, const unsigned char *msg32,
                                      const nostr_secp256k1_keypair *keypair, const unsigned char *aux_rand32) {
    if (!g_ctx || !sig64 || !msg32 || !keypair) return 0;
    secp256k1_keypair kp = to_lib<secp256k1_keypair>(keypair);
    // aux_rand32 is left out of the null check because null is a permitted value. The result is
    // held in a variable so that kp can be wiped before returning.
    int result = secp256k1_schnorrsig_sign32(g_ctx, sig64, msg32, &kp, aux_rand32);
    secure_wipe(&kp, sizeof kp);
    return result;
}

int nostr_secp256k1_schnorrsig_verify(const unsigned char *sig64, const unsigned char *msg32,
                                      const nostr_secp256k1_xonly_pubkey *pubkey) {
    if (!g_ctx || !sig64 || !msg32 || !pubkey) return 0;
    secp256k1_xonly_pubkey local = to_lib<secp256k1_xonly_pubkey>(pubkey);
    return secp256k1_schnorrsig_verify(g_ctx, sig64, msg32, 32, &local);
}

int nostr_secp256k1_ec_pubkey_serialize_compressed(unsigned char *output33, const nostr_secp256k1_pubkey *pubkey) {
    if (!g_ctx || !output33 || !pubkey) return 0;
    secp256k1_pubkey local = to_lib<secp256k1_pubkey>(pubkey);
    // The library reads len as the room in output33 and writes back the length used: one parity
    // byte plus 32 bytes of x.
    size_t len = 33;
    return secp256k1_ec_pubkey_serialize(g_ctx, output33, &len, &local, SECP256K1_EC_COMPRESSED);
}

int nostr_secp256k1_ec_seckey_tweak_add(unsigned char *seckey32, const unsigned char *tweak32) {
    if (!g_ctx || !seckey32 || !tweak32) return 0;
    // The sum is made directly in the caller's buffer. After a 0 the old key must not be assumed
    // to be still there.
    return secp256k1_ec_seckey_tweak_add(g_ctx, seckey32, tweak32);
}

int nostr_secp256k1_ec_pubkey_parse(nostr_secp256k1_pubkey *pubkey, const unsigned char *input, size_t inputlen) {
    if (!g_ctx || !pubkey || !input) return 0;
    secp256k1_pubkey local;
    if (secp256k1_ec_pubkey_parse(g_ctx, &local, input, inputlen) != 1) return 0;
    from_lib(pubkey, local);
    return 1;
}

int nostr_secp256k1_ecdh(unsigned char *output, const nostr_secp256k1_pubkey *pubkey, const unsigned char *seckey32,
                         int (*hashfp)(unsigned char *, const unsigned char *, const unsigned char *, void *),
                         void *data) {
    if (!g_ctx || !output || !pubkey || !seckey32) return 0;
    secp256k1_pubkey local = to_lib<secp256k1_pubkey>(pubkey);
    // output goes straight to the library, with no local copy, because its size depends on hashfp.
    // The caller must provide as many bytes as that callback writes.
    return secp256k1_ecdh(g_ctx, output, &local, seckey32, hashfp, data);
}
