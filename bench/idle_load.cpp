// What idle connections cost the relay: REQs answered per second on one connection, and the
// relay's CPU per REQ, beside 0 and then more and more idle connections; the relay's CPU to open
// each of them, and the resident memory each one holds.
//
//   idle_bench [--relay BINARY [--schema SQL]] [--idle COUNTS] [--cpus CPUS] [--seconds S] [--dir DIR]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "ingest/relay_process.h"
#include "ingest/ws_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// Parses the number after the six characters of the VmRSS label; strtol skips the padding and
// stops at the unit. Nullopt means the process is gone or the line is absent, which callers must
// keep apart from zero.
std::optional<long> resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return std::nullopt;
}

// Waits for a text message holding `needle`; false on a broken connection or after timeout_ms.
bool wait_for(WsClient &ws, const std::string &needle, int timeout_ms) {
    // The deadline covers the whole wait: each pass polls only for the time left, so a stream of
    // other messages cannot stretch it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    bool seen = false;
    while (!seen) {
        const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        pollfd p{ws.fd(), POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) return false;
        // One receive may hand over several messages, so a match is kept once found and a later
        // message cannot clear it.
        if (!ws.receive([&](std::string_view text) { seen = seen || text.find(needle) != std::string_view::npos; })) return false;
    }
    return true;
}

// Queues the text and flushes until the client has nothing left to write. The 5000 ms bound
// applies to each wait for a writable socket, not to the message as a whole; a timeout or a failed
// flush gives false.
bool send_all(WsClient &ws, const std::string &text) {
    ws.queue_text(text);
    while (ws.wants_write()) {
        if (!ws.flush()) return false;
        pollfd p{ws.fd(), POLLOUT, 0};
        if (ws.wants_write() && poll(&p, 1, 5000) <= 0) return false;
    }
    return true;
}

// The rate is against wall time and so includes the client's own work; the cost is the relay's CPU
// alone, with whatever it spends on the idle connections meanwhile.
struct QueryFigures {
    double per_second = 0;
    double relay_us_per_req = 0;
};

// One REQ at a time for `seconds`: sent, answered with its EOSE, closed.
std::optional<QueryFigures> measure_queries(RelayProcess &relay, WsClient &ws, double seconds) {
    const std::string req = R"(["REQ","q",{"kinds":[1],"limit":10}])";
    const std::string close = R"(["CLOSE","q"])";
    const auto cpu_before = relay.cpu_seconds();
    const auto start = Clock::now();
    long answered = 0;
    // The clock is checked only between REQs, so the last one may end past the time asked for.
    // That is why the rate is taken over the measured wall time and not over seconds.
    while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
        if (!send_all(ws, req) || !wait_for(ws, "EOSE", 5000) || !send_all(ws, close)) return std::nullopt;
        answered++;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const auto cpu_after = relay.cpu_seconds();
    if (!cpu_before || !cpu_after || answered == 0) return std::nullopt;
    // With 6000 REQs answered in 3 s of wall time and 0.6 s of relay CPU, this gives 2000 REQs per
    // second and 0.6 * 1e6 / 6000 = 100 us per REQ.
    return QueryFigures{answered / wall, (*cpu_after - *cpu_before) * 1e6 / answered};
}

// Reads what the idle connections were sent (pings above all), so that none is closed as dead.
void answer_idle(std::vector<std::unique_ptr<WsClient>> &idle) {
    for (auto &ws : idle) ws->receive([](std::string_view) {});
}

// Appends to out, so a repeated --idle adds to the earlier counts. An empty item or trailing
// characters fail the whole list: "0,1000" gives two counts, while "0,1000," fails on the empty
// item after the last comma.
bool parse_counts(const std::string &text, std::vector<size_t> &out) {
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find(',', at);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(at, end - at);
        char *stop = nullptr;
        const unsigned long long n = std::strtoull(item.c_str(), &stop, 10);
        if (item.empty() || *stop) return false;
        out.push_back(static_cast<size_t>(n));
        at = end + 1;
    }
    // Ascending order is what main relies on: it only ever adds connections from row to row, and
    // takes the largest count from the back.
    std::sort(out.begin(), out.end());
    return !out.empty();
}

} // namespace

