// SHA-256 and SHA-512 (FIPS 180-4), the library's own code. SHA-256 has two compression paths:
// the portable one and one on the x86 SHA extensions, picked once per process from cpuid.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "nostr_common.h"
#include "utils.h"
#include "internal.h"
#include "sha2_internal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
// This says only that the SHA path is compiled in. Whether it runs is decided by cpu_has_sha_ni on
// the actual processor.
#define SHA2_HAVE_X86 1
#else
#define SHA2_HAVE_X86 0
#endif

namespace {

// Shared by the one-shot and the streaming functions, which must start from the same state to give
// equal digests.
constexpr uint32_t SHA256_INIT[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// The 16-byte alignment is required: the SHA extension path reads four constants at a time with an
// aligned load, at K + 4 * g, which is 16 * g bytes in.
alignas(16) constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint64_t SHA512_INIT[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                     0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                     0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

constexpr uint64_t K512[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

// n must lie in 1..31 here and 1..63 for the 64-bit form. A count of 0 would shift by the full
// width, which is undefined.
constexpr uint32_t rotr32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
constexpr uint64_t rotr64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// Works byte by byte, so p needs no alignment and the host byte order does not matter. Each byte
// is widened before its shift; a plain byte would be promoted to int, and 0x80 << 24 does not fit
// there.
uint32_t load_be32(const unsigned char *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint64_t load_be64(const unsigned char *p) {
    return (uint64_t{load_be32(p)} << 32) | load_be32(p + 4);
}

void store_be32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// The high half goes first, which keeps the eight bytes big-endian as a whole.
void store_be64(unsigned char *p, uint64_t v) {
    store_be32(p, static_cast<uint32_t>(v >> 32));
    store_be32(p + 4, static_cast<uint32_t>(v));
}

// ---- SHA-256 compression ------------------------------------------------------------------------

void sha256_transform(uint32_t state[8], const unsigned char block[64]) {
    uint32_t w[64];
    for (int t = 0; t < 16; t++) w[t] = load_be32(block + 4 * t);
    // The first 16 words are the block itself and the rest are derived from earlier ones. For
    // example w[16] comes from w[0], w[1], w[9] and w[14]. Sums wrap modulo 2^32 by design.
    for (int t = 16; t < 64; t++) {
        const uint32_t s0 = rotr32(w[t - 15], 7) ^ rotr32(w[t - 15], 18) ^ (w[t - 15] >> 3);
        const uint32_t s1 = rotr32(w[t - 2], 17) ^ rotr32(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; t++) {
        const uint32_t t1 = h + (rotr32(e, 6) ^ rotr32(e, 11) ^ rotr32(e, 25)) + ((e & f) ^ (~e & g)) + K[t] + w[t];
        const uint32_t t2 = (rotr32(a, 2) ^ rotr32(a, 13) ^ rotr32(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // The variables move down from h to a, so each is copied before it is overwritten. Both t1
        // and t2 must be computed before this, from the old values.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // The working variables are added to the state the block started from, which chains this block
    // to those before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

// With nblocks 0 the state is unchanged and blocks is not read, so callers may pass a message
// shorter than one block without a special case.
void sha256_compress_portable(uint32_t state[8], const unsigned char *blocks, size_t nblocks) {
    for (size_t i = 0; i < nblocks; i++) sha256_transform(state, blocks + 64 * i);
}

#if SHA2_HAVE_X86
// The SHA extensions keep the state as the two lanes ABEF and CDGH, and each sha256rnds2 does two
// rounds, so one group of four message words costs two of them. The message schedule runs three
// groups ahead: msg1 starts W[t+16] from the group just consumed, msg2 finishes it once the group
// three ahead is known. The state stays in registers across all blocks of one call.
__attribute__((target("sha,sse4.1,ssse3")))
void sha256_compress_shani(uint32_t state[8], const unsigned char *blocks, size_t nblocks) {
    // Reverses the bytes inside each 32-bit lane but keeps the lane order, so the big-endian
    // message words become native integers with the first word in the lowest lane.
    const __m128i byteswap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);

    // Register names list the lanes from highest to lowest: state[0], which is a, sits in the
    // lowest lane of dcba.
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state + 4));
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    // Takes the low half of cdab (a, b) above the high half of efgh (e, f). The blend below joins
    // the two remaining halves, c, d and g, h.
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

    for (size_t n = 0; n < nblocks; n++, blocks += 64) {
        const __m128i abef_in = abef;
        const __m128i cdgh_in = cdgh;
        // A ring of four slots: group g, words 4g to 4g+3, lives in msg[g % 4] and replaces group
        // g-4.
        __m128i msg[4];
#pragma GCC unroll 16
        for (int g = 0; g < 16; g++) {
            __m128i &cur = msg[g % 4];
            if (g < 4) cur = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(blocks + 16 * g)), byteswap);
            __m128i wk = _mm_add_epi32(cur, _mm_load_si128(reinterpret_cast<const __m128i *>(K + 4 * g)));
            // The instruction uses the two low lanes of wk and returns the new ABEF, while the old
            // ABEF serves as the new CDGH. The two variables therefore swap roles here, and the
            // second call below swaps them back.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
            if (g >= 3 && g < 15) {
                __m128i &next = msg[(g + 1) % 4];
                // Adds the W[t-7] terms, which straddle two groups. At g = 3 the next group is
                // words 16 to 19, and the shift by 4 bytes picks words 9 to 12 out of groups 2 and
                // 3.
                next = _mm_add_epi32(next, _mm_alignr_epi8(cur, msg[(g + 3) % 4], 4));
                next = _mm_sha256msg2_epu32(next, cur);
            }
            // Moves the two high lanes into the low half, where the next two rounds look for them.
            wk = _mm_shuffle_epi32(wk, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
            // This overwrites group g-1, so it must come after the alignr step above, which still
            // needs that group's plain words. At g = 1 it begins group 4 from groups 0 and 1; g =
            // 12 begins group 15, the last one.
            if (g >= 1 && g < 13) msg[(g + 3) % 4] = _mm_sha256msg1_epu32(msg[(g + 3) % 4], cur);
        }
        abef = _mm_add_epi32(abef, abef_in);
        cdgh = _mm_add_epi32(cdgh, cdgh_in);
    }

    // Undoes the lane order from the start of the function, so the state in memory has the same
    // layout as on the portable path.
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    dcba = _mm_blend_epi16(feba, dchg, 0xF0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state + 4), hgfe);
}

// All three features are needed because the compiler may use any of them in the function marked
// with that target. A processor without the requested cpuid leaf counts as having no support.
bool cpu_has_sha_ni() {
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    // Both flags are saved now because the next cpuid call overwrites ecx.
    const bool ssse3 = ecx & bit_SSSE3;
    const bool sse41 = ecx & bit_SSE4_1;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    return ssse3 && sse41 && (ebx & bit_SHA);
}
#else
bool cpu_has_sha_ni() { return false; }
#endif

// Relaxed order is enough, as the flag guards no other data. Both paths leave the same state, so a
// change between two calls does not alter a digest.
std::atomic<bool> g_sha256_force_portable{false};

bool sha256_use_shani() {
    // A function-local static is initialised once even when several threads arrive together, so
    // cpuid is not queried for each hash.
    static const bool available = cpu_has_sha_ni();
    return available && !g_sha256_force_portable.load(std::memory_order_relaxed);
}

void sha256_compress(uint32_t state[8], const unsigned char *blocks, size_t nblocks) {
#if SHA2_HAVE_X86
    if (sha256_use_shani()) {
        sha256_compress_shani(state, blocks, nblocks);
        return;
    }
#endif
    sha256_compress_portable(state, blocks, nblocks);
}

// Pads the last partial block (r < 64 bytes, already copied to block[0..r)) with 0x80, zeros and
// the 64-bit length, compressing one or two blocks.
void sha256_pad_and_compress(uint32_t state[8], unsigned char block[64], size_t r, uint64_t bit_len) {
    // The 0x80 byte always fits because r is below 64. The last 8 bytes of the final block are
    // reserved for the length, so marker and data may fill at most 56. With r = 55 one block
    // suffices; with r = 56 the marker makes it 57 and a second block is needed.
    block[r++] = 0x80;
    if (r > 56) {
        std::memset(block + r, 0, 64 - r);
        sha256_compress(state, block, 1);
        // The second block then holds zeros from its first byte up to the length.
        r = 0;
    }
    std::memset(block + r, 0, 56 - r);
    store_be64(block + 56, bit_len);
    sha256_compress(state, block, 1);
}

// ---- SHA-512 compression ------------------------------------------------------------------------

void sha512_transform(uint64_t state[8], const unsigned char block[128]) {
    uint64_t w[80];
    for (int t = 0; t < 16; t++) w[t] = load_be64(block + 8 * t);
    for (int t = 16; t < 80; t++) {
        const uint64_t s0 = rotr64(w[t - 15], 1) ^ rotr64(w[t - 15], 8) ^ (w[t - 15] >> 7);
        const uint64_t s1 = rotr64(w[t - 2], 19) ^ rotr64(w[t - 2], 61) ^ (w[t - 2] >> 6);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 80; t++) {
        const uint64_t t1 = h + (rotr64(e, 14) ^ rotr64(e, 18) ^ rotr64(e, 41)) + ((e & f) ^ (~e & g)) + K512[t] + w[t];
        const uint64_t t2 = (rotr64(a, 28) ^ rotr64(a, 34) ^ rotr64(a, 39)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

} // namespace

// ---- SHA-512 state for callers that reuse a prefix (sha2_internal.h) ----------------------------

void sha512_midstate_init(sha512_midstate *s) {
    std::memcpy(s->h, SHA512_INIT, sizeof s->h);
    s->compressed_bytes = 0;
}

// Takes exactly one whole block and adds no padding. The counter is in bytes, unlike bit_count in
// the SHA-256 context, and whoever finishes the hash must include it in the length. Pointers are
// not checked.
void sha512_midstate_compress(sha512_midstate *s, const unsigned char *block128) {
    sha512_transform(s->h, block128);
    s->compressed_bytes += 128;
}

// Acts on the whole process, including hashes already under way in other threads, from their next
// compression call on.
void sha256_force_portable(bool on) {
    g_sha256_force_portable.store(on, std::memory_order_relaxed);
}

bool sha256_accelerated(void) {
    return sha256_use_shani();
}

// ---- Public functions -----------------------------------------------------------------------------

int nostr_sha256(const unsigned char *data, size_t len, unsigned char *hash32) {
    // data must be non-null even for len 0, so an empty message still needs a valid pointer.
    if (!data || !hash32) return NOSTR_ERROR_INVALID_INPUT;
    uint32_t state[8];
    std::memcpy(state, SHA256_INIT, sizeof state);

    const size_t full = len / 64;
    sha256_compress(state, data, full);

    unsigned char block[64];
    const size_t r = len % 64;
    if (r) std::memcpy(block, data + 64 * full, r);
    // The length field covers the whole message, not just the tail. For 100 bytes, one block is
    // compressed above, r is 36 and the field holds 800.
    sha256_pad_and_compress(state, block, r, static_cast<uint64_t>(len) * 8);

    for (int i = 0; i < 8; i++) store_be32(hash32 + 4 * i, state[i]);
    return NOSTR_SUCCESS;
}

int nostr_sha256_init(nostr_sha256_ctx *ctx) {
    if (!ctx) return NOSTR_ERROR_INVALID_INPUT;
    std::memcpy(ctx->state, SHA256_INIT, sizeof ctx->state);
    // Counts just the bits already compressed; the final call adds those still waiting in the
    // buffer.
    ctx->bit_count = 0;
    ctx->buffer_len = 0;
    return NOSTR_SUCCESS;
}

// Equivalent to feeding the bytes one at a time, but whole blocks are compressed straight from
// the caller's memory: only a partial block at either end goes through ctx->buffer.
int nostr_sha256_update(nostr_sha256_ctx *ctx, const unsigned char *data, size_t len) {
    if (!ctx || !data) return NOSTR_ERROR_INVALID_INPUT;
    if (ctx->buffer_len) {
        // Tops up a partial block first. With 60 bytes buffered and 100 arriving, 4 complete the
        // block, and of the other 96 one block is compressed directly and 32 are kept.
        const size_t take = std::min<size_t>(len, 64 - ctx->buffer_len);
        std::memcpy(ctx->buffer + ctx->buffer_len, data, take);
        ctx->buffer_len += take;
        data += take;
        len -= take;
        // Must return here: going on would set buffer_len to the remaining 0 and lose the bytes
        // just stored.
        if (ctx->buffer_len < 64) return NOSTR_SUCCESS;
        sha256_compress(ctx->state, ctx->buffer, 1);
        ctx->bit_count += 512;
        ctx->buffer_len = 0;
    }
    const size_t full = len / 64;
    sha256_compress(ctx->state, data, full);
    ctx->bit_count += static_cast<uint64_t>(full) * 512;
    const size_t rest = len % 64;
    if (rest) std::memcpy(ctx->buffer, data + 64 * full, rest);
    // Assigned, not added, because the buffer is empty at this point. It also keeps buffer_len
    // below 64 between calls, which the padding relies on.
    ctx->buffer_len = rest;
    return NOSTR_SUCCESS;
}

int nostr_sha256_final(nostr_sha256_ctx *ctx, unsigned char *hash32) {
    if (!ctx || !hash32) return NOSTR_ERROR_INVALID_INPUT;
    // Has to be computed before padding, while buffer_len still tells how many message bytes are
    // in the buffer.
    const uint64_t total_bits = ctx->bit_count + 8 * ctx->buffer_len;
    sha256_pad_and_compress(ctx->state, ctx->buffer, static_cast<size_t>(ctx->buffer_len), total_bits);
    for (int i = 0; i < 8; i++) store_be32(hash32 + 4 * i, ctx->state[i]);
    // The wipe clears the running state along with any buffered message bytes, so the context
    // needs a new init before it is used again.
    secure_wipe(ctx, sizeof *ctx);
    return NOSTR_SUCCESS;
}

int nostr_sha256_file_stream(const char *filename, unsigned char *hash32) {
    if (!filename || !hash32) return NOSTR_ERROR_INVALID_INPUT;
    FILE *f = std::fopen(filename, "rb");
    // A file that cannot be opened gives the same code as a null argument, and so does a failed
    // read further down.
    if (!f) return NOSTR_ERROR_INVALID_INPUT;

    nostr_sha256_ctx ctx;
    int rc = nostr_sha256_init(&ctx);
    unsigned char chunk[4096];
    size_t n;
    // Chunks may have any length, since update joins them. A full chunk is 64 whole blocks, so it
    // is compressed straight from this array when nothing is buffered.
    while (rc == NOSTR_SUCCESS && (n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        rc = nostr_sha256_update(&ctx, chunk, n);
    }
    // A read error would otherwise pass for the end of the file and give the digest of a prefix.
    if (rc == NOSTR_SUCCESS && std::ferror(f)) rc = NOSTR_ERROR_INVALID_INPUT;
    std::fclose(f);
    if (rc != NOSTR_SUCCESS) return NOSTR_ERROR_INVALID_INPUT;
    return nostr_sha256_final(&ctx, hash32);
}

int nostr_sha512(const unsigned char *data, size_t len, unsigned char *hash64) {
    if (!data || !hash64) return NOSTR_ERROR_INVALID_INPUT;
    uint64_t state[8];
    std::memcpy(state, SHA512_INIT, sizeof state);

    const size_t full = len / 128;
    for (size_t i = 0; i < full; i++) sha512_transform(state, data + 128 * i);

    unsigned char block[128];
    size_t r = len % 128;
    if (r) std::memcpy(block, data + 128 * full, r);
    block[r++] = 0x80;
    // SHA-512 reserves 16 bytes for the length, so data and marker may fill at most 112. A tail of
    // 111 bytes ends in one block, a tail of 112 needs two.
    if (r > 112) {
        std::memset(block + r, 0, 128 - r);
        sha512_transform(state, block);
        r = 0;
    }
    // The upper half of the 128-bit length field is always zero: lengths are counted modulo 2^64.
    std::memset(block + r, 0, 120 - r);
    store_be64(block + 120, static_cast<uint64_t>(len) * 8);
    sha512_transform(state, block);

    for (int i = 0; i < 8; i++) store_be64(hash64 + 8 * i, state[i]);
    return NOSTR_SUCCESS;
}
