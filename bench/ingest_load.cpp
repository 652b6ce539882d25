// The ingest benchmark: starts the relay binary on a fresh database, publishes pre-signed events
// over 1, 8 and 64 connections, each keeping a window of unanswered events, and prints accepted
// events per second, reply latency, the relay's CPU and peak memory, and the client's own CPU,
// beside the rate at which one core verifies the same signatures.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <optional>
#include <vector>

#include <poll.h>
#include <sys/vfs.h>

#include <cJSON.h>

#include "base/handles.h"
#ifdef PELLMIRE_POSTGRESQL
#include "ingest/pg_server.h"
#endif
#include "ingest/client_processes.h"
#include "ingest/relay_process.h"
#include "ingest/signed_events.h"
#include "ingest/ws_client.h"
#include "nostr_common.h"
#include "nostr/event_check.h"
#include "nostr/event_record.h"
#include "relay/messages.h"
#include "relay/replies.h"

namespace {

using Clock = std::chrono::steady_clock;

// print_usage states these defaults in its text, so a changed value has to be changed there too.
// base_dir is filled by parse_options. cpu_sets and cpu_names run in parallel: entry i of one is
// the printed name of entry i of the other.
struct Options {
    std::string relay = PELLMIRE_RELAY_BINARY;
    std::string schema = PELLMIRE_SCHEMA_PATH;
    std::string base_dir;
    std::string relay_log = "/dev/null";
    size_t events = 30000;
    size_t window = 32;
    std::vector<size_t> connections = {1, 8, 64};
    size_t clients = 1;        // client processes sharing the connections
    size_t ok_latency = 5000;  // events of the one-in-flight OK-latency run on each CPU set (0: none)
    double verify_seconds = 1.0;
    bool keep_dirs = false;
    int timeout_seconds = 300;
    bool queries = false;
    bool postgresql = false;               // also on PostgreSQL, after SQLite
    std::vector<size_t> processes = {1, 2, 4}; // relay processes on one PostgreSQL database
    size_t live_rate = 0;                  // events/s of the live-latency run (0: none)
    double live_seconds = 5;
    std::vector<std::vector<int>> cpu_sets; // empty: the relay runs wherever this tool may
    std::vector<std::string> cpu_names;
};

void print_usage(const char *program) {
    std::printf("Usage: %s [OPTIONS]\n\n"
                "  --relay PATH          relay binary (default: the one built beside this tool)\n"
                "  --schema PATH         db/schema.sql to make each fresh database from\n"
                "  --events N            events published per configuration (default 30000)\n"
                "  --connections LIST    comma-separated connection counts (default 1,8,64)\n"
                "  --window N            unanswered events each connection keeps in flight (default 32)\n"
                "  --clients N           client processes sharing the connections and the events (default 1);\n"
                "                        their figures are summed\n"
                "  --ok-latency N        then, on each CPU set, N events over one connection with one in flight\n"
                "                        (send, wait for its OK, next): OK latency p50/p99/max (default 5000; 0: none)\n"
                "  --dir DIR             where the relay's working directories are made (default $TMPDIR or /tmp)\n"
                "  --relay-log FILE      where the relay's standard output goes (default /dev/null)\n"
                "  --verify-seconds S    time spent measuring the raw verify rate, each time (default 1)\n"
                "  --timeout S           longest one configuration may take (default 300)\n"
                "  --keep                leave each relay's working directory (database and stderr) in place\n"
                "  --queries             during each load, one more connection asks REQs one after another\n"
                "                        (one author, limit 20) and their REQ-to-EOSE times are printed\n"
                "  --cpus SETS           run the relay on each of these CPU sets in turn, '/' between sets,\n"
                "                        each as taskset -c takes it (e.g. 0/0-3: one core, then four)\n"
                "  --postgresql          after SQLite, run every configuration on a throwaway PostgreSQL server\n"
                "                        with 1, 2 and 4 relay processes on one database (the connections spread\n"
                "                        over them; see --processes)\n"
                "  --processes LIST      comma-separated process counts for --postgresql (default 1,2,4)\n"
                "  --live-rate N         then publish N events/s through one process for --live-seconds (default 5)\n"
                "                        while another process's subscriber receives them, and print the latency\n",
                program);
}

// Accepts whole numbers from 1 to 10,000,000 and leaves out alone otherwise. Text behind the
// number fails on *end, and empty text gives 0 and fails on that. A small negative such as -5
// wraps to a huge unsigned value and fails the upper bound, as does a number too large for the
// type.
bool parse_count(const char *text, size_t &out) {
    char *end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (!end || *end || v == 0 || v > 10'000'000) return false;
    out = static_cast<size_t>(v);
    return true;
}

// Options without a value are handled first; the rest need a second argument, so a trailing
// --events gives false instead of a read past the arguments. A repeated option overrides its
// earlier value, except --cpus, which adds its sets to those already given. False makes main print
// the usage and exit with status 2.
bool parse_options(int argc, char **argv, Options &o) {
    const char *tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    o.base_dir = tmp && *tmp ? tmp : "/tmp";
    for (int i = 1; i < argc; i++) {
        std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            print_usage(argv[0]);
            std::exit(0);
        }
        if (arg == "--keep") {
            o.keep_dirs = true;
            continue;
        }
        if (arg == "--queries") {
            o.queries = true;
            continue;
        }
        if (arg == "--postgresql") {
            o.postgresql = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        const char *value = argv[++i];
        if (arg == "--relay") {
            o.relay = std::filesystem::absolute(value).string(); // it is started in its own directory
        } else if (arg == "--schema") {
            o.schema = value;
        } else if (arg == "--dir") {
            o.base_dir = value;
        } else if (arg == "--relay-log") {
            o.relay_log = value;
        } else if (arg == "--events") {
            if (!parse_count(value, o.events)) return false;
        } else if (arg == "--window") {
            if (!parse_count(value, o.window)) return false;
        } else if (arg == "--clients") {
            if (!parse_count(value, o.clients) || o.clients > 64) return false;
        } else if (arg == "--ok-latency") {
            // Zero has a meaning here, no OK-latency run at all, and parse_count would refuse it.
            o.ok_latency = std::strtoull(value, nullptr, 10);
        } else if (arg == "--verify-seconds") {
            o.verify_seconds = std::atof(value);
            // Written as a negation so that NaN, for which both comparisons are false, is refused.
            // Text without a number reads as 0 and is refused as well.
            if (!(o.verify_seconds > 0 && o.verify_seconds <= 60)) return false;
        } else if (arg == "--timeout") {
            o.timeout_seconds = std::atoi(value);
            if (o.timeout_seconds <= 0) return false;
        } else if (arg == "--cpus") {
            std::string sets = value;
            // Cuts at each '/': for "0/0-3" the first round takes "0" and moves at to 2, the
            // second finds no further '/', takes "0-3" up to the end and moves at past it. Since
            // at may equal the size, an empty piece behind a last '/' also goes to parse_cpu_list.
            for (size_t at = 0; at <= sets.size();) {
                size_t end = std::min(sets.find('/', at), sets.size());
                std::vector<int> cpus;
                if (!parse_cpu_list(sets.substr(at, end - at), cpus)) return false;
                o.cpu_names.push_back(sets.substr(at, end - at));
                o.cpu_sets.push_back(std::move(cpus));
                at = end + 1;
            }
        } else if (arg == "--live-rate") {
            if (!parse_count(value, o.live_rate)) return false;
        } else if (arg == "--live-seconds") {
            o.live_seconds = std::atof(value);
            if (!(o.live_seconds > 0 && o.live_seconds <= 600)) return false;
        } else if (arg == "--processes") {
            // The given list replaces the default one. strtoul stops at the comma, so "1,4" gives
            // 1, then p steps over the comma and the next round gives 4. end == p catches an empty
            // entry, as in "1,,4"; a comma at the very end is accepted.
            o.processes.clear();
            for (const char *p = value; *p;) {
                char *end = nullptr;
                unsigned long v = std::strtoul(p, &end, 10);
                if (end == p || v == 0 || v > 64) return false;
                o.processes.push_back(v);
                p = *end == ',' ? end + 1 : end;
                if (*end && *end != ',') return false;
            }
            if (o.processes.empty()) return false;
        } else if (arg == "--connections") {
            // The same walk as for --processes, with 1000 as the upper bound.
            o.connections.clear();
            for (const char *p = value; *p;) {
                char *end = nullptr;
                unsigned long v = std::strtoul(p, &end, 10);
                if (end == p || v == 0 || v > 1000) return false;
                o.connections.push_back(v);
                p = *end == ',' ? end + 1 : end;
                if (*end && *end != ',') return false;
            }
            if (o.connections.empty()) return false;
        } else {
            return false;
        }
    }
    return true;
}

// The relay prints replies as `["OK", "<id>", true, ""]`; any spacing is accepted.
struct OkReply {
    // A view into the text given to parse_ok, so it must not be kept beyond the callback that
    // received the text.
    std::string_view id;
    bool accepted = false;
};
// Walks by position, without a JSON parser, since it runs once per reply within the measured time.
// In ["OK","ab",true,""] the word is found at 1, skip moves from 5 to the quote at 6, the id is
// the two characters from 7, and skip moves from 10 to "true" at 11. False means that the text is
// no OK at all; a refused event gives true with accepted unset.
bool parse_ok(std::string_view text, OkReply &reply) {
    auto skip = [&](size_t at) {
        while (at < text.size() && (text[at] == ' ' || text[at] == ',' || text[at] == '\n')) at++;
        return at;
    };
    size_t at = text.find("\"OK\"");
    if (at == std::string_view::npos) return false;
    at = skip(at + 4);
    if (at >= text.size() || text[at] != '"') return false;
    size_t end = text.find('"', at + 1);
    if (end == std::string_view::npos) return false;
    reply.id = text.substr(at + 1, end - at - 1);
    at = skip(end + 1);
    reply.accepted = text.compare(at, 4, "true") == 0;
    return reply.accepted || text.compare(at, 5, "false") == 0;
}

// index counts in the whole event list, not within one client's part, so it leads straight to the
// id that a reply is compared with.
struct InFlight {
    size_t index;
    Clock::time_point sent;
};

// in_flight holds the events queued and not yet answered, oldest first. publish_part keeps its
// length at or below the window.
struct Connection {
    std::unique_ptr<WsClient> ws;
    std::deque<InFlight> in_flight;
};

// A figure of -1 could not be read, which keeps a measured 0 apart from a missing value. When
// error is set the other fields may be partly filled, and main prints the error instead of them.
struct LoadResult {
    size_t accepted = 0, refused = 0, other = 0;
    double wall_seconds = 0;
    double relay_cpu = -1, client_cpu = 0;
    double writer_cpu = -1; // the store's writer threads (named store-writer); -1: none named so
    long relay_peak_kib = -1;
    std::optional<RelayProcess::Io> io_before, io_after;
    std::vector<double> latencies_ms;
    std::vector<double> query_ms; // REQ to EOSE, with --queries
    std::string error;
};

// One REQ at a time, each by one author of the load with limit 20, closed at its EOSE.
struct QueryClient {
    std::unique_ptr<WsClient> ws;
    size_t sent = 0;
    Clock::time_point asked;
    void ask(const std::vector<SignedEvent> &events) {
        // The stride spreads the REQs over the authors: among 30000 events, REQs 0, 1 and 2 take
        // events 0, 7919 and 15838, which with 64 authors in turn are by authors 0, 47 and 30.
        // events must not be empty.
        const SignedEvent &e = events[(sent * 7919) % events.size()];
        // Relies on the unspaced JSON that make_signed_events prints: the 10 characters searched
        // for are skipped and the 64 hex digits behind them are the key.
        const size_t at = e.message.find("\"pubkey\":\"");
        const std::string author = e.message.substr(at + 10, 64);
        // The name takes the old value of sent and leaves sent one ahead, which is why on_text
        // closes the subscription numbered sent - 1: the first REQ is q0, and sent is 1 when its
        // EOSE comes.
        const std::string sub = "q" + std::to_string(sent++);
        ws->queue_text("[\"REQ\",\"" + sub + "\",{\"authors\":[\"" + author + "\"],\"limit\":20}]");
        asked = Clock::now();
    }
    // Called for each message; times the REQ and asks the next one at its EOSE.
    void on_text(std::string_view text, const std::vector<SignedEvent> &events, std::vector<double> &out) {
        // Stored events that come before the EOSE are passed over, so the time covers the whole
        // answer. It is taken before ask, which overwrites asked. Both messages are only queued
        // here and leave with the caller's next flush.
        if (text.find("\"EOSE\"") == std::string_view::npos) return;
        out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
        ws->queue_text("[\"CLOSE\",\"q" + std::to_string(sent - 1) + "\"]");
        ask(events);
    }
};

// One client process's part of run_load: the events first..last of the load over its
// connections, from one thread, keeping `window` unanswered events on each, each reply timed from
// the moment its event was queued; with a reader, one more connection asking REQs meanwhile.
struct ClientPart {
    // last is one past the end, so last - first is the number of replies to wait for.
    std::vector<Connection> connections;
    QueryClient reader;
    size_t first = 0, last = 0;
};

// Each pass waits in poll, reads replies, tops up the windows and flushes. The connections draw
// events from one shared counter, so one that is answered faster publishes more of the part. The
// loop ends when each event has its OK, accepted or refused, or at the first error; in both cases
// a report goes back, with the error text as its first field.
Report publish_part(ClientPart &part, const std::vector<SignedEvent> &events, size_t window, int timeout_seconds) {
    std::string error;
    size_t accepted = 0, refused = 0, other = 0;
    std::vector<double> latencies, query_ms;
    latencies.reserve(part.last - part.first);
    size_t next = part.first;
    // Events queued in one call share one timestamp, so a latency includes the time an event waits
    // in the client's own output buffer.
    auto fill = [&](Connection &c) {
        const auto now = Clock::now();
        while (c.in_flight.size() < window && next < part.last) {
            c.ws->queue_text(events[next].message);
            c.in_flight.push_back({next, now});
            next++;
        }
    };
    const double client_cpu_before = process_cpu_seconds();
    const double started = monotonic_seconds();
    const auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
    for (Connection &c : part.connections) {
        fill(c);
        if (!c.ws->flush()) error = "send failed";
    }
    QueryClient &reader = part.reader;
    if (reader.ws) reader.ask(events);
    const size_t count = part.connections.size();
    // The reader's entry comes last, so index i is the same connection in fds and in
    // part.connections.
    std::vector<pollfd> fds(count + (reader.ws ? 1 : 0));
    size_t answered = 0;
    while (answered < part.last - part.first && error.empty()) {
        // poll below waits at most a second, so this check is reached even when the relay falls
        // silent.
        if (Clock::now() > deadline) {
            error = "timed out with " + std::to_string(part.last - part.first - answered) + " events unanswered";
            break;
        }
        // Rebuilt in each pass. POLLOUT is asked for only while bytes are queued, because an idle
        // socket is nearly always writable and poll would then return at once, over and over.
        // Setting revents to 0 also means that nothing is read after a poll cut short by a signal.
        for (size_t i = 0; i < count; i++)
            fds[i] = {part.connections[i].ws->fd(),
                      static_cast<short>(POLLIN | (part.connections[i].ws->wants_write() ? POLLOUT : 0)), 0};
        if (reader.ws) fds[count] = {reader.ws->fd(), static_cast<short>(POLLIN | (reader.ws->wants_write() ? POLLOUT : 0)), 0};
        if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) {
            error = std::string("poll: ") + std::strerror(errno);
            break;
        }
        if (reader.ws) {
            // Errors and hang-ups go to receive too: the read is what turns them into a closed
            // connection. If they were passed over, poll would report them again in each pass.
            if ((fds[count].revents & (POLLIN | POLLERR | POLLHUP)) &&
                !reader.ws->receive([&](std::string_view text) { reader.on_text(text, events, query_ms); })) {
                error = "the relay closed the query connection";
                break;
            }
            if (!reader.ws->flush()) {
                error = "send failed";
                break;
            }
        }
        for (size_t i = 0; i < count && error.empty(); i++) {
            Connection &c = part.connections[i];
            if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) {
                // A message that is no OK counts as other, and so does an OK whose id is not in
                // flight on this connection, such as a second one for the same event. Neither
                // raises answered, so they cannot end the load early, and main marks the
                // configuration as failed when other is not 0.
                bool open = c.ws->receive([&](std::string_view text) {
                    OkReply ok;
                    if (!parse_ok(text, ok)) {
                        other++;
                        return;
                    }
                    // Replies keep the order of their events on a connection, so this is the front.
                    auto match = std::find_if(c.in_flight.begin(), c.in_flight.end(),
                                              [&](const InFlight &f) { return events[f.index].id == ok.id; });
                    if (match == c.in_flight.end()) {
                        other++;
                        return;
                    }
                    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - match->sent).count());
                    (ok.accepted ? accepted : refused)++;
                    answered++;
                    c.in_flight.erase(match);
                });
                if (!open) {
                    error = "the relay closed a connection";
                    break;
                }
                // Done once after the read, not per reply, so the room made by several replies is
                // filled together and leaves in one flush.
                fill(c);
            }
            if (!c.ws->flush()) error = "send failed";
        }
    }
    // run_load reads these fields back by position. A field added, removed or moved here needs the
    // same change in its chain of get calls.
    Report report;
    report.put(error);
    report.put(static_cast<int64_t>(accepted));
    report.put(static_cast<int64_t>(refused));
    report.put(static_cast<int64_t>(other));
    report.put(latencies);
    report.put(query_ms);
    report.put(process_cpu_seconds() - client_cpu_before);
    report.put(started);
    report.put(monotonic_seconds());
    return report;
}

