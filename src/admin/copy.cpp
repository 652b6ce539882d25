/*
 * Copies events between stores by scanning the source in groups and waiting for the target's
 * verdicts on a whole group before reading on, so at most one group is in flight. The scan
 * callback fills the group; the flush lambda submits it and sorts the answers into the counts.
 * Both share the failed flag, which stops the scan and sets the exit status.
 */
#include <chrono>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "admin.h"

namespace {

constexpr size_t kEventsPerGroup = 1000;

struct CopyCounts {
    int64_t read = 0, stored = 0, duplicate = 0, refused = 0;
};

} // namespace

int run_copy(EventStore &from, EventStore &to) {
    StoreStats source;
    std::string error;
    if (!from.stats(source, error)) {
        admin_error(error);
        return 1;
    }
    CopyCounts counts;
    bool failed = false;
    const bool terminal = isatty(STDERR_FILENO);
    auto last = std::chrono::steady_clock::now();
    auto progress = [&](bool force) {
        auto now = std::chrono::steady_clock::now();
        if (!terminal || (!force && now - last < std::chrono::seconds(1))) return;
        last = now;
        std::fprintf(stderr, "\r\033[Kcopied %lld of %lld events", static_cast<long long>(counts.read),
                     static_cast<long long>(source.events));
    };
    std::vector<EventPtr> group;
    auto flush = [&] {
        if (group.empty() || failed) return;
        const size_t size = group.size();
        uint64_t first = to.submit(std::move(group));
        group.clear();
        size_t answered = 0;
        while (answered < size) {
            // Without this check the wait could hang on answers that a failed store no longer
            // gives.
            if (to.failed()) {
                failed = true;
                return;
            }
            to.wait();
            for (StoreCompletion &c : to.take()) {
                // Counting anything but this group's own verdicts would end the wait early.
                if (c.kind != StoreCompletion::Kind::Verdict || c.from_elsewhere || c.ticket < first) continue;
                answered++;
                if (c.verdict.accepted) {
                    (c.verdict.stored_new ? counts.stored : counts.duplicate)++;
                } else if (c.verdict.reason.rfind("duplicate:", 0) == 0 || c.verdict.reason.rfind("blocked:", 0) == 0) {
                    counts.refused++;
                } else {
                    // Other reasons end the copy, but the loop still collects the group's
                    // remaining answers; only the first such reason is printed.
                    if (!failed) admin_error("cannot store event " + c.event->id + ": " + c.verdict.reason);
                    failed = true;
                }
            }
        }
        progress(false);
    };
    bool read = from.scan(ScanOptions{}, [&](const EventRecord &event) {
        counts.read++;
        group.push_back(std::make_shared<EventRecord>(event));
        if (group.size() >= kEventsPerGroup) flush();
        return !failed;
    }, error);
    // Submits the last partial group: of 2,500 events, the scan flushes two groups and leaves 500.
    // After a failure this does nothing.
    flush();
    if (terminal) std::fputs("\r\033[K", stderr);
    if (!read) {
        admin_error("cannot read the source database: " + error);
        failed = true;
    }
    std::printf("copied %lld of %lld: stored %lld, duplicate %lld, refused %lld\n", static_cast<long long>(counts.read),
                static_cast<long long>(source.events), static_cast<long long>(counts.stored),
                static_cast<long long>(counts.duplicate), static_cast<long long>(counts.refused));
    // The summary may still be buffered, so a write error can first show here.
    if (std::fflush(stdout) != 0) failed = true;
    return failed ? 1 : 0;
}
