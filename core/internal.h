// Helpers private to the core library's sources.
#pragma once
#include <cstddef>

// Wipes secrets in a way the compiler may not drop as a dead store.
void secure_wipe(void *p, size_t n);

// Compares n bytes in time that does not depend on where they differ. Returns 1 when equal.
int constant_time_equal(const void *a, const void *b, size_t n);