// Publishes every event over `count` connections, shared by `clients` client processes (connection
// i is process i % clients's, and each takes an equal run of the events), and sums what they
// measured. With several relays (processes on one database), connection i goes to relay
// i % relays; the REQs of `queries` are asked by the first client process, of the last relay.
LoadResult run_load(const std::vector<RelayProcess *> &relays, const std::vector<SignedEvent> &events, size_t count,
                    size_t window, size_t clients, int timeout_seconds, bool queries) {
    LoadResult result;
    RelayProcess &relay = *relays[0];
    // A client without a connection could not get its share of the events answered, so there are
    // no more clients than connections: 4 clients for 1 connection become 1.
    clients = std::max<size_t>(1, std::min(clients, count));
    // A sum with one relay left out would pass for a low figure, so a single unreadable relay
    // makes the whole sum nullopt, and the result keeps its -1.
    auto relays_cpu = [&]() -> std::optional<double> {
        double sum = 0;
        for (RelayProcess *r : relays) {
            std::optional<double> cpu = r->cpu_seconds();
            if (!cpu) return std::nullopt;
            sum += *cpu;
        }
        return sum;
    };
    auto writers_cpu = [&]() -> std::optional<double> {
        double sum = 0;
        for (RelayProcess *r : relays) {
            std::optional<double> cpu = r->thread_cpu_seconds("store-writer");
            if (!cpu) return std::nullopt;
            sum += *cpu;
        }
        return sum;
    };
    ClientPart part; // the child's own, in the child
    std::string child_error;
    ClientWork work;
    work.setup = [&](int child) {
        const size_t c = static_cast<size_t>(child);
        // Multiplying before dividing makes the runs meet without gap or overlap, with the
        // remainder spread out: 10 events for 3 clients give 0 to 3, 3 to 6 and 6 to 10, each end
        // excluded.
        part.first = events.size() * c / clients;
        part.last = events.size() * (c + 1) / clients;
        // Steps by the number of clients: with 8 connections and 3 clients, client 0 opens 0, 3
        // and 6, client 1 opens 1, 4 and 7, and client 2 opens 2 and 5. The global number i also
        // picks the relay, so the spread over the relays does not depend on the number of clients.
        for (size_t i = c; i < count; i += clients) {
            part.connections.emplace_back();
            part.connections.back().ws = WsClient::open(relays[i % relays.size()]->port(), 5000, child_error);
            if (!part.connections.back().ws) {
                std::fprintf(stderr, "connect: %s\n", child_error.c_str());
                return false;
            }
        }
        if (queries && child == 0) {
            part.reader.ws = WsClient::open(relays.back()->port(), 5000, child_error);
            if (!part.reader.ws) {
                std::fprintf(stderr, "connect: %s\n", child_error.c_str());
                return false;
            }
        }
        return true;
    };
    work.run = [&](int) { return publish_part(part, events, window, timeout_seconds); };
    std::optional<double> relay_cpu_before, writer_cpu_before;
    auto on_start = [&] {
        // Taken for a single relay only. With several, io_before and io_after stay empty and main
        // leaves out the line of bytes and calls per event.
        if (relays.size() == 1) result.io_before = relay.io();
        relay_cpu_before = relays_cpu();
        writer_cpu_before = writers_cpu();
    };
    // The 30 seconds on top leave a client that reaches its own timeout the time to report how
    // many events were unanswered.
    const auto reports = run_client_processes(static_cast<int>(clients), work, on_start, timeout_seconds + 30, result.error);
    if (!reports) return result;
    // Read while the relays still run: their /proc entries go away once main has stopped and
    // reaped them. The same holds for the peak memory below.
    const std::optional<double> relay_cpu_after = relays_cpu();
    const std::optional<double> writer_cpu_after = writers_cpu();
    if (relays.size() == 1) result.io_after = relay.io();
    double first = 0, last = 0;
    for (size_t i = 0; i < reports->size(); i++) {
        ReportReader r((*reports)[i]);
        int64_t accepted = 0, refused = 0, other = 0;
        std::vector<double> latencies, query_ms;
        double cpu = 0, started = 0, ended = 0;
        // get is called in the order in which publish_part put the fields, and the first call that
        // fails ends the chain. The client's error text lands in result.error.
        if (!r.get(result.error) || !r.get(accepted) || !r.get(refused) || !r.get(other) || !r.get(latencies) ||
            !r.get(query_ms) || !r.get(cpu) || !r.get(started) || !r.get(ended)) {
            result.error = "a client process's report is short";
            return result;
        }
        // One client's error fails the whole load, even if the others finished, because sums over
        // a part of the events would not compare with other rows.
        if (!result.error.empty()) return result;
        result.accepted += static_cast<size_t>(accepted);
        result.refused += static_cast<size_t>(refused);
        result.other += static_cast<size_t>(other);
        result.latencies_ms.insert(result.latencies_ms.end(), latencies.begin(), latencies.end());
        result.query_ms.insert(result.query_ms.end(), query_ms.begin(), query_ms.end());
        result.client_cpu += cpu;
        // The first report sets the start, since the initial 0 would win every minimum. Wall time
        // runs from the earliest start to the latest end: 10.0 to 12.0 and 10.1 to 12.5 give 2.5
        // s. CPU times are added up instead, so several clients together can be more than 100%
        // busy.
        first = i == 0 ? started : std::min(first, started);
        last = std::max(last, ended);
    }
    result.wall_seconds = last - first;
    if (relay_cpu_before && relay_cpu_after) result.relay_cpu = *relay_cpu_after - *relay_cpu_before;
    if (writer_cpu_before && writer_cpu_after) result.writer_cpu = *writer_cpu_after - *writer_cpu_before;
    // The largest peak of one relay, not a sum; an unreadable one counts as -1 and so does not
    // hide the others.
    for (RelayProcess *r : relays) result.relay_peak_kib = std::max(result.relay_peak_kib, r->peak_rss_kib().value_or(-1));
    return result;
}

