/*
 * Checks the text for each library error code, and the starting and stopping of the library. The
 * lifecycle test is one sequence in which every step depends on the state left by the one before,
 * with a key check after each step to tell whether the curve context is up.
 */
#include <gtest/gtest.h>

#include <climits>

#include "nostr_common.h"
#include "nostr_secp256k1.h"
#include "utils.h"

TEST(Strerror, TableOfCodes) {
    struct Case { int code; const char *text; };
    // The unknown rows sit just outside the known codes, such as -6 after -5, -9 before -10 and
    // -38 after -37, with INT_MIN and 1 for values far below and above zero.
    const Case cases[] = {
        {0, "Success"},
        {-1, "Invalid input"},
        {-2, "Cryptographic operation failed"},
        {-3, "Memory allocation failed"},
        {-4, "I/O operation failed"},
        {-5, "Network operation failed"},
        {-10, "NIP-04 invalid format"},
        {-12, "NIP-04 buffer too small"},
        {-13, "NIP-44: Invalid format"},
        {-15, "NIP-44: Buffer too small"},
        {-16, "NIP-05: Invalid identifier format"},
        {-19, "NIP-05: Name not found in .well-known"},
        {-20, "NIP-05: Public key mismatch"},
        {-30, "Event has invalid structure"},
        {-31, "Event has invalid ID"},
        {-33, "Event has invalid signature"},
        {-37, "Event has invalid content"},
        {-6, "Unknown error"},
        {-9, "Unknown error"},
        {-21, "Unknown error"},
        {-29, "Unknown error"},
        {-38, "Unknown error"},
        {INT_MIN, "Unknown error"},
        {1, "Unknown error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(nostr_strerror(c.code), c.text);
    }
}

namespace {
// The number 3, big-endian. A private key is valid when it is neither zero nor as large as the
// curve order, so a refusal of this one means that the library is stopped.
const unsigned char kValidKey[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3};
bool curve_works() { return nostr_secp256k1_ec_seckey_verify(kValidKey) == 1; }
} // namespace

TEST(Lifecycle, StartStopStateTable) {
    nostr_cleanup(); // whatever an earlier test left
    EXPECT_FALSE(curve_works());
    nostr_cleanup(); // stopped -> stopped: nothing happens
    EXPECT_FALSE(curve_works());

    ASSERT_EQ(nostr_init(), NOSTR_SUCCESS);
    EXPECT_TRUE(curve_works());
    ASSERT_EQ(nostr_init(), NOSTR_SUCCESS); // started -> started, no second context
    EXPECT_TRUE(curve_works());

    nostr_cleanup(); // one cleanup stops it, however many inits came before
    EXPECT_FALSE(curve_works());
    nostr_cleanup();
    EXPECT_FALSE(curve_works());

    ASSERT_EQ(nostr_init(), NOSTR_SUCCESS); // restart makes a fresh context
    EXPECT_TRUE(curve_works());
    nostr_cleanup();

    // The crypto-level pair alone brings the curve up and down, without nostr_init.
    EXPECT_EQ(nostr_crypto_init(), 0);
    EXPECT_TRUE(curve_works());
    nostr_crypto_cleanup();
    EXPECT_FALSE(curve_works());
}
