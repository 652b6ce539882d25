/*
 * Spreads a load over forked children and gathers their figures through two pipes each: one
 * carries a single start byte down, the other a ready byte and then a length-prefixed report up.
 * run_client_processes calls read_until twice, first for the ready bytes and then for the whole
 * reports, and releases the children in between. The Child table holds the parent's pipe ends and
 * the pids, with -1 for what is not open or already reaped, so kill_all can clean up a table
 * filled only in part. Reports use the machine's own byte layout and carry no type marks, so they
 * must be read in the order they were written.
 */
#include "ingest/client_processes.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

// Writes the element count as an int64_t and then the raw doubles, so three values take 8 + 24 =
// 32 bytes.
void Report::put(const std::vector<double> &values) {
    put(static_cast<int64_t>(values.size()));
    bytes_.append(reinterpret_cast<const char *>(values.data()), values.size() * sizeof(double));
}

void Report::put(std::string_view text) {
    put(static_cast<int64_t>(text.size()));
    bytes_.append(text);
}

// Checks the length before copying, so a failed take leaves both the output and the position as
// they were. memcpy is needed because a value after a text may start at an unaligned address.
bool ReportReader::take(void *out, size_t n) {
    if (bytes_.size() < n) return false;
    std::memcpy(out, bytes_.data(), n);
    bytes_.remove_prefix(n);
    return true;
}

// The count is consumed before the values are checked, so after a false return the reader no
// longer stands at the start of the vector.
bool ReportReader::get(std::vector<double> &values) {
    int64_t n = 0;
    if (!get(n) || n < 0 || bytes_.size() < static_cast<size_t>(n) * sizeof(double)) return false;
    values.resize(static_cast<size_t>(n));
    return take(values.data(), values.size() * sizeof(double));
}

bool ReportReader::get(std::string &text) {
    int64_t n = 0;
    if (!get(n) || n < 0 || bytes_.size() < static_cast<size_t>(n)) return false;
    text.assign(bytes_.data(), static_cast<size_t>(n));
    bytes_.remove_prefix(static_cast<size_t>(n));
    return true;
}

// Covers all threads of the calling process. A forked child's clock starts from zero, so its
// figure holds none of the parent's time.
double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double monotonic_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

namespace {

// A pipe may accept only part of the data, so the loop goes on from where the last write stopped.
// An interrupted write is repeated; any other failure gives false.
bool write_all(int fd, const char *data, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

struct Child {
    pid_t pid = -1;
    int go = -1;      // the parent writes one byte here to start the child
    int report = -1;  // the child writes a ready byte, then its report, then closes
    bool ready = false;
    // Set by read_until once the length and the whole report it announces have arrived.
    bool done = false;
    // Starts at the report's length: the ready byte is never stored here.
    std::string bytes;
};

// The child's side: ready byte, wait for the start, report with its length in front.
[[noreturn]] void child_main(int index, const ClientWork &work, int go, int report) {
    // Each way to fail has its own exit status, which the parent puts in its error text: 3 for
    // setup, 4 for the ready byte, 5 for the start and 6 for the report.
    if (!work.setup(index)) _exit(3);
    if (!write_all(report, "r", 1)) _exit(4);
    char start = 0;
    while (read(go, &start, 1) < 0 && errno == EINTR) {
    }
    // If the parent goes away, read returns 0 and start stays 0, so the child ends here without
    // running its load.
    if (start != 'g') _exit(5);
    const Report r = work.run(index);
    const uint64_t size = r.bytes().size();
    if (!write_all(report, reinterpret_cast<const char *>(&size), sizeof size) ||
        !write_all(report, r.bytes().data(), r.bytes().size()))
        _exit(6);
    // _exit does not flush stdio, so what the work printed would be lost without this.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
}

void kill_all(std::vector<Child> &children) {
    for (Child &c : children) {
        // The check matters after a failed fork: kill with pid -1 would signal every process the
        // user may signal.
        if (c.pid > 0) {
            kill(c.pid, SIGKILL);
            waitpid(c.pid, nullptr, 0);
            c.pid = -1;
        }
        if (c.go >= 0) close(c.go);
        if (c.report >= 0) close(c.report);
        c.go = c.report = -1;
    }
}

// Reads from every child whose pipe is readable until pred holds for all, or the deadline.
template <typename Pred>
bool read_until(std::vector<Child> &children, std::chrono::steady_clock::time_point deadline, Pred pred,
                std::string &error) {
    for (;;) {
        bool all = true;
        for (Child &c : children) all = all && pred(c);
        if (all) return true;
        std::vector<pollfd> fds;
        std::vector<Child *> owners;
        // Children that already satisfy pred are left out. One that is done closes its pipe by
        // exiting, and reading that end of file would pass for an early end.
        for (Child &c : children)
            if (!pred(c) && c.report >= 0) {
                fds.push_back({c.report, POLLIN, 0});
                owners.push_back(&c);
            }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            error = "a client process did not answer in time";
            return false;
        }
        if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) {
            error = std::string("poll: ") + std::strerror(errno);
            return false;
        }
        for (size_t i = 0; i < fds.size(); i++) {
            if (!fds[i].revents) continue;
            Child &c = *owners[i];
            char buffer[65536];
            ssize_t n = read(c.report, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // The pipe ended before pred held, so the child is reaped here for its status and
                // pid is cleared to keep kill_all off it. Exit 3 is reported as 3, death by signal
                // 9 as 128 + 9 = 137.
                int status = 0;
                waitpid(c.pid, &status, 0);
                c.pid = -1;
                error = "a client process ended early (status " +
                        std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) + ")";
                return false;
            }
            size_t at = 0;
            if (!c.ready) {
                c.ready = buffer[0] == 'r';
                at = 1;
                if (!c.ready) {
                    error = "a client process sent something else than ready";
                    return false;
                }
            }
            c.bytes.append(buffer + at, static_cast<size_t>(n) - at);
            // The size is known only once its 8 bytes are in; a report of 100 bytes is complete at
            // 108.
            uint64_t size = 0;
            if (c.bytes.size() >= sizeof size) {
                std::memcpy(&size, c.bytes.data(), sizeof size);
                c.done = c.bytes.size() >= sizeof size + size;
            }
        }
    }
}

} // namespace