// Live delivery across processes: one connection publishes at `rate` events/s through the first
// relay while a subscriber on the last one receives them live. Times are from the client's clock:
// send, the publisher's OK, the subscriber's EVENT.
struct LiveResult {
    // The three lists can differ in length: an event without an OK is missing from ok_ms and
    // after_ok_ms, and one that did not arrive is missing from delivered_ms and after_ok_ms and
    // counted in lost.
    std::vector<double> ok_ms, delivered_ms, after_ok_ms; // send to OK, send to EVENT, OK to EVENT
    size_t lost = 0;
    std::string error;
};

LiveResult run_live(const std::vector<RelayProcess *> &relays, const std::vector<SignedEvent> &events, size_t rate,
                    double seconds) {
    LiveResult result;
    std::unique_ptr<WsClient> publisher = WsClient::open(relays.front()->port(), 5000, result.error);
    std::unique_ptr<WsClient> subscriber = publisher ? WsClient::open(relays.back()->port(), 5000, result.error) : nullptr;
    if (!subscriber) return result;
    // A limit of 0 asks for no stored events, so what arrives after the EOSE is live delivery. The
    // loop below waits up to five seconds for that EOSE before the first event is published.
    subscriber->queue_text("[\"REQ\",\"live\",{\"kinds\":[1],\"limit\":0}]");
    bool subscribed = false;
    const auto ready_by = Clock::now() + std::chrono::seconds(5);
    while (!subscribed && Clock::now() < ready_by) {
        subscriber->flush();
        pollfd fd{subscriber->fd(), POLLIN, 0};
        poll(&fd, 1, 100);
        if (fd.revents & POLLIN)
            subscriber->receive([&](std::string_view text) { subscribed = subscribed || text.find("EOSE") != std::string_view::npos; });
    }
    // A rate of 200 for 5 seconds makes 1000 events, one each 5 ms; a shorter event list cuts the
    // run short.
    const size_t total = std::min(events.size(), static_cast<size_t>(static_cast<double>(rate) * seconds));
    std::vector<Clock::time_point> sent(total), ok(total), live(total);
    std::vector<bool> got_ok(total, false), got_live(total, false);
    // The keys are views of the id strings in events, so events has to stay unchanged while index
    // is in use.
    std::unordered_map<std::string_view, size_t> index;
    for (size_t i = 0; i < total; i++) index.emplace(events[i].id, i);
    const auto start = Clock::now();
    const Clock::duration interval = std::chrono::nanoseconds(static_cast<Clock::rep>(1e9 / static_cast<double>(rate)));
    size_t next = 0, oks = 0, lives = 0;
    // Ten seconds beyond the planned sending time are left for replies and deliveries that come
    // late; what is missing after that counts as lost.
    const auto deadline = start + std::chrono::duration<double>(seconds + 10);
    while ((oks < total || lives < total) && Clock::now() < deadline) {
        auto now = Clock::now();
        // Due times count from the start, not from the last send, so a late pass catches up and
        // the average rate holds. At 200 events/s, a first pass 12 ms after the start queues
        // events 0, 1 and 2, due at 0, 5 and 10 ms. sent is the time of queueing, not the due
        // time.
        while (next < total && start + interval * static_cast<Clock::rep>(next) <= now) {
            publisher->queue_text(events[next].message);
            sent[next++] = now;
        }
        publisher->flush();
        // Sleeps until the next event is due or, when all are queued, for 20 ms at a time. The
        // wait is cut to whole milliseconds, so with less than one left poll returns at once and
        // the loop goes round until the event is due.
        auto wake = next < total ? start + interval * static_cast<Clock::rep>(next) : now + std::chrono::milliseconds(20);
        int ms = static_cast<int>(std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count()));
        pollfd fds[2] = {{publisher->fd(), POLLIN, 0}, {subscriber->fd(), POLLIN, 0}};
        poll(fds, 2, ms);
        // One reading serves both sockets: an OK and an EVENT found in the same pass are 0 ms
        // apart, and an EVENT found in an earlier pass than its OK gives a negative OK-to-EVENT
        // time.
        now = Clock::now();
        if (fds[0].revents & POLLIN)
            publisher->receive([&](std::string_view text) {
                OkReply reply;
                if (!parse_ok(text, reply)) return;
                auto found = index.find(reply.id);
                // The first OK for an id sets its time. A repeated one must not raise oks again,
                // or the loop could end with other events still open.
                if (found != index.end() && !got_ok[found->second]) {
                    got_ok[found->second] = true;
                    ok[found->second] = now;
                    oks++;
                }
            });
        if (fds[1].revents & POLLIN)
            subscriber->receive([&](std::string_view text) {
                // Looks for the id member written without spaces: 6 characters are skipped and the
                // 64 hex digits behind them are the key into index. Text without it, or with an id
                // that is not part of this run, is passed over.
                const size_t at = text.find("\"id\":\"");
                if (at == std::string_view::npos) return;
                auto found = index.find(text.substr(at + 6, 64));
                if (found != index.end() && !got_live[found->second]) {
                    got_live[found->second] = true;
                    live[found->second] = now;
                    lives++;
                }
            });
    }
    auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    for (size_t i = 0; i < total; i++) {
        if (got_ok[i]) result.ok_ms.push_back(ms(ok[i] - sent[i]));
        if (!got_live[i]) {
            result.lost++;
            continue;
        }
        result.delivered_ms.push_back(ms(live[i] - sent[i]));
        if (got_ok[i]) result.after_ok_ms.push_back(ms(live[i] - ok[i]));
    }
    return result;
}

