/*
 * Counts the CPUs the calling thread may be scheduled on, falling back to the machine's count.
 */
#include "base/cores.h"

#include <sched.h>

#include <thread>

unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
    unsigned machine = std::thread::hardware_concurrency();
    return machine > 0 ? machine : 1;
}
