// Load clients in processes of their own, so that one client thread is never what bounds the
// relay: each child sets up (connects), waits for the parent's start, runs its share of the load
// and sends back what it measured as bytes, which the parent adds up.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/** Appends and reads back the plain figures a child reports. */
class Report {
public:
    void put(double v) { bytes_.append(reinterpret_cast<const char *>(&v), sizeof v); }
    void put(int64_t v) { bytes_.append(reinterpret_cast<const char *>(&v), sizeof v); }
    void put(const std::vector<double> &values);
    void put(std::string_view text);
    const std::string &bytes() const { return bytes_; }

private:
    std::string bytes_;
};

/** Reads a Report's bytes in the order they were put; every get is false once they run out. */
class ReportReader {
public:
    explicit ReportReader(std::string_view bytes) : bytes_(bytes) {}
    bool get(double &v) { return take(&v, sizeof v); }
    bool get(int64_t &v) { return take(&v, sizeof v); }
    bool get(std::vector<double> &values);
    bool get(std::string &text);

private:
    bool take(void *out, size_t n);
    std::string_view bytes_;
};

/** What a child runs: setup(index) before the start (false: the child gives up), run(index)
 *  after it, returning the child's report. Both run in the child only. */
struct ClientWork {
    std::function<bool(int)> setup;
    std::function<Report(int)> run;
};

/** Forks count children that each run work, calls on_start() once every child has set up, then
 *  starts them together, runs while_running() (when given: the parent's own part of the load; false
 *  fails the run) and waits for their reports (at most timeout_seconds after the start).
 *  Called from the one thread of the tool, which must hold no other thread: the children carry
 *  on with a copy of its memory and descriptors, and end with _exit, so nothing the parent owns
 *  is stopped or removed by them. Returns the reports in child order, or nullopt with a reason
 *  in error when a child failed, gave up or was late; then every child has been killed and reaped. */
std::optional<std::vector<std::string>> run_client_processes(int count, const ClientWork &work,
                                                              const std::function<void()> &on_start,
                                                              int timeout_seconds, std::string &error,
                                                              const std::function<bool()> &while_running = {});

/** This process's user plus system CPU seconds. */
double process_cpu_seconds();

/** Seconds on the monotonic clock, which children and parent share. */
double monotonic_seconds();
