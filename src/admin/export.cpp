/*
 * Turns each scanned event into one output line after an id check; the callback records skipped
 * events and write failures in locals, from which the exit status is decided after the scan.
 */
#include <cstdio>
#include <string>

#include "admin.h"
#include "nostr/event_check.h"

int run_export(EventStore &store, const ScanOptions &options) {
    size_t left_out = 0;
    bool write_failed = false;
    std::string error;
    bool read = store.scan(
        options,
        [&](const EventRecord &event) {
            unsigned char digest[32];
            // Written out, an event that no longer hashes to its id would only be refused by the import.
            if (!record_id_matches(event, digest)) {
                admin_error("event " + event.id + " cannot be rebuilt from its rows; left out");
                left_out++;
                // A damaged event is counted but does not end the export, and the status can still
                // be 0.
                return true;
            }
            std::string line = event_json(event);
            line.push_back('\n');
            if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) {
                write_failed = true;
                return false;
            }
            return true;
        },
        error);
    if (!read) {
        admin_error(error);
        return 1;
    }
    // fwrite may only have filled stdio's buffer, so a full disk can first show up at this flush.
    if (write_failed || std::fflush(stdout) != 0 || std::ferror(stdout)) {
        admin_error("cannot write to standard output");
        return 1;
    }
    if (left_out > 0) admin_error("events left out: " + std::to_string(left_out));
    return 0;
}
