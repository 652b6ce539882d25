/*
 * Builds the registers for a count of distinct authors: the filter's single tag value decides
 * which pubkey bytes are used, pubkeys are folded in one at a time, and the result is written as
 * hex. The offset must be settled first and stay the same for every hll_add on one set of
 * registers, since another offset reads different bytes of the same pubkey. Adding an author twice
 * changes nothing.
 */
#include "nostr/hll.h"

#include <utils.h>

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_hex64(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (hex_digit(c) < 0) return false;
    return true;
}

} // namespace

std::optional<int> hll_offset(std::span<const Filter> filters) {
    if (filters.size() != 1 || filters[0].matches_nothing) return std::nullopt;
    const Filter &filter = filters[0];
    if (filter.tags.size() != 1 || filter.tags[0].values.size() != 1) return std::nullopt;
    return hll_offset_of_value(filter.tags[0].values[0]);
}

int hll_offset_of_value(std::string_view value) {
    std::string_view hex;
    // Declared outside the branches because hex may become a view into it and is read after them.
    std::string digest_hex;
    if (is_hex64(value)) {
        hex = value;
    } else if (const size_t first = value.find(':'), second = first == std::string_view::npos
                                                                  ? std::string_view::npos
                                                                  : value.find(':', first + 1);
               second != std::string_view::npos && is_hex64(value.substr(first + 1, second - first - 1))) {
        // Only the first two colons count, so the part after the second may be empty or hold more
        // colons. A middle part that is not 64 hex characters sends the whole value to the hash
        // instead.
        hex = value.substr(first + 1, 64);
    } else {
        unsigned char digest[32];
        nostr_sha256_ctx ctx;
        nostr_sha256_init(&ctx);
        if (!value.empty()) nostr_sha256_update(&ctx, reinterpret_cast<const unsigned char *>(value.data()), value.size());
        nostr_sha256_final(&ctx, digest);
        static const char digits[] = "0123456789abcdef";
        for (unsigned char byte : digest) {
            digest_hex += digits[byte >> 4];
            digest_hex += digits[byte & 15];
        }
        hex = digest_hex;
    }
    // The digit a gives 10 + 8 = 18. The largest, f, gives 23, and hll_add then reads up to byte
    // 30, inside the 32-byte key.
    return hex_digit(hex[32]) + 8;
}

void hll_add(HllRegisters &registers, int offset, std::string_view pubkey_hex) {
    if (!is_hex64(pubkey_hex) || offset < 0 || offset + 8 > 32) return;
    auto byte_at = [&](int i) {
        return static_cast<uint8_t>(hex_digit(pubkey_hex[2 * i]) << 4 | hex_digit(pubkey_hex[2 * i + 1]));
    };
    const uint8_t index = byte_at(offset);
    // Clients and other relays read seven bytes after the index, as one 64-bit word whose last
    // byte is zero: so all-zero bytes count 64 leading zeros, not 56.
    int zeros = 0;
    for (int i = offset + 1; i < offset + 8; ++i) {
        const uint8_t byte = byte_at(i);
        // Bytes 00 10 after the index give 8 + 3 = 11 zeros, so a value of 12.
        if (byte == 0) {
            zeros += 8;
            continue;
        }
        for (int bit = 7; bit >= 0 && !(byte >> bit & 1); --bit) ++zeros;
        break;
    }
    if (zeros == 56) zeros = 64;
    // A nonzero byte adds at most 7 zeros, so a total of 56 arises only from seven zero bytes; the
    // value is then 65.
    const uint8_t value = static_cast<uint8_t>(zeros + 1);
    if (value > registers[index]) registers[index] = value;
}

std::string hll_hex(const HllRegisters &registers) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(512);
    for (uint8_t value : registers) {
        out += digits[value >> 4];
        out += digits[value & 15];
    }
    return out;
}
