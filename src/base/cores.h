// How many cores this process may run on: the size of its affinity mask (taskset, cgroup cpusets),
// not the machine's. Every pool of threads is sized from it, so that on one allowed core the
// relay does not start threads that would only take turns on it.
#pragma once

/** The CPUs in the calling thread's affinity mask (sched_getaffinity); the machine's count when
 *  the mask cannot be read; at least 1. Any thread. */
unsigned usable_cores();
