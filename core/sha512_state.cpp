// Finishing a SHA-512 midstate (sha2_internal.h); the compression itself lives with SHA-512 in sha2.cpp.
#include <cstring>

#include "internal.h"
#include "sha2_internal.h"

namespace {

void store_be64(unsigned char *p, uint64_t v) {
    for (int i = 7; i >= 0; i--) {
        p[i] = static_cast<unsigned char>(v);
        v >>= 8;
    }
}

// Writes the padding after the rest bytes at buf (rest < 128) and returns how many 128-byte blocks
// the padded tail fills: two when the 16-byte length no longer fits behind the 0x80 byte.
size_t append_padding(unsigned char *buf, size_t rest, uint64_t total_bytes) {
    size_t end = rest <= 111 ? 128 : 256;
    buf[rest] = 0x80;
    std::memset(buf + rest + 1, 0, end - 16 - rest - 1);
    // The length is a 128-bit count of bits; byte counts that fit in memory need only its low 67 bits.
    store_be64(buf + end - 16, total_bytes >> 61);
    store_be64(buf + end - 8, total_bytes << 3);
    return end / 128;
}

} // namespace

void sha512_pad_last_block(unsigned char *block128, size_t len, uint64_t total_bytes) {
    append_padding(block128, len, total_bytes);
}

void sha512_midstate_write_hash(const sha512_midstate *s, unsigned char *hash64) {
    for (int i = 0; i < 8; i++) store_be64(hash64 + 8 * i, s->h[i]);
}

void sha512_midstate_finish(const sha512_midstate *s, const unsigned char *tail, size_t tail_len,
                            unsigned char *hash64) {
    sha512_midstate work = *s;
    uint64_t total_bytes = s->compressed_bytes + tail_len;
    size_t offset = 0;
    for (; tail_len - offset >= 128; offset += 128) sha512_midstate_compress(&work, tail + offset);

    unsigned char block[256];
    size_t rest = tail_len - offset;
    if (rest) std::memcpy(block, tail + offset, rest);
    size_t blocks = append_padding(block, rest, total_bytes);
    for (size_t i = 0; i < blocks; i++) sha512_midstate_compress(&work, block + 128 * i);
    sha512_midstate_write_hash(&work, hash64);
    secure_wipe(block, sizeof block);
    secure_wipe(&work, sizeof work);
}
