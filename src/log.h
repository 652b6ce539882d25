// The relay's four log line formats. Each helper writes one whole line to standard output and
// flushes it; the message is printed literally.
#pragma once

void log_info(const char *message);
void log_success(const char *message);
void log_error(const char *message);
void log_warning(const char *message);

/** Turns every log line on (the default) or off. Tools that share the relay's code but own their
 *  standard output (pellmire-admin) turn them off. */
void log_set_enabled(bool enabled);
