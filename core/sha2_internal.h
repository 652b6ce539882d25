// SHA-512 compression state, private to the core library. It lets a caller hash a fixed prefix once
// and finish many messages from there: PBKDF2 keeps the HMAC inner and outer pad states this way
// instead of hashing both 128-byte pads again in every iteration.
#pragma once
#include <cstddef>
#include <cstdint>

struct sha512_midstate {
    uint64_t h[8];
    uint64_t compressed_bytes; // length of the prefix fed so far, always a multiple of 128
};

/** Sets s to the SHA-512 initial hash value, nothing fed. */
void sha512_midstate_init(sha512_midstate *s);

/** Feeds one whole 128-byte block into s. */
void sha512_midstate_compress(sha512_midstate *s, const unsigned char *block128);

/** Writes into hash64 the SHA-512 digest of (the prefix fed into s) followed by tail_len bytes of tail,
 *  padded as SHA-512 pads. s is not changed, so one state can finish many messages; tail may be null
 *  when tail_len is 0, and hash64 may overlap tail. Scratch copies of the state are wiped. */
void sha512_midstate_finish(const sha512_midstate *s, const unsigned char *tail, size_t tail_len,
                            unsigned char *hash64);

/** Writes the SHA-512 padding into block128 behind its first len bytes (len <= 111), for a message of
 *  total_bytes bytes in all that ends with those len bytes. */
void sha512_pad_last_block(unsigned char *block128, size_t len, uint64_t total_bytes);

/** Writes the eight hash words of s as 64 big-endian bytes: the digest, once the padded last block
 *  has been fed with sha512_midstate_compress. */
void sha512_midstate_write_hash(const sha512_midstate *s, unsigned char *hash64);
