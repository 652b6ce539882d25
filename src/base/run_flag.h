// The run flag: 1 while the relay serves; only the stop-signal handler clears it.
#pragma once
#include <atomic>

// Lock-free atomics, which the signal handlers may write and every thread may read.
static_assert(std::atomic<int>::is_always_lock_free);
extern std::atomic<int> g_server_running; // cleared by the signal handler (or a fatal error on a service thread); read by every service thread and the store's
extern std::atomic<int> g_reload_requested; // set by the SIGHUP handler; read and cleared by the first service thread
