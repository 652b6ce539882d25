// The run flag: 1 while the relay serves; only the stop-signal handler clears it.
#pragma once
#include <csignal>

extern volatile sig_atomic_t g_server_running; // cleared by the signal handler (or a fatal error on the service thread); read by the service thread
extern volatile sig_atomic_t g_reload_requested; // set by the SIGHUP handler; read and cleared by the service thread
