#include "internal.h"

void secure_wipe(void *p, size_t n) {
    volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
    while (n--) *v++ = 0;
    // Keeps the stores from being sunk past the end of the caller's lifetime analysis.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

int constant_time_equal(const void *a, const void *b, size_t n) {
    const volatile unsigned char *x = static_cast<const volatile unsigned char *>(a);
    const volatile unsigned char *y = static_cast<const volatile unsigned char *>(b);
    unsigned char diff = 0;
    for (size_t i = 0; i < n; i++) diff |= static_cast<unsigned char>(x[i] ^ y[i]);
    return diff == 0;
}
