#include "base/log.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

// Set by main before other threads start, read by every thread after.
bool g_log_enabled = true;
bool g_colored = true;
bool g_timestamps = false;
// Set by the service thread, read by every thread.
std::atomic<bool> g_defer_flush{false};
// Each thread's own: whether it keeps its lines (log_hold), and the ones kept.
thread_local bool t_holding = false;
thread_local std::string t_held;

struct Level {
    std::string_view colored; // the prefix with its colour codes
    std::string_view plain;
};
constexpr Level kInfo{"\033[34m[INFO]\033[0m", "[INFO]"};
constexpr Level kSuccess{"\033[32m[SUCCESS]\033[0m", "[SUCCESS]"};
constexpr Level kError{"\033[31m[ERROR]\033[0m", "[ERROR]"};
constexpr Level kWarning{"\033[33m[WARNING]\033[0m", "[WARNING]"};

// The stop-signal handler's line, set by main before the handler is installed. Plain characters
// that nothing frees: a signal that arrives while exit runs the destructors still finds them.
constexpr std::string_view kSignalText = " Received shutdown signal\n";
char g_signal_line[64] = "\033[34m[INFO]\033[0m Received shutdown signal\n";
size_t g_signal_line_length = kInfo.colored.size() + kSignalText.size();

// "2026-01-31T12:00:00Z ", made once a second by each thread rather than once a line.
std::string_view timestamp() {
    thread_local std::time_t last = -1;
    thread_local char text[32];
    thread_local size_t length = 0;
    const std::time_t now = std::time(nullptr);
    if (now != last) {
        std::tm utc;
        gmtime_r(&now, &utc);
        length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ ", &utc);
        last = now;
    }
    return {text, length};
}

// The line is put together by copying its parts, with no format to interpret, and written with
// one call, so that lines from several threads never interleave within a line.
void log_line(const Level &level, const char *message) {
    if (!g_log_enabled) return;
    const std::string_view stamp = g_timestamps ? timestamp() : std::string_view();
    const std::string_view prefix = g_colored ? level.colored : level.plain;
    const std::string_view text = message;
    if (t_holding) {
        t_held.append(stamp).append(prefix).append(1, ' ').append(text).append(1, '\n');
        return;
    }
    thread_local std::string line;
    line.clear();
    line.reserve(stamp.size() + prefix.size() + text.size() + 2);
    line.append(stamp).append(prefix).append(1, ' ').append(text).append(1, '\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    if (!g_defer_flush.load(std::memory_order_relaxed)) std::fflush(stdout);
    if (line.capacity() > 4096) std::string().swap(line); // one long message
}

} // namespace

void log_info(const char *message) { log_line(kInfo, message); }
void log_success(const char *message) { log_line(kSuccess, message); }
void log_error(const char *message) { log_line(kError, message); }
void log_warning(const char *message) { log_line(kWarning, message); }

void log_set_enabled(bool enabled) { g_log_enabled = enabled; }

void log_configure(LogColor color, bool timestamps) {
    g_colored = color == LogColor::Always || (color == LogColor::Auto && isatty(STDOUT_FILENO) == 1);
    g_timestamps = timestamps;
    const std::string_view prefix = g_colored ? kInfo.colored : kInfo.plain;
    static_assert(kInfo.colored.size() + kSignalText.size() <= sizeof g_signal_line);
    prefix.copy(g_signal_line, prefix.size());
    kSignalText.copy(g_signal_line + prefix.size(), kSignalText.size());
    g_signal_line_length = prefix.size() + kSignalText.size();
}

std::string_view log_signal_line() { return {g_signal_line, g_signal_line_length}; }

bool log_colored() { return g_colored; }

void log_defer_flush(bool defer) {
    g_defer_flush = defer;
    if (!defer) log_flush();
}

void log_flush() { std::fflush(stdout); }

void log_hold() { t_holding = true; }

void log_release_held(bool write) {
    t_holding = false;
    if (write && !t_held.empty()) {
        std::fwrite(t_held.data(), 1, t_held.size(), stdout);
        if (!g_defer_flush.load(std::memory_order_relaxed)) std::fflush(stdout);
    }
    t_held.clear();
    if (t_held.capacity() > (1u << 20)) std::string().swap(t_held); // a batch of long messages
}
