// The core library's hex and Base64 decoders on any text (nostr_hex_to_bytes, base64_decode),
// each checked against its header's contract. Outputs are heap buffers of exactly the promised
// size, so that AddressSanitizer sees a write one byte past them. The input is also used as bytes
// for the Base64 encoder, whose output must decode back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "utils.h"

namespace {

constexpr unsigned char kSentinel = 0xA5;

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void check_hex(const std::string &text) {
    const size_t even = text.size() / 2;
    for (size_t len : {even, even + 1, size_t{32}}) {
        std::vector<unsigned char> bytes(len, kSentinel);
        const int rc = nostr_hex_to_bytes(text.c_str(), bytes.data(), len);
        const bool right_length = text.size() == 2 * len;
        const bool valid = right_length && std::all_of(text.begin(), text.end(), is_hex_digit);
        fuzz::require((rc == 0) == valid, "hex decodes exactly the texts of 2*len hex digits", text);
        if (!right_length) {
            fuzz::require(std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == kSentinel; }),
                          "a wrong length writes nothing", text);
        }
        if (valid) {
            std::string lower(text);
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c + 32) : c; });
            std::string again(2 * len, '\0');
            nostr_bytes_to_hex(bytes.data(), len, again.data());
            fuzz::require(again == lower, "decoded hex encodes back to the text in lower case", text);
        }
    }
}

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

void check_base64_text(const std::string &text) {
    const size_t groups = (text.size() + 3) / 4;
    std::vector<unsigned char> out(3 * groups);
    const size_t n = base64_decode(text.c_str(), out.data());
    fuzz::require(n <= out.size(), "at most 3 bytes per started group", text);
    if (std::any_of(text.begin(), text.end(), [](char c) { return !is_base64_char(c) && c != '='; }))
        fuzz::require(n == 0, "a character outside the alphabet makes the text invalid", text);
    // Whole groups without padding carry exactly three bytes each, and no spare bits.
    if (!text.empty() && text.size() % 4 == 0 && std::all_of(text.begin(), text.end(), is_base64_char)) {
        fuzz::require(n == out.size(), "unpadded whole groups decode to three bytes each", text);
        std::string again(text.size() + 1, '\0');
        fuzz::require(base64_encode(out.data(), n, again.data(), again.size()) == text.size() &&
                          again.c_str() == text,
                      "unpadded whole groups encode back to the text", text);
    }
}

void check_base64_round_trip(const uint8_t *data, size_t size) {
    const size_t encoded_len = 4 * ((size + 2) / 3);
    std::vector<char> text(encoded_len + 1);
    fuzz::require(base64_encode(data, size, text.data(), text.size() - 1) == 0 || size == 0,
                  "encode refuses a buffer without room for the NUL");
    fuzz::require(base64_encode(data, size, text.data(), text.size()) == encoded_len, "encode writes 4 per 3 bytes");
    std::vector<unsigned char> back(std::max<size_t>(3 * (encoded_len / 4), 1));
    const size_t n = base64_decode(text.data(), back.data());
    fuzz::require(n == size && std::equal(data, data + size, back.begin()), "bytes survive encode and decode");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The decoders read NUL-terminated text: the input up to its first NUL.
    const std::string text(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    check_hex(text);
    check_base64_text(text);
    check_base64_round_trip(data, size);
    return 0;
}
