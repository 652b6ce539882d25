// The relay's four log line formats. Each helper writes one whole line to standard output and
// flushes it (or leaves it to log_flush); the message is printed literally. Safe from any thread.
#pragma once
#include <string_view>

void log_info(const char *message);
void log_success(const char *message);
void log_error(const char *message);
void log_warning(const char *message);

/** Turns every log line on (the default) or off. Tools that share the relay's code but own their
 *  standard output (pellmire-admin) turn them off. Main thread, before other threads start. */
void log_set_enabled(bool enabled);

enum class LogColor { Always, Auto, Never }; // Auto: only when standard output is a terminal

/** How lines look: with the colour codes or plain text (files, journald), and with a UTC time
 *  prefix ("2026-01-31T12:00:00Z ") or without (the default, so the four formats stay as they
 *  are). Main thread, before other threads start. */
void log_configure(LogColor color, bool timestamps);

/** The stop-signal handler's line, prepared in the configured form so that the handler only
 *  writes it (no timestamp: the handler may do nothing but write). Its characters stay valid
 *  until the process ends, through exit's destructors. Any thread, and signal handlers. */
std::string_view log_signal_line();

/** Whether lines carry colour codes (for the start-up banner). */
bool log_colored();

/** With defer on, lines wait in the output buffer until log_flush (or a full buffer) instead of
 *  costing a write each. The service loop defers, and flushes after every pass. */
void log_defer_flush(bool defer);
/** Writes out the lines waiting in the buffer. */
void log_flush();

/** From now on the calling thread's lines are kept instead of written, until log_release_held:
 *  for work that may be thrown away and done again, whose lines must appear once, from the
 *  pass that stands. */
void log_hold();
/** Ends log_hold on the calling thread: writes the kept lines in their order, with one call
 *  (write true), or drops them. Does nothing when the thread holds nothing. */
void log_release_held(bool write);