int main(int argc, char **argv) {
    std::string binary = PELLMIRE_RELAY_BINARY;
    std::string schema = PELLMIRE_SCHEMA_PATH;
    std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    std::vector<size_t> counts;
    std::vector<int> cpus;
    double seconds = 3;
    bool usage = false;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        // A missing value becomes an empty string, which the list parsers reject and atof turns
        // into 0, so --idle, --cpus and --seconds at the end of the line lead to the usage text.
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--relay") binary = value();
        else if (arg == "--schema") schema = value();
        else if (arg == "--idle") usage = usage || !parse_counts(value(), counts);
        else if (arg == "--cpus") usage = usage || !parse_cpu_list(value(), cpus);
        else if (arg == "--seconds") seconds = std::atof(value().c_str());
        else if (arg == "--dir") dir = value();
        else usage = true;
    }
    if (usage || seconds <= 0) {
        std::fprintf(stderr,
                     "usage: idle_bench [--relay BINARY [--schema SQL]] [--idle COUNTS] [--cpus CPUS] [--seconds S] [--dir DIR]\n"
                     "  --relay BINARY another relay build, with its own schema (--schema) when older\n"
                     "  --idle COUNTS  idle connections to measure beside, ',' between (default 0,1000,10000,19000);\n"
                     "                 counts past what the open-file limit allows stop at the most it allows\n"
                     "  --cpus CPUS    the relay's CPUs, as taskset -c takes them\n"
                     "  --seconds S    how long each REQ measurement runs (default 3)\n");
        return 2;
    }
    if (counts.empty()) counts = {0, 1000, 10000, 19000};

    // One descriptor per idle connection here, and one in the relay, which inherits the limit.
    rlimit limit{};
    // The soft limit must be raised before the relay is started, because a child takes the limit
    // as it stands at the fork.
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    // Counts past what the limit allows give way to the most it allows, measured last.
    if (limit.rlim_cur != RLIM_INFINITY && counts.back() + 100 > limit.rlim_cur) {
        // The 100 descriptors held back are for what is open besides the idle connections. With a
        // hard limit of 4096, allowed is 3996 and the default counts become 0, 1000, 3996; counts
        // equal to allowed are dropped too, so it appears once.
        const size_t allowed = limit.rlim_cur > 100 ? static_cast<size_t>(limit.rlim_cur) - 100 : 0;
        std::printf("%zu idle connections need an open-file limit of %zu or more, and the hard limit is %llu: the counts\n"
                    "stop at %zu\n",
                    counts.back(), counts.back() + 100, static_cast<unsigned long long>(limit.rlim_cur), allowed);
        while (!counts.empty() && counts.back() >= allowed) counts.pop_back();
        counts.push_back(allowed);
    }
    const size_t most = counts.back();

    RelayOptions options;
    options.binary = binary;
    options.schema_path = schema;
    options.base_dir = dir;
    options.stdout_path = "/dev/null";
    options.cpus = cpus;
    std::string error;
    // Declared before the clients, so that an early return destroys idle and active first and the
    // relay last, whose destructor stops the process.
    std::unique_ptr<RelayProcess> relay = RelayProcess::start(options, error);
    if (!relay) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::unique_ptr<WsClient> active = WsClient::open(relay->port(), 5000, error);
    if (!active) {
        std::fprintf(stderr, "connect: %s\n", error.c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Taken with the active connection already open and the relay settled, so the memory of both
    // stays out of the figure per idle connection.
    const auto rss_base = resident_kib(relay->pid());

    std::printf("relay %s, cpus %s, REQs of %.0f s each\n", binary.c_str(), cpus.empty() ? "any" : "pinned", seconds);
    std::printf("%8s %10s %16s %17s %18s\n", "idle", "REQ/s", "relay cpu us/REQ", "relay cpu us/open", "RSS KiB/idle conn");
    std::vector<std::unique_ptr<WsClient>> idle;
    idle.reserve(most);
    bool at_limit = false;
    for (size_t target : counts) {
        if (at_limit) break;
        const size_t before = idle.size();
        const auto cpu_before = relay->cpu_seconds();
        // Connections are kept from row to row: going from 1000 to 10000 opens 9000, and a
        // repeated count opens none.
        while (idle.size() < target) {
            std::unique_ptr<WsClient> ws = WsClient::open(relay->port(), 10000, error);
            if (!ws) {
                // The relay's own limit (its descriptors, or a cap on connections): measured where
                // it stopped, and the last row.
                std::printf("idle connection %zu could not be opened (%s): the last row is at %zu\n", idle.size() + 1,
                            error.c_str(), idle.size());
                at_limit = true;
                // target is a copy of the count, so lowering it makes this row report what is
                // really open without touching the list.
                target = idle.size();
                break;
            }
            idle.push_back(std::move(ws));
        }
        // Read before the settling pause, so that second is not charged to opening connections.
        const auto cpu_after = relay->cpu_seconds();
        const size_t opened = idle.size() - before;
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        answer_idle(idle);
        const auto rss = resident_kib(relay->pid());
        const std::optional<QueryFigures> q = measure_queries(*relay, *active, seconds);
        if (!q) {
            std::fprintf(stderr, "the REQ measurement failed at %zu idle connections\n", target);
            return 1;
        }
        char open_cost[32] = "-", memory[32] = "-";
        // A figure without a basis stays "-": no connection opened in this row, or a /proc reading
        // that failed.
        if (opened > 0 && cpu_before && cpu_after)
            std::snprintf(open_cost, sizeof open_cost, "%.1f", (*cpu_after - *cpu_before) * 1e6 / static_cast<double>(opened));
        // Memory is divided by all idle connections, unlike the opening cost, which is divided by
        // this row's new ones. Growth from 20000 to 60000 KiB at 1000 connections prints 40.00.
        if (target > 0 && rss && rss_base)
            std::snprintf(memory, sizeof memory, "%.2f", static_cast<double>(*rss - *rss_base) / static_cast<double>(target));
        std::printf("%8zu %10.0f %16.1f %17s %18s\n", target, q->per_second, q->relay_us_per_req, open_cost, memory);
        // Each row takes seconds to measure; flushing shows it at once even when the output goes
        // to a file or a pipe.
        std::fflush(stdout);
    }
    idle.clear();
    active.reset();
    relay->stop();
    return 0;
}
