/*
 * Prints each message to standard output as one coloured, tagged line through a shared function,
 * which flushes at once unless flushing is deferred.
 */
#include "app/log.h"

#include <cstdio>

#include <atomic>

static bool g_log_enabled = true;               // set by main before other threads start
static std::atomic<bool> g_defer_flush{false};  // set by the service thread, read by every thread

// format must hold exactly one %s; message is only its argument, so "50%" prints unchanged.
static void log_line(const char *format, const char *message) {
    if (!g_log_enabled) return;
    std::printf(format, message);
    if (!g_defer_flush.load(std::memory_order_relaxed)) std::fflush(stdout);
}

void log_info(const char *message) { log_line("\033[34m[INFO]\033[0m %s\n", message); }
void log_success(const char *message) { log_line("\033[32m[SUCCESS]\033[0m %s\n", message); }
void log_error(const char *message) { log_line("\033[31m[ERROR]\033[0m %s\n", message); }
void log_warning(const char *message) { log_line("\033[33m[WARNING]\033[0m %s\n", message); }

void log_set_enabled(bool enabled) { g_log_enabled = enabled; }

void log_defer_flush(bool defer) {
    g_defer_flush = defer;
    // Lines held back while deferring would otherwise wait for a later flush.
    if (!defer) log_flush();
}

void log_flush() { std::fflush(stdout); }
