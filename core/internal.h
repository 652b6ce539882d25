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
