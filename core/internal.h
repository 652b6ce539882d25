// Helpers private to the core library's sources.
#pragma once
#include <cstddef>

// Wipes secrets in a way the compiler may not drop as a dead store.
void secure_wipe(void *p, size_t n);

// Compares n bytes in time that does not depend on where they differ. Returns 1 when equal.
int constant_time_equal(const void *a, const void *b, size_t n);

// Makes SHA-256 use the portable compression even where the CPU has the SHA extensions, so that
// tests and benchmarks can run both paths in one process. Off by default.
void sha256_force_portable(bool on);

// True when SHA-256 currently runs on the SHA extensions (available and not forced off).
bool sha256_accelerated(void);

// Heap scratch that may hold secrets: zeroed and freed when the owner leaves scope, on every path.
// Allocation failure leaves it empty (test with ok()); callers turn that into their own failure.
class SecretBuffer {
public:
    SecretBuffer() : data_(nullptr), size_(0) {}
    explicit SecretBuffer(size_t size) : SecretBuffer() { reset(size); }
    ~SecretBuffer() { release(); }
    // Releases what is held and takes size fresh bytes; false when that allocation fails.
    bool reset(size_t size);
    SecretBuffer(const SecretBuffer &) = delete;
    SecretBuffer &operator=(const SecretBuffer &) = delete;

    bool ok() const { return data_ != nullptr; }
    unsigned char *data() const { return data_; }
    size_t size() const { return size_; }

private:
    void release();
    unsigned char *data_;
    size_t size_;
};

// Stack bytes that may hold secrets, wiped when they leave scope, on every path. Value-initialise
// ({}) where the bytes must start at zero.
template <size_t N> struct SecretBytes {
    unsigned char data[N];
    ~SecretBytes() { secure_wipe(data, N); }
};