// The floor of one event's CPU on one core: what no relay can skip for an EVENT. Parse the
// frame, take the members, serialize them and hash for the id, parse the key and verify the
// signature, write the OK reply. Microseconds per event, over the events in turn for at least
// min_seconds; 0 when an event does not check.
double floor_us(const std::vector<SignedEvent> &events, double min_seconds) {
    // events must not be empty, as the index below is taken modulo its size. The clock is read
    // once per 64 events, so a run can go past min_seconds by up to one such batch.
    const auto start = Clock::now();
    size_t done = 0;
    double elapsed = 0;
    size_t reply_bytes = 0;
    while (elapsed < min_seconds) {
        for (int i = 0; i < 64; i++, done++) {
            const SignedEvent &e = events[done % events.size()];
            // Freed at the end of each round, so the cost of releasing the JSON tree is part of
            // the figure.
            JsonPtr message(cJSON_ParseWithLength(e.message.data(), e.message.size()));
            const cJSON *object = cJSON_GetArrayItem(message.get(), 1);
            EventRecord record;
            unsigned char digest[32];
            // The order matters: make_event_record fills record, and record_id_matches fills
            // digest, which the signature check then reads.
            if (!object || make_event_record(object, record).status != RecordStatus::Ok ||
                !record_id_matches(record, digest) || !record_signature_valid(record, digest))
                return 0;
            reply_bytes += ok_reply(record.id, true, "").size();
        }
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    }
    // Letting the result depend on the reply sizes keeps the compiler from dropping the replies as
    // unused work. 6400 events in 0.32 s give 50 microseconds each.
    return reply_bytes > 0 ? 1e6 * elapsed / static_cast<double>(done) : 0;
}