std::optional<std::vector<std::string>> run_client_processes(int count, const ClientWork &work,
                                                              const std::function<void()> &on_start,
                                                              int timeout_seconds, std::string &error,
                                                              const std::function<bool()> &while_running) {
    // A child that dies before it reads its start must fail the run, not end the tool with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<Child> children(static_cast<size_t>(count));
    std::fflush(stdout); // or the children print what the parent had buffered
    std::fflush(stderr);
    for (int i = 0; i < count; i++) {
        int go[2], report[2];
        if (pipe2(go, O_CLOEXEC) != 0) {
            error = std::string("pipe: ") + std::strerror(errno);
            kill_all(children);
            return std::nullopt;
        }
        if (pipe2(report, O_CLOEXEC) != 0) {
            error = std::string("pipe: ") + std::strerror(errno);
            close(go[0]);
            close(go[1]);
            kill_all(children);
            return std::nullopt;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            close(go[1]);
            close(report[0]);
            // The pipes of the children forked before belong to the parent.
            for (Child &c : children) {
                // A copy of an earlier child's start pipe held here would keep that child from
                // seeing end of file when the parent dies.
                if (c.go >= 0) close(c.go);
                if (c.report >= 0) close(c.report);
            }
            child_main(i, work, go[0], report[1]);
        }
        // The parent must drop its copy of the report's write end, or a dead child would never
        // show as end of file.
        close(go[0]);
        close(report[1]);
        Child &child = children[static_cast<size_t>(i)];
        // Stored before the fork is checked, so that kill_all also closes the pipes of a failed
        // fork.
        child.pid = pid;
        child.go = go[1];
        child.report = report[0];
        if (pid < 0) {
            error = std::string("fork: ") + std::strerror(errno);
            kill_all(children);
            return std::nullopt;
        }
    }
    // Setting up is connecting: bounded by the same timeout.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    if (!read_until(children, deadline, [](const Child &c) { return c.ready; }, error)) {
        kill_all(children);
        return std::nullopt;
    }
    on_start();
    for (Child &c : children)
        if (!write_all(c.go, "g", 1)) {
            error = "cannot start a client process";
            kill_all(children);
            return std::nullopt;
        }
    if (while_running && !while_running()) {
        if (error.empty()) error = "the parent's part of the load failed";
        kill_all(children);
        return std::nullopt;
    }
    // A fresh deadline, counted from the end of the parent's own load.
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    if (!read_until(children, deadline, [](const Child &c) { return c.done; }, error)) {
        kill_all(children);
        return std::nullopt;
    }
    std::vector<std::string> reports;
    for (Child &c : children) {
        int status = 0;
        waitpid(c.pid, &status, 0);
        c.pid = -1;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            error = "a client process failed after its report";
            kill_all(children);
            return std::nullopt;
        }
        // Drops the 8-byte length, leaving what a ReportReader expects.
        reports.push_back(c.bytes.substr(sizeof(uint64_t)));
    }
    kill_all(children); // closes the pipes
    return reports;
}
