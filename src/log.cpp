/*
 * Prints tagged, coloured lines to standard output and flushes after each one. The four level
 * functions differ only in their format string; all pass through log_line, which checks one shared
 * flag on every call.
 */
#include "log.h"

#include <cstdio>

static bool g_log_enabled = true;

// format must contain exactly one %s, which message fills.
static void log_line(const char *format, const char *message) {
    if (!g_log_enabled) return;
    std::printf(format, message);
    std::fflush(stdout);
}

void log_info(const char *message) { log_line("\033[34m[INFO]\033[0m %s\n", message); }
void log_success(const char *message) { log_line("\033[32m[SUCCESS]\033[0m %s\n", message); }
void log_error(const char *message) { log_line("\033[31m[ERROR]\033[0m %s\n", message); }
void log_warning(const char *message) { log_line("\033[33m[WARNING]\033[0m %s\n", message); }

void log_set_enabled(bool enabled) { g_log_enabled = enabled; }