// Picks one measured value, without interpolation: of 10 values, 0.50 takes index 5, the sixth
// smallest, while 1.0 would give index 10 and is held to 9, the largest. The caller's vector is
// reordered, which does not matter to further percentiles but loses the order of arrival. No
// values give 0.
double percentile(std::vector<double> &values, double p) {
    if (values.empty()) return 0;
    size_t k = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(k), values.end());
    return values[k];
}

// The value of the first sample named `name` in Prometheus text, or -1.
double metric(const std::string &text, const std::string &name) {
    size_t at = 0;
    // The blank behind the name keeps longer names and samples with labels from matching. The test
    // for a line start passes over the HELP and TYPE comment lines, where the name stands behind
    // other words.
    while ((at = text.find(name + " ", at)) != std::string::npos) {
        if (at == 0 || text[at - 1] == '\n') return std::atof(text.c_str() + at + name.size() + 1);
        at += name.size();
    }
    return -1;
}

// Printed beside the results because the cost of a commit depends on the filesystem below it. The
// cast keeps constants above 0x7fffffff, such as 0x9123683E, comparable where f_type is a signed
// 32-bit number.
const char *filesystem_kind(const std::string &dir) {
    struct statfs fs {};
    if (statfs(dir.c_str(), &fs) != 0) return "unknown";
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x01021994UL: return "tmpfs (fsync costs nothing here: figures flatter the relay)";
    case 0xEF53UL: return "ext4";
    case 0x9123683EUL: return "btrfs";
    case 0x58465342UL: return "xfs";
    case 0x794c7630UL: return "overlayfs";
    default: return "other";
    }
}

} // namespace

