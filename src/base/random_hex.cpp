/*
 * Fills a buffer from getrandom, then writes each byte as two hex digits, high half first: 0xaf
 * becomes "af".
 */
#include "base/random_hex.h"

#include <cerrno>
#include <vector>
#include <sys/random.h>

std::string random_hex(size_t bytes) {
    std::vector<unsigned char> random(bytes);
    size_t got = 0;
    while (got < bytes) {
        // One call may deliver fewer bytes than asked, so each pass requests only the remainder.
        ssize_t n = getrandom(random.data() + got, bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        got += static_cast<size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes);
    for (unsigned char b : random) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}
