#include "internal.h"

#include <cstdlib>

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

bool SecretBuffer::reset(size_t size) {
    release();
    // malloc(0) may give null or a unique pointer; asking for at least 1 byte keeps ok() meaningful.
    data_ = static_cast<unsigned char *>(std::malloc(size ? size : 1));
    size_ = data_ ? size : 0;
    return data_ != nullptr;
}

void SecretBuffer::release() {
    if (!data_) return;
    secure_wipe(data_, size_);
    std::free(data_);
    data_ = nullptr;
    size_ = 0;
}