// The events are signed once and published again in each configuration, which works because each
// configuration gets a fresh database that holds none of them yet. The load table comes first,
// then the OK-latency runs, live delivery if asked for, and the target line. A load that fails is
// noted in failed and the next one goes on, while a relay or server that cannot start ends the
// program with status 1.
int main(int argc, char **argv) {
    Options options;
    if (!parse_options(argc, argv, options)) {
        print_usage(argv[0]);
        return 2;
    }
    // Has to come before the signing below, which goes through this library.
    if (nostr_init() != NOSTR_SUCCESS) {
        std::fprintf(stderr, "cannot start the core library\n");
        return 1;
    }
    std::string error;
    std::vector<SignedEvent> events;
    const auto sign_start = Clock::now();
    if (!make_signed_events(options.events, 64, events, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const double sign_seconds = std::chrono::duration<double>(Clock::now() - sign_start).count();
    // A short trial before any relay starts. It checks at least one batch of 256 signatures, or as
    // many as fit in 0.05 s, and a rate of 0 means that one did not verify.
    if (raw_verify_rate(events, 0.05) <= 0) {
        std::fprintf(stderr, "a signed event does not verify\n");
        return 1;
    }

    std::printf("relay:            %s\n", options.relay.c_str());
    std::printf("working dirs in:  %s (%s); the relay's stdout goes to %s\n", options.base_dir.c_str(),
                filesystem_kind(options.base_dir), options.relay_log.c_str());
    // events[0] exists because parse_count refuses 0 events. The other messages differ from it in
    // size only by the digits of the number in their text.
    std::printf("events:           %zu per configuration, %zu bytes each, 3 tags, 64 authors; window %zu per connection\n",
                events.size(), events[0].message.size(), options.window);
    std::printf("signed in:        %.2f s beforehand (not counted)\n", sign_seconds);
    std::printf("raw verify:       x-only key parse + BIP-340 verify with libsecp256k1 on one core, measured for\n"
                "                  %.1f s just before each configuration; ratio = accepted events/s / raw verify/s\n",
                options.verify_seconds);
    std::printf("floor:            one core's CPU per event for parse + id hash + key parse + verify + OK reply,\n"
                "                  measured for as long just before each configuration\n\n");
    if (options.clients > 1) std::printf("clients:          %zu processes share the connections and the events\n\n", options.clients);
    std::printf("%-6s %5s %9s %8s %9s %8s %8s %8s %9s %9s %8s %6s %9s %9s %6s %9s %6s\n", "cpus", "conns", "accepted",
                "wall s", "events/s", "p50 ms", "p99 ms", "max ms", "relay cpu", "writer", "floor", "relay", "relay", "client",
                "client", "raw", "ratio");
    std::printf("%-6s %5s %9s %8s %9s %8s %8s %8s %9s %9s %8s %6s %9s %9s %6s %9s %6s\n", "", "", "", "", "", "", "", "",
                "us/event", "us/event", "us/event", "busy", "peak MiB", "us/event", "busy", "verify/s", "");

    struct Row {
        size_t connections;
        double ratio;
    };
    std::vector<Row> rows;
    bool failed = false;
    // The values follow the member order of RelayOptions, so a member put in between would shift
    // those behind it. The four empty ones are database_file, cpus, extra_config and
    // database_toml; cpus is set anew for each configuration.
    RelayOptions relay_options{options.relay, options.schema, options.base_dir, options.relay_log, options.keep_dirs, {}, {}, {}, {}};
    // One empty set makes the loops below run once without binding the relay to CPUs.
    if (options.cpu_sets.empty()) {
        options.cpu_sets.emplace_back();
        options.cpu_names.push_back("any");
    }
    // SQLite with one process, then (with --postgresql) PostgreSQL with each process count.
    struct Setup {
        bool postgresql;
        size_t processes;
    };
    std::vector<Setup> setups = {{false, 1}};
#ifdef PELLMIRE_POSTGRESQL
    // Declared outside the loops so that one server lasts through all the PostgreSQL
    // configurations and outlives the relays that use it.
    std::unique_ptr<PgServer> server;
    if (options.postgresql) {
        server = PgServer::start(options.base_dir, error);
        if (!server) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        for (size_t p : options.processes) setups.push_back({true, p});
    }
#else
    if (options.postgresql) {
        std::fprintf(stderr, "this build has no PostgreSQL store\n");
        return 1;
    }
#endif
    // Starts the relays of one configuration: for PostgreSQL, all on one fresh database.
    auto start_relays = [&](const Setup &setup, std::string &url, std::vector<std::unique_ptr<RelayProcess>> &relays) {
        // Copies relay_options as it stands at the call, so cpus has to be set before. If a later
        // relay does not start, the earlier ones are already in relays, and their destructors stop
        // them when the caller returns.
        RelayOptions o = relay_options;
#ifdef PELLMIRE_POSTGRESQL
        if (setup.postgresql) {
            url = server->create_database();
            if (url.empty()) {
                error = "cannot create a PostgreSQL database";
                return false;
            }
            o.database_toml = postgresql_toml(url);
        }
#endif
        for (size_t i = 0; i < setup.processes; i++) {
            std::unique_ptr<RelayProcess> relay = RelayProcess::start(o, error);
            if (!relay) return false;
            if (options.keep_dirs) std::printf("      working directory %s\n", relay->dir().c_str());
            relays.push_back(std::move(relay));
        }
        return true;
    };
    for (const Setup &setup : setups) {
        if (options.postgresql)
            std::printf("%s, %zu relay process%s:\n", setup.postgresql ? "PostgreSQL" : "SQLite", setup.processes,
                        setup.processes == 1 ? "" : "es");
    for (size_t set = 0; set < options.cpu_sets.size(); set++)
    for (size_t count : options.connections) {
        relay_options.cpus = options.cpu_sets[set];
        const char *cpus = options.cpu_names[set].c_str();
        // Both single-core figures are taken before this configuration's relays start, so they do
        // not compete with them for a CPU.
        const double verify_rate = raw_verify_rate(events, options.verify_seconds);
        const double floor = floor_us(events, options.verify_seconds);
        std::string url;
        std::vector<std::unique_ptr<RelayProcess>> relays;
        if (!start_relays(setup, url, relays)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        std::vector<RelayProcess *> running;
        // Borrowed pointers for run_load; relays keeps the ownership and has to outlive running.
        for (auto &relay : relays) running.push_back(relay.get());
        LoadResult r = run_load(running, events, count, options.window, options.clients, options.timeout_seconds, options.queries);
        // Fetched before the stop below, since the relay itself serves this text.
        const std::string metrics = r.error.empty() ? relays[0]->metrics(5000) : std::string();
        int status = 0;
        for (auto &relay : relays) status = std::max(status, relay->stop());
        std::optional<StoredCounts> stored;
#ifdef PELLMIRE_POSTGRESQL
        if (setup.postgresql) stored = count_stored_postgresql(url);
#endif
        // The relays are stopped by now, but their objects still hold the working directories.
        // This count has to come before relays goes out of scope, because the directory and the
        // database in it are then removed unless --keep was given.
        if (!setup.postgresql) stored = count_stored(relays[0]->dir() / "db" / "pellmire.db");
        if (!r.error.empty()) {
            std::printf("%-6s %5zu failed: %s\n", cpus, count, r.error.c_str());
            failed = true;
            continue;
        }
        const double rate = static_cast<double>(r.accepted) / r.wall_seconds;
        // Turns CPU seconds of the whole run into microseconds per event: with 30000 events, 1.5 s
        // of CPU give 50. It divides by the published events, refused ones included, while rate
        // above counts accepted ones.
        const double per_event_us = 1e6 / static_cast<double>(events.size());
        double p50 = percentile(r.latencies_ms, 0.50);
        double p99 = percentile(r.latencies_ms, 0.99);
        // percentile holds the index to the last element, so 1.0 gives the maximum.
        double max = percentile(r.latencies_ms, 1.0);
        char writer[16] = "-"; // a relay that does not name its threads
        if (r.writer_cpu >= 0) std::snprintf(writer, sizeof writer, "%.1f", r.writer_cpu * per_event_us);
        std::printf("%-6s %5zu %9zu %8.2f %9.0f %8.2f %8.2f %8.2f %9.1f %9s %8.1f %5.0f%% %9.1f %9.1f %5.0f%% %9.0f %6.3f\n",
                    cpus, count, r.accepted, r.wall_seconds, rate, p50, p99, max, r.relay_cpu * per_event_us, writer, floor,
                    100.0 * r.relay_cpu / r.wall_seconds, static_cast<double>(r.relay_peak_kib) / 1024.0,
                    r.client_cpu * per_event_us, 100.0 * r.client_cpu / r.wall_seconds, verify_rate, rate / verify_rate);
        std::fflush(stdout);
        // Only SQLite rows are kept for the comparison with the target at the end.
        if (!setup.postgresql) rows.push_back({count, rate / verify_rate});
        // Count and sum of one histogram in a relay that was started for this load: 600 commits
        // with a sum of 30000 are 50 events per commit. A missing sample gives -1, and the test on
        // commits then leaves the text out.
        const double commits = metric(metrics, "pellmire_commit_batch_events_count");
        const double committed = metric(metrics, "pellmire_commit_batch_events_sum");
        if (r.io_before && r.io_after) {
            const double n = static_cast<double>(events.size());
            std::printf("      per event: %.1f KiB written in %.1f calls, %.1f KiB read in %.1f calls",
                        static_cast<double>(r.io_after->write_bytes - r.io_before->write_bytes) / 1024.0 / n,
                        static_cast<double>(r.io_after->write_calls - r.io_before->write_calls) / n,
                        static_cast<double>(r.io_after->read_bytes - r.io_before->read_bytes) / 1024.0 / n,
                        static_cast<double>(r.io_after->read_calls - r.io_before->read_calls) / n);
            if (commits > 0) std::printf("; %.0f commits of %.1f events on average", commits, committed / commits);
            std::printf("\n");
        }
        if (options.queries)
            std::printf("      beside the load: %zu REQs answered, REQ to EOSE p50 %.2f ms, p99 %.2f ms\n",
                        r.query_ms.size(), percentile(r.query_ms, 0.50), percentile(r.query_ms, 0.99));
        // Every accepted event must be in the database with its three tags once the relay is gone.
        bool complete = stored && stored->events == static_cast<long long>(r.accepted) &&
                        stored->tags == 3 * static_cast<long long>(r.accepted);
        // Printed only when something does not add up. A stored count of -1 says that the database
        // could not be read, which also makes complete false.
        if (r.refused || r.other || status != 0 || !complete) {
            std::printf("      refused %zu, other messages %zu, relay exit status %d, stored %lld events / %lld tags\n",
                        r.refused, r.other, status, stored ? stored->events : -1LL, stored ? stored->tags : -1LL);
            failed = true;
        }
    }
    }
    if (options.ok_latency > 0) {
        // One event in flight: what an event waits for alone, its batch's commit and the sync after
        // it, and every stall of the writer in between, with nothing queued to hide them.
        const std::vector<SignedEvent> few(events.begin(), events.begin() + static_cast<long>(std::min(options.ok_latency, events.size())));
        std::printf("\nOK latency, one event in flight on one connection (send, wait for its OK, next), %zu events:\n", few.size());
        std::printf("%-6s %9s %8s %8s %8s %9s %9s %6s\n", "cpus", "events/s", "p50 ms", "p99 ms", "max ms", "relay cpu",
                    "writer", "relay");
        std::printf("%-6s %9s %8s %8s %8s %9s %9s %6s\n", "", "", "", "", "", "us/event", "us/event", "busy");
        for (size_t set = 0; set < options.cpu_sets.size(); set++) {
            relay_options.cpus = options.cpu_sets[set];
            std::string url;
            std::vector<std::unique_ptr<RelayProcess>> relays;
            if (!start_relays(Setup{false, 1}, url, relays)) {
                std::fprintf(stderr, "%s\n", error.c_str());
                return 1;
            }
            // With a window of 1 on one connection, the next event is queued only after the OK of
            // the last one was read. The rate is then roughly the inverse of the mean latency: 2
            // ms per OK make some 500 events/s.
            LoadResult r = run_load({relays[0].get()}, few, 1, 1, 1, options.timeout_seconds, false);
            const int status = relays[0]->stop();
            const std::optional<StoredCounts> stored = count_stored(relays[0]->dir() / "db" / "pellmire.db");
            if (!r.error.empty()) {
                std::printf("%-6s failed: %s\n", options.cpu_names[set].c_str(), r.error.c_str());
                failed = true;
                continue;
            }
            const double per_event_us = 1e6 / static_cast<double>(few.size());
            char writer[16] = "-";
            if (r.writer_cpu >= 0) std::snprintf(writer, sizeof writer, "%.1f", r.writer_cpu * per_event_us);
            std::printf("%-6s %9.0f %8.2f %8.2f %8.2f %9.1f %9s %5.0f%%\n", options.cpu_names[set].c_str(),
                        static_cast<double>(r.accepted) / r.wall_seconds, percentile(r.latencies_ms, 0.5),
                        percentile(r.latencies_ms, 0.99), percentile(r.latencies_ms, 1.0), r.relay_cpu * per_event_us, writer,
                        100.0 * r.relay_cpu / r.wall_seconds);
            std::fflush(stdout);
            // Stricter than the table above in that every event has to be accepted, and simpler in
            // that stored tags are not compared.
            if (r.accepted != few.size() || status != 0 || !stored || stored->events != static_cast<long long>(few.size())) {
                std::printf("      accepted %zu, relay exit status %d, stored %lld events\n", r.accepted, status,
                            stored ? stored->events : -1LL);
                failed = true;
            }
        }
    }
#ifdef PELLMIRE_POSTGRESQL
    if (options.live_rate > 0) {
        std::printf("\nlive delivery at %zu events/s for %.0f s, published through one relay process, received by a\n"
                    "subscriber on another (on SQLite: the same process); times from the client's clock:\n",
                    options.live_rate, options.live_seconds);
        std::vector<Setup> live_setups = {{false, 1}};
        // Two processes on one database, so each event has to get from the relay that stored it to
        // the other one, where the subscriber waits.
        if (options.postgresql) live_setups.push_back({true, 2});
        for (const Setup &setup : live_setups) {
            std::string url;
            std::vector<std::unique_ptr<RelayProcess>> relays;
            if (!start_relays(setup, url, relays)) {
                std::fprintf(stderr, "%s\n", error.c_str());
                return 1;
            }
            // The order counts here: run_live publishes through the first of these and subscribes
            // on the last.
            std::vector<RelayProcess *> running;
            for (auto &relay : relays) running.push_back(relay.get());
            LiveResult live = run_live(running, events, options.live_rate, options.live_seconds);
            for (auto &relay : relays) relay->stop();
            if (!live.error.empty()) {
                std::printf("  %s failed: %s\n", setup.postgresql ? "PostgreSQL" : "SQLite", live.error.c_str());
                failed = true;
                continue;
            }
            std::printf("  %-10s send->OK p50 %.2f p99 %.2f ms; send->EVENT p50 %.2f p99 %.2f ms; OK->EVENT p50 %.2f p99 %.2f ms; "
                        "%zu delivered, %zu not delivered\n",
                        setup.postgresql ? "PostgreSQL" : "SQLite", percentile(live.ok_ms, 0.5), percentile(live.ok_ms, 0.99),
                        percentile(live.delivered_ms, 0.5), percentile(live.delivered_ms, 0.99),
                        percentile(live.after_ok_ms, 0.5), percentile(live.after_ok_ms, 0.99), live.delivered_ms.size(),
                        live.lost);
            if (live.lost) failed = true;
        }
    }
#endif

    // Gives one line for each SQLite row with 8 connections, so one per CPU set that ran it, and
    // none when 8 is not among the connection counts. Missing the target is only printed and does
    // not change the exit status.
    for (const Row &row : rows)
        if (row.connections == 8)
            std::printf("\n8 connections: ratio %.3f, target at least 0.45: %s\n", row.ratio,
                        row.ratio >= 0.45 ? "met" : "not met");
    nostr_cleanup();
    return failed ? 1 : 0;
}
