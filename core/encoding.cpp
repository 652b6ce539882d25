// Hexadecimal and standard Base64 (RFC 4648, "=" padding, no line wrapping) in caller buffers.
#include <array>
#include <cstdint>
#include <cstring>

#include "nostr_common.h"
#include "utils.h"

namespace {

constexpr char base64_chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int8_t NOT_BASE64 = -1;
constexpr int8_t PAD = -2;

// Value of each byte as a Base64 character; bytes above 0x7f are covered too, so a text in any
// encoding indexes it safely.
constexpr std::array<int8_t, 256> base64_values = [] {
    std::array<int8_t, 256> t{};
    t.fill(NOT_BASE64);
    for (int i = 0; i < 64; i++) t[static_cast<unsigned char>(base64_chars[i])] = static_cast<int8_t>(i);
    t['='] = PAD;
    return t;
}();

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

void nostr_bytes_to_hex(const unsigned char *bytes, size_t len, char *hex) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < len; i++) {
        hex[2 * i] = digits[bytes[i] >> 4];
        hex[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    hex[2 * len] = '\0';
}

int nostr_hex_to_bytes(const char *hex, unsigned char *bytes, size_t len) {
    // Compared by halving the text length, so that no 2 * len can overflow.
    const size_t text_len = std::strlen(hex);
    if (text_len % 2 != 0 || text_len / 2 != len) return NOSTR_ERROR_INVALID_INPUT;
    for (size_t i = 0; i < len; i++) {
        const int hi = hex_value(hex[2 * i]);
        const int lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return NOSTR_ERROR_INVALID_INPUT;
        bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return NOSTR_SUCCESS;
}

size_t base64_encode(const unsigned char *data, size_t len, char *out, size_t out_size) {
    const size_t groups = len / 3 + (len % 3 != 0);
    // A size that cannot be represented is too large for any buffer.
    if (groups > (SIZE_MAX - 1) / 4 || out_size < 4 * groups + 1) return 0;

    size_t o = 0;
    for (size_t i = 0; i < len; i += 3) {
        const size_t left = len - i;
        const uint32_t v = uint32_t{data[i]} << 16 | (left > 1 ? uint32_t{data[i + 1]} << 8 : 0) |
                           (left > 2 ? uint32_t{data[i + 2]} : 0);
        out[o++] = base64_chars[v >> 18 & 63];
        out[o++] = base64_chars[v >> 12 & 63];
        out[o++] = left > 1 ? base64_chars[v >> 6 & 63] : '=';
        out[o++] = left > 2 ? base64_chars[v & 63] : '=';
    }
    out[o] = '\0';
    return o;
}

// Each group of four is judged on its own: padding does not end the text, and a short last group
// is read as if padded. Its third and fourth characters each decide their own byte.
size_t base64_decode(const char *in, unsigned char *out) {
    const size_t text_len = std::strlen(in);
    size_t o = 0;
    for (size_t i = 0; i < text_len; i += 4) {
        int8_t c[4];
        for (size_t k = 0; k < 4; k++) {
            // A missing character counts as padding, which is refused in the first two places:
            // so a last group of a single character fails.
            c[k] = i + k < text_len ? base64_values[static_cast<unsigned char>(in[i + k])] : PAD;
        }
        if (c[0] < 0 || c[1] < 0 || c[2] == NOT_BASE64 || c[3] == NOT_BASE64) return 0;
        const uint32_t v = uint32_t(c[0]) << 18 | uint32_t(c[1]) << 12 | (c[2] >= 0 ? uint32_t(c[2]) << 6 : 0) |
                           (c[3] >= 0 ? uint32_t(c[3]) : 0);
        out[o++] = static_cast<unsigned char>(v >> 16);
        if (c[2] >= 0) out[o++] = static_cast<unsigned char>(v >> 8);
        if (c[3] >= 0) out[o++] = static_cast<unsigned char>(v);
    }
    return o;
}
