// The relay's four log line formats. Each helper writes one whole line to standard output and
// flushes it (or leaves it to log_flush); the message is printed literally. Safe from any thread.
#pragma once

void log_info(const char *message);
void log_success(const char *message);
void log_error(const char *message);
void log_warning(const char *message);

/** Turns every log line on (the default) or off. Tools that share the relay's code but own their
 *  standard output (pellmire-admin) turn them off. */
void log_set_enabled(bool enabled);

/** With defer on, lines wait in the output buffer until log_flush (or a full buffer) instead of
 *  costing a write each. The service loop defers, and flushes after every pass. */
void log_defer_flush(bool defer);
/** Writes out the lines waiting in the buffer. */
void log_flush();
