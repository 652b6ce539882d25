// Query throughput and live-delivery latency on 100,000 stored events: generates and signs the
// events with the core library, stores them through the relay's store, starts the relay on that
// database (on each CPU set asked for) and measures five REQ shapes with several REQs in flight,
// then the time to deliver one event to 1,000 live subscribers and the rate of deliveries of
// events sent back to back. The clients can run in several processes, so that they are not what
// bounds a relay on several cores; their CPU is printed beside the relay's.
//
//   query_bench RELAY_BINARY SCHEMA_SQL [EVENTS] [--cpus SETS] [--in-flight N] [--clients N] [--lean]
//               [--seconds S]
#include <algorithm>
#include <deque>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <poll.h>
#include <random>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "nostr/event_check.h"
#include "base/handles.h"
#include "relay/live.h"
#include "nostr_common.h"
#include "nostr/event_record.h"
#include "store/sqlite/sqlite_store.h"
#include "utils.h"
#ifdef PELLMIRE_POSTGRESQL
#include "ingest/pg_server.h"
#endif
#include "ingest/client_processes.h"
#include "ingest/relay_process.h"
#include "ingest/ws_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// Blocking use of the load client: these measurements send one request at a time.
struct Peer {
    // Messages already received but not yet asked for wait in inbox; one read of the socket may
    // bring several.
    std::unique_ptr<WsClient> ws;
    std::deque<std::string> inbox;
};

// The reason for a failure is printed here, so callers only need to stop.
bool connect_peer(Peer &peer, uint16_t port) {
    std::string error;
    peer.ws = WsClient::open(port, 5000, error);
    if (!peer.ws) std::fprintf(stderr, "connect: %s\n", error.c_str());
    return peer.ws != nullptr;
}

// Blocks until the queue is empty. After each flush() it polls only if something is left, and
// gives up when the socket accepts nothing for 5 s; the limit applies per wait, not to the whole
// message.
bool send_text(Peer &peer, const std::string &text) {
    peer.ws->queue_text(text);
    while (peer.ws->wants_write()) {
        if (!peer.ws->flush()) return false;
        pollfd p{peer.ws->fd(), POLLOUT, 0};
        if (peer.ws->wants_write() && poll(&p, 1, 5000) <= 0) return false;
    }
    return true;
}

// Takes in whatever has arrived; false when the connection broke.
bool drain(Peer &peer) {
    return peer.ws->receive([&](std::string_view text) { peer.inbox.emplace_back(text); });
}

// Takes the oldest queued message and reads the socket only when there is none. A drain() that
// brings just part of a message leaves the inbox empty, so the loop polls again with the full
// timeout.
bool next_message(Peer &peer, std::string &out, int timeout_ms) {
    while (peer.inbox.empty()) {
        pollfd p{peer.ws->fd(), POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0 || !drain(peer)) return false;
    }
    out = std::move(peer.inbox.front());
    peer.inbox.pop_front();
    return true;
}

struct Key {
    unsigned char secret[32];
    std::string pubkey;
};

// The library writes a terminator after the digits, so the scratch buffer has 2n + 1 bytes and the
// string takes 2n of them: 32 bytes become 64 characters.
std::string hex(const unsigned char *bytes, size_t n) {
    std::string out(2 * n, '\0');
    std::vector<char> text(2 * n + 1);
    nostr_bytes_to_hex(bytes, n, text.data());
    out.assign(text.data(), 2 * n);
    return out;
}

Key make_key(std::mt19937_64 &random) {
    Key key;
    // Not every 32-byte value is a valid secp256k1 secret: zero and values from the group order
    // upwards are rejected, so a bad draw is simply repeated.
    do {
        for (auto &b : key.secret) b = static_cast<unsigned char>(random());
    } while (nostr_ec_private_key_verify(key.secret) != 0);
    unsigned char pub[32];
    nostr_ec_public_key_from_private_key(key.secret, pub);
    key.pubkey = hex(pub, 32);
    return key;
}

// A signed event as a cJSON object; the caller owns it.
JsonPtr sign_event(const Key &key, int64_t created_at, int kind, const std::vector<std::pair<std::string, std::string>> &tags,
                   const std::string &content) {
    JsonPtr event(cJSON_CreateObject());
    cJSON_AddStringToObject(event.get(), "pubkey", key.pubkey.c_str());
    // cJSON keeps numbers as doubles, which hold whole seconds exactly up to 2^53.
    cJSON_AddNumberToObject(event.get(), "created_at", static_cast<double>(created_at));
    cJSON_AddNumberToObject(event.get(), "kind", kind);
    cJSON *tag_array = cJSON_AddArrayToObject(event.get(), "tags");
    for (const auto &[name, value] : tags) {
        cJSON *tag = cJSON_CreateArray();
        cJSON_AddItemToArray(tag, cJSON_CreateString(name.c_str()));
        cJSON_AddItemToArray(tag, cJSON_CreateString(value.c_str()));
        // Adding an item passes its ownership on, tag to tag_array and tag_array to event, so the
        // returned JsonPtr frees the whole tree.
        cJSON_AddItemToArray(tag_array, tag);
    }
    cJSON_AddStringToObject(event.get(), "content", content.c_str());
    std::string serialized;
    // The id is the SHA-256 of the serialized pubkey, created_at, kind, tags and content, so those
    // five must be in place before this call. The id and the signature over it are added
    // afterwards.
    serialize_event_for_id(event.get(), serialized);
    unsigned char digest[32], sig[64];
    nostr_sha256(reinterpret_cast<const unsigned char *>(serialized.data()), serialized.size(), digest);
    nostr_schnorr_sign(key.secret, digest, sig);
    cJSON_AddStringToObject(event.get(), "id", hex(digest, 32).c_str());
    cJSON_AddStringToObject(event.get(), "sig", hex(sig, 64).c_str());
    return event;
}

struct Stats {
    double p50_ms, p99_ms;
};

// Takes a copy because it sorts. The index is q times the count, capped at the last element: with
// 20 samples p50 is index 10 and p99 is index 19, the slowest. At least one sample is required,
// which run_queries() ensures by reporting an error for none.
Stats percentiles(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<size_t>(q * samples.size()))]; };
    return {at(0.50), at(0.99)};
}

// The sum over the client processes of one load. relay_cpu stays at -1 unless a reading was
// obtained both before and after; a non-empty error means that the figures are not to be used.
struct Load {
    std::vector<double> samples; // REQ to EOSE, ms
    long events = 0;             // EVENTs received
    double wall_seconds = 0;
    double relay_cpu = -1; // seconds of the relay's CPU over the load
    double client_cpu = 0; // and of the client processes', summed
    std::string error;
};

// The connection count sets the pressure on the relay; the number of clients only decides how many
// processes share the work of reading the answers.
struct LoadShape {
    int connections = 16; // each keeps one REQ unanswered
    int clients = 1;      // client processes sharing the connections
    bool lean = false;    // count EVENT messages in the read buffer, without handing them on
    double seconds = 5;
};

// One client process's part of run_queries: connection i of the load is child i % clients's.
struct Asker {
    // sent and sub belong to the one REQ now unanswered on this connection, and serial numbers the
    // REQs asked so far.
    Peer peer;
    std::string sub;
    Clock::time_point sent;
    int serial = 0;
};

// Runs in a client process as a single poll loop over its connections. Each EOSE records a sample
// and triggers the next REQ, so the relay faces a constant number of open requests and a slow
// answer lowers the rate instead of building a queue. The outcome, errors included, goes back as a
// Report.
Report ask_until(std::vector<Asker> &askers, int child, double seconds, std::mt19937_64 &random,
                 const std::function<std::string(std::mt19937_64 &)> &make, bool lean) {
    std::vector<double> samples;
    long events = 0;
    std::string error;
    auto ask = [&](Asker &a, size_t index) {
        // Ids do not repeat within a load: "q2-5-17" is the 18th REQ of asker 5 in child 2.
        a.sub = "q" + std::to_string(child) + "-" + std::to_string(index) + "-" + std::to_string(a.serial++);
        a.peer.ws->queue_text("[\"REQ\",\"" + a.sub + "\"," + make(random) + "]");
        // The clock starts when the REQ is queued. It leaves with the flush() at the top of the
        // next pass, so the sample includes that short wait in the client.
        a.sent = Clock::now();
    };
    const double client_before = process_cpu_seconds();
    const double started = monotonic_seconds();
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (size_t i = 0; i < askers.size(); i++) ask(askers[i], i);
    std::vector<pollfd> fds(askers.size());
    bool stopping = false;
    // Counts connections still waiting for an EOSE. It goes down only once stopping is set, so the
    // last REQ on each connection is also waited for and sampled.
    size_t open_reqs = askers.size();
    while (open_reqs > 0 && error.empty()) {
        const auto now = Clock::now();
        if (now > end) stopping = true;
        // A REQ that gets no EOSE would hold open_reqs above zero for good; this bounds the wait.
        if (now > end + std::chrono::seconds(30)) {
            error = "REQs unanswered 30 s after the end";
            break;
        }
        // Everything queued in the previous pass is sent before sleeping. POLLOUT is requested
        // only while bytes are left over, since a writable socket would otherwise make poll()
        // return at once every time.
        for (size_t i = 0; i < askers.size(); i++) {
            if (!askers[i].peer.ws->flush()) error = "send failed";
            fds[i] = {askers[i].peer.ws->fd(), static_cast<short>(POLLIN | (askers[i].peer.ws->wants_write() ? POLLOUT : 0)), 0};
        }
        // An interrupted poll() is simply tried again. The 1 s timeout makes the loop look at the
        // clock even when nothing arrives.
        if (poll(fds.data(), fds.size(), 1000) < 0) continue;
        for (size_t i = 0; i < askers.size() && error.empty(); i++) {
            // Errors and hang-ups are passed on to the read below, which then reports the broken
            // connection.
            if (!(fds[i].revents & (POLLIN | POLLERR | POLLHUP))) continue;
            Asker &a = askers[i];
            auto on_text = [&](std::string_view text) {
                // rfind() with position 0 tests just the start of the text, so a long event is not
                // searched through.
                if (text.rfind("[\"EVENT\"", 0) == 0) {
                    events++;
                    return;
                }
                if (text.rfind("[\"EOSE\"", 0) != 0) return;
                // The order matters: the sample uses a.sent and the CLOSE uses a.sub, and ask()
                // overwrites both for the next REQ.
                samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a.sent).count());
                a.peer.ws->queue_text("[\"CLOSE\",\"" + a.sub + "\"]");
                if (stopping) {
                    open_reqs--;
                } else {
                    ask(a, i);
                }
            };
            // Both ways add to the same events counter: the lean one inside receive_counting(),
            // the other in on_text. EOSE reaches on_text either way, so the timing logic is
            // shared.
            const bool open = lean ? a.peer.ws->receive_counting("[\"EVENT\"", events, on_text) : a.peer.ws->receive(on_text);
            if (!open) error = "the relay closed a connection";
        }
    }
    Report report;
    // The fields carry no names, so run_queries() has to read them back in exactly this order and
    // with these types: error, samples, events, CPU, start, end.
    report.put(error);
    report.put(samples);
    report.put(static_cast<int64_t>(events));
    report.put(process_cpu_seconds() - client_before);
    report.put(started);
    report.put(monotonic_seconds());
    return report;
}

// `shape.connections` connections each keep one REQ of make() unanswered for `seconds`: at each
// EOSE the REQ is closed and the next one sent at once. They are shared by `shape.clients` client
// processes, each asking REQs of its own (make with a generator seeded by seed and its index), and
// the figures are their sum. Connection i asks relay ports[i % ports.size()] (several processes
// on one database).
Load run_queries(const std::vector<uint16_t> &ports, const LoadShape &shape, uint64_t seed,
                 const std::function<std::string(std::mt19937_64 &)> &make,
                 const std::function<std::optional<double>()> &relay_cpu) {
    Load load;
    // setup and run share this vector by reference within one child; the parent's copy stays
    // empty.
    std::vector<Asker> askers; // the child's own, in the child
    ClientWork work;
    work.setup = [&](int child) {
        // Deals the connections out in turn: with 16 connections and 3 clients, child 0 gets 0, 3,
        // ... 15 (six) and the other two get five each.
        for (int i = child; i < shape.connections; i += shape.clients) {
            askers.emplace_back();
            // The relay is chosen by the connection's number in the whole load, not within the
            // child, so the connections spread evenly over the relays however many clients there
            // are.
            if (!connect_peer(askers.back().peer, ports[static_cast<size_t>(i) % ports.size()])) return false;
        }
        return true;
    };
    work.run = [&](int child) {
        // Every child asks its own sequence, and the same one in a later run: seed 7 gives child 2
        // the generator seed 15845.
        std::mt19937_64 random(seed + 7919 * static_cast<uint64_t>(child));
        return ask_until(askers, child, shape.seconds, random, make, shape.lean);
    };
    std::optional<double> cpu_before;
    std::string error;
    // No more processes than connections, so none is left without work. For a 5 s load the limit
    // passed is 65, well above the 35 s after which ask_until() gives up by itself. The callback
    // takes the first reading of the relay's CPU.
    const auto reports = run_client_processes(std::min(shape.clients, shape.connections), work,
                                              [&] { cpu_before = relay_cpu(); }, static_cast<int>(shape.seconds) + 60, error);
    const std::optional<double> cpu_after = relay_cpu();
    if (!reports) {
        load.error = error;
        return load;
    }
    double first = 0, last = 0;
    for (size_t i = 0; i < reports->size(); i++) {
        ReportReader r((*reports)[i]);
        std::string child_error;
        std::vector<double> samples;
        int64_t events = 0;
        double cpu = 0, started = 0, ended = 0;
        // Must mirror the put() calls at the end of ask_until(). The chain stops at the first
        // field that cannot be read.
        if (!r.get(child_error) || !r.get(samples) || !r.get(events) || !r.get(cpu) || !r.get(started) || !r.get(ended)) {
            load.error = "a client process's report is short";
            return load;
        }
        if (!child_error.empty()) {
            load.error = child_error;
            return load;
        }
        load.samples.insert(load.samples.end(), samples.begin(), samples.end());
        load.events += events;
        load.client_cpu += cpu;
        // The load lasts from the earliest start to the latest end among the children, which needs
        // monotonic_seconds() to count from the same point in every process. The first report sets
        // the minimum, because the initial 0 would otherwise win.
        first = i == 0 ? started : std::min(first, started);
        last = std::max(last, ended);
    }
    load.wall_seconds = last - first;
    // Keeps percentiles() and the divisions in print_row() away from an empty sample list.
    if (load.samples.empty()) load.error = "no REQ was answered";
    if (cpu_before && cpu_after) load.relay_cpu = *cpu_after - *cpu_before;
    return load;
}

void print_header() {
    std::printf("%-36s %9s %8s %8s %10s %9s %6s %9s %6s %9s %9s\n", "REQ", "REQ/s", "p50 ms", "p99 ms", "events/REQ",
                "relay us", "relay", "relay us", "client", "client us", "events");
    std::printf("%-36s %9s %8s %8s %10s %9s %6s %9s %6s %9s %9s\n", "", "", "", "", "", "/event", "busy", "/REQ", "busy",
                "/REQ", "");
}

// Needs at least one sample. For example, 1,000 REQs in 5 s with 2 s of relay CPU print as 200
// REQ/s, 2,000 us per REQ and 40% busy. Busy is relative to one core, so a relay using several can
// exceed 100%.
void print_row(const char *name, const Load &load) {
    const Stats st = percentiles(load.samples);
    const double reqs = static_cast<double>(load.samples.size());
    std::printf("%-36s %9.0f %8.3f %8.3f %10.1f %9.2f %5.0f%% %9.1f %5.0f%% %9.1f %9ld\n", name, reqs / load.wall_seconds,
                st.p50_ms, st.p99_ms, static_cast<double>(load.events) / reqs,
                load.events ? 1e6 * load.relay_cpu / static_cast<double>(load.events) : 0.0,
                100 * load.relay_cpu / load.wall_seconds, 1e6 * load.relay_cpu / reqs, 100 * load.client_cpu / load.wall_seconds,
                1e6 * load.client_cpu / reqs, load.events);
    // Shows each row as soon as it is measured, even when the output goes to a pipe or a file.
    std::fflush(stdout);
}

// Quotes the values without escaping them, which is enough for the hex ids it is given. An empty
// list gives "[]".
std::string json_list(const std::vector<std::string> &values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); i++) out += (i ? ",\"" : "\"") + values[i] + "\"";
    return out + "]";
}

} // namespace

// Generates one signed data set, then measures stored queries on each CPU set, optionally the same
// queries on PostgreSQL, and finally live delivery. The relay of the last CPU set stays up for the
// live part. Exits with 2 for bad usage and 1 when a step cannot go on.
int main(int argc, char **argv) {
    std::vector<std::string> positional;
    std::vector<std::vector<int>> cpu_sets;
    std::vector<std::string> cpu_names;
    int in_flight = 16;
    int clients = 1;
    bool lean = false;
    double seconds = 5;
    std::vector<int> shapes; // indices into the five REQ shapes; empty: all
    bool usage = false;
    bool with_live = true;
    std::vector<int> pg_processes; // with --postgresql: the process counts on one PostgreSQL database
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0) {
            positional.push_back(arg);
        } else if (arg == "--no-live") {
            with_live = false;
        } else if (arg == "--lean") {
            lean = true;
        } else if (arg == "--postgresql") {
            // Fills in the default counts only if --processes has not set any, and --processes
            // clears them, so the two flags work in either order.
            if (pg_processes.empty()) pg_processes = {1, 2, 4};
        } else if (arg == "--processes" && i + 1 < argc) {
            pg_processes.clear();
            // Each digit is one process count, so "124" means runs with 1, 2 and 4 relays; other
            // characters are skipped.
            for (const char *p = argv[++i]; *p; p++)
                if (*p >= '1' && *p <= '9') pg_processes.push_back(*p - '0');
        } else if (i + 1 >= argc) {
            // The flags handled further down all take a value, so this test lets them read
            // argv[++i] without checking again.
            usage = true;
        } else if (arg == "--in-flight") {
            in_flight = std::atoi(argv[++i]);
            usage = usage || in_flight < 1 || in_flight > 1000;
        } else if (arg == "--clients") {
            clients = std::atoi(argv[++i]);
            usage = usage || clients < 1 || clients > 64;
        } else if (arg == "--shapes") {
            // Turns digits into indices, "35" into 2 and 4. The list acts as a filter later on:
            // shapes run in their fixed order, and a repeated digit changes nothing.
            for (const char *p = argv[++i]; *p; p++)
                if (*p >= '1' && *p <= '5') shapes.push_back(*p - '1');
        } else if (arg == "--seconds") {
            seconds = std::atof(argv[++i]);
            // Written as a negated range so that NaN, for which both comparisons are false, is
            // refused as well.
            usage = usage || !(seconds > 0 && seconds <= 600);
        } else if (arg == "--cpus") {
            const std::string sets = argv[++i];
            // Splits at '/': "0/0-3" gives "0" from position 0 and "0-3" from position 2, then at
            // becomes 6, past the size of 5, and the loop ends. The <= means that a trailing slash
            // yields one more, empty piece for parse_cpu_list() to judge.
            for (size_t at = 0; at <= sets.size();) {
                const size_t end = std::min(sets.find('/', at), sets.size());
                std::vector<int> cpus;
                usage = usage || !parse_cpu_list(sets.substr(at, end - at), cpus);
                cpu_names.push_back(sets.substr(at, end - at));
                cpu_sets.push_back(std::move(cpus));
                at = end + 1;
            }
        } else {
            usage = true;
        }
    }
    if (usage || positional.size() < 2 || positional.size() > 3) {
        std::fprintf(stderr,
                     "usage: %s RELAY_BINARY SCHEMA_SQL [EVENTS] [--cpus SETS] [--in-flight N] [--clients N] [--lean]\n"
                     "       [--seconds S] [--shapes DIGITS] [--no-live]\n"
                     "  --cpus SETS      run the relay on each CPU set in turn, '/' between sets, each as\n"
                     "                   taskset -c takes it (e.g. 0/0-3); default: wherever this tool may\n"
                     "  --in-flight N    connections, each keeping one REQ unanswered (default 16)\n"
                     "  --clients N      client processes sharing those connections, and the live subscribers\n"
                     "                   (default 1); their figures are summed\n"
                     "  --lean           the clients count EVENT messages where they lie in the read buffer\n"
                     "                   instead of handing each on as a message\n"
                     "  --seconds S      how long each REQ shape is asked (default 5)\n"
                     "  --shapes DIGITS  which of the five shapes, in the order printed (e.g. 35; default all)\n"
                     "  --no-live        leave out the live-delivery measurement\n"
                     "  --postgresql     then ask the same REQs of 1, 2 and 4 relay processes on one throwaway\n"
                     "                   PostgreSQL database holding the same events (pellmire-admin copy)\n"
                     "  --processes DIGITS  the process counts for --postgresql (e.g. 124)\n",
                     argv[0]);
        return 2;
    }
    if (cpu_sets.empty()) {
        // An empty set stands for no pinning and makes the loop over the sets run once.
        cpu_sets.emplace_back();
        cpu_names.push_back("any");
    }
    // Absolute paths hold whatever directory they are used from. The binary's directory is also
    // where the PostgreSQL part looks for pellmire-admin.
    const std::string binary = std::filesystem::absolute(positional[0]).string();
    const std::string schema = std::filesystem::absolute(positional[1]).string();
    const int total = positional.size() > 2 ? std::atoi(positional[2].c_str()) : 100000;
    if (nostr_init() != NOSTR_SUCCESS) return 1;
    std::mt19937_64 random(20261222);

    // ---- Generate and store -------------------------------------------------------------------
    std::vector<Key> keys;
    // With 100,000 events each author gets about 200, some 140 of them of kind 1, so the query
    // with limit 100 usually reaches its limit.
    for (int i = 0; i < 500; i++) keys.push_back(make_key(random));
    // An array and not a pointer to a literal, because mkdtemp() writes the chosen name over the
    // X's.
    char pattern[] = "/tmp/pellmire-query-gen-XXXXXX";
    std::string gen_dir = mkdtemp(pattern);
    std::string db_path = gen_dir + "/gen.db";
    std::string command = "sqlite3 '" + db_path + "' < '" + schema + "' > /dev/null";
    if (std::system(command.c_str()) != 0) return 1;

    int saved_stdout = dup(STDOUT_FILENO);
    int devnull = open("/dev/null", O_WRONLY);
    // Flushed before the switch, or text still in the buffer would end up in /dev/null.
    std::fflush(stdout);
    dup2(devnull, STDOUT_FILENO); // the store logs every event
    SqliteStoreOptions store_options;
    store_options.path = db_path;
    // The database is thrown away at the end, so there is no need to pay for durability.
    store_options.sync = false;
    std::string store_error;
    std::unique_ptr<EventStore> store = open_sqlite_store(store_options, store_error);
    if (!store || !store->start({}, store_error)) return 1;
    std::vector<EventPtr> pending;
    // Submits a batch and waits until as many results have come back as events went in, so one
    // batch at most is outstanding. The count is taken before the move empties the vector. An
    // empty batch expects no results and skips the wait.
    auto store_pending = [&] {
        size_t answered = 0, expected = pending.size();
        store->submit(std::move(pending));
        pending.clear();
        while (answered < expected) {
            store->wait();
            answered += store->take().size();
        }
    };

    const int64_t base = 1700000000;
    std::vector<std::string> ids, referenced_ids;
    ids.reserve(total);
    auto gen_start = Clock::now();
    for (int i = 0; i < total; i++) {
        const Key &key = keys[random() % keys.size()];
        int64_t created_at = base + static_cast<int64_t>(random() % (30 * 86400));
        std::vector<std::pair<std::string, std::string>> tags;
        int roll = static_cast<int>(random() % 100);
        // Out of 100 rolls, 0-69 give kind 1, 70-89 kind 7 and 90-99 kind 6.
        int kind = roll < 70 ? 1 : roll < 90 ? 7 : 6;
        // The first event has nothing to refer to, so it gets no "e" tag whatever its kind.
        if (kind != 1 && !ids.empty()) {
            const std::string &target = ids[random() % ids.size()];
            tags.push_back({"e", target});
            // Kept with repeats: the #e query then asks only for ids that some event refers to,
            // and more often for those referred to more often.
            referenced_ids.push_back(target);
        }
        if (random() % 3 == 0) tags.push_back({"p", keys[random() % keys.size()].pubkey});
        if (random() % 4 == 0) tags.push_back({"t", "topic" + std::to_string(random() % 50)});
        JsonPtr event = sign_event(key, created_at, kind, tags, "note " + std::to_string(i));
        auto record = std::make_shared<EventRecord>();
        // Puts the generated event through the core library's own conversion; one that it does not
        // accept ends the run.
        if (make_event_record(event.get(), *record).status != RecordStatus::Ok) return 1;
        pending.push_back(std::move(record));
        // Copied into a string here, because the cJSON text goes away with the event at the end of
        // the pass.
        ids.push_back(cJSON_GetObjectItem(event.get(), "id")->valuestring);
        if (pending.size() == 5000) store_pending();
    }
    // Stores the remainder. With 100,000 events the twentieth batch of 5,000 was the last, and
    // this one is empty.
    store_pending();
    // The store is finished with the file before a relay is started on it.
    store->stop();
    store.reset();
    // The log lines still in the buffer must go to /dev/null, so they are flushed before stdout is
    // restored.
    std::fflush(stdout);
    dup2(saved_stdout, STDOUT_FILENO);
    std::printf("generated and stored %d signed events in %.1f s\n", total,
                std::chrono::duration<double>(Clock::now() - gen_start).count());
    std::fflush(stdout);

    // ---- Stored queries -----------------------------------------------------------------------
    struct Query {
        const char *name;
        std::function<std::string(std::mt19937_64 &)> make;
    };
    // The functions hold references to ids, referenced_ids and keys, which stay unchanged from
    // here on. They draw only from the generator passed in, so a given seed yields the same REQs.
    // On 100,000 events a #p key is tagged about 67 times: a third of the events spread over 500
    // keys.
    const Query queries[] = {
        {"10 ids", [&](std::mt19937_64 &r) {
             std::vector<std::string> pick;
             for (int i = 0; i < 10; i++) pick.push_back(ids[r() % ids.size()]);
             return "{\"ids\":" + json_list(pick) + "}";
         }},
        {"author, kinds [1], limit 100",
         [&](std::mt19937_64 &r) { return "{\"authors\":[\"" + keys[r() % keys.size()].pubkey + "\"],\"kinds\":[1],\"limit\":100}"; }},
        {"#e value", [&](std::mt19937_64 &r) { return "{\"#e\":[\"" + referenced_ids[r() % referenced_ids.size()] + "\"]}"; }},
        {"#p value", [&](std::mt19937_64 &r) { return "{\"#p\":[\"" + keys[r() % keys.size()].pubkey + "\"]}"; }},
        {"kinds [1], 1-day window, limit 500", [&](std::mt19937_64 &r) {
             // The start lies within the first 29 of the 30 generated days, so the window does not
             // run past the data. With 100,000 events a day holds about 2,300 of kind 1, so the
             // limit of 500 cuts the answer short.
             int64_t since = base + static_cast<int64_t>(r() % (29 * 86400));
             return "{\"kinds\":[1],\"since\":" + std::to_string(since) + ",\"until\":" + std::to_string(since + 86400) +
                    ",\"limit\":500}";
         }},
    };
    RelayOptions options;
    options.binary = binary;
    options.schema_path = schema;
    options.base_dir = std::filesystem::temp_directory_path();
    // Setting RELAY_LOG to a path keeps the relay's output; by default it is dropped.
    options.stdout_path = std::getenv("RELAY_LOG") ? std::getenv("RELAY_LOG") : "/dev/null";
    options.database_file = db_path;
    std::unique_ptr<RelayProcess> relay;
    LoadShape load_shape;
    load_shape.connections = in_flight;
    // Capped here as well, so that the process count printed in the heading is the one used.
    load_shape.clients = std::min(clients, in_flight);
    load_shape.lean = lean;
    load_shape.seconds = seconds;
    for (size_t set = 0; set < cpu_sets.size(); set++) {
        options.cpus = cpu_sets[set];
        std::string error;
        relay = RelayProcess::start(options, error);
        if (!relay) {
            std::fprintf(stderr, "relay did not start: %s\n", error.c_str());
            return 1;
        }
        std::printf("\nrelay on cpus %s, %d REQs in flight (one on each of %d connections), %d client process%s%s, "
                    "%.0f s a shape\n",
                    cpu_names[set].c_str(), in_flight, in_flight, load_shape.clients, load_shape.clients == 1 ? "" : "es",
                    lean ? " (lean)" : "", seconds);
        print_header();
        for (int shape = 0; shape < 5; shape++) {
            if (!shapes.empty() && std::find(shapes.begin(), shapes.end(), shape) == shapes.end()) continue;
            const Query &q = queries[shape];
            // Every CPU set is asked the same REQs.
            Load load = run_queries(std::vector<uint16_t>{relay->port()}, load_shape, 7 + 1000 * shape, q.make,
                                    [&] { return relay->cpu_seconds(); });
            if (!load.error.empty()) {
                std::fprintf(stderr, "%s: %s\n", q.name, load.error.c_str());
                return 1;
            }
            print_row(q.name, load);
        }
        // The last relay is left running, because the live measurements below connect to it.
        if (set + 1 < cpu_sets.size()) relay->stop();
    }
#ifdef PELLMIRE_POSTGRESQL
    if (!pg_processes.empty()) {
        std::string error;
        std::unique_ptr<PgServer> server = PgServer::start(options.base_dir, error);
        const std::string admin = (std::filesystem::path(binary).parent_path() / "pellmire-admin").string();
        for (int processes : pg_processes) {
            // Every process count starts from a new database filled with the same events, so the
            // runs do not affect one another. Without a server the URL is empty, and the check
            // below stops before running the copy command.
            const std::string url = server ? server->create_database() : std::string();
            const std::string copy = "'" + admin + "' -c /dev/null -d '" + url + "' copy '" + db_path + "' > /dev/null";
            if (url.empty() || std::system(copy.c_str()) != 0) {
                std::fprintf(stderr, "cannot fill a PostgreSQL database: %s\n", error.c_str());
                return 1;
            }
            // Takes over the binary, schema and directories but neither the SQLite file nor the
            // CPU set: these relays run unpinned, whatever --cpus says.
            RelayOptions pg = options;
            pg.cpus.clear();
            pg.database_file.clear();
            pg.database_toml = postgresql_toml(url);
            std::vector<std::unique_ptr<RelayProcess>> relays;
            std::vector<uint16_t> ports;
            for (int i = 0; i < processes; i++) {
                relays.push_back(RelayProcess::start(pg, error));
                if (!relays.back()) {
                    std::fprintf(stderr, "relay did not start: %s\n", error.c_str());
                    return 1;
                }
                ports.push_back(relays.back()->port());
            }
            // A relay whose CPU cannot be read counts as 0 in the sum.
            auto cpu = [&]() -> std::optional<double> {
                double sum = 0;
                for (auto &r : relays) sum += r->cpu_seconds().value_or(0);
                return sum;
            };
            std::printf("\nPostgreSQL, %d relay process%s on one database, %d REQs in flight, %.0f s a shape (relay cpu: the\n"
                        "processes' sum; the server's own is not counted)\n",
                        processes, processes == 1 ? "" : "es", in_flight, seconds);
            print_header();
            for (int shape = 0; shape < 5; shape++) {
                if (!shapes.empty() && std::find(shapes.begin(), shapes.end(), shape) == shapes.end()) continue;
                const Query &q = queries[shape];
                // With several ports, connection i goes to process i modulo their number: 16 REQs
                // in flight on 4 processes make 4 on each.
                Load load = run_queries(ports, load_shape, 7 + 1000 * shape, q.make, cpu);
                if (!load.error.empty()) {
                    std::fprintf(stderr, "%s: %s\n", q.name, load.error.c_str());
                    return 1;
                }
                print_row(q.name, load);
            }
        }
    }
#endif
    // The PostgreSQL copies above were the last use of gen.db in this function, and doing it here
    // covers the --no-live exit too.
    std::filesystem::remove_all(gen_dir);
    if (!with_live) {
        relay->stop();
        nostr_cleanup();
        return 0;
    }
    // Publishes the events and holds no subscription, so what it reads back are the relay's
    // replies to them.
    Peer client;
    if (!connect_peer(client, relay->port())) return 1;

    // ---- Live delivery: one event to 1,000 subscriptions on 500 connections --------------------
    const int connections = 500;
    // Two subscriptions on each of the 500 connections, one by tag and one by author. A live event
    // matches both, so it is due twice per connection, 1,000 times in total.
    std::vector<Peer> subscribers(connections);
    const Key &publisher = keys[0];
    // Dated now, which the relay takes, and after every stored event, so that the REQs answer none.
    const int64_t live_start = static_cast<int64_t>(std::time(nullptr));
    const std::string live_since = std::to_string(live_start);
    for (int i = 0; i < connections; i++) {
        if (!connect_peer(subscribers[i], relay->port())) {
            std::fprintf(stderr, "connection %d failed\n", i);
            return 1;
        }
        send_text(subscribers[i], "[\"REQ\",\"t\",{\"#t\":[\"bench-live\"],\"since\":" + live_since + "}]");
        send_text(subscribers[i], "[\"REQ\",\"a\",{\"authors\":[\"" + publisher.pubkey + "\"],\"since\":" + live_since + "}]");
    }
    // Waits for both EOSEs on every connection, so that the subscriptions stand before the first
    // event is published and the inboxes hold nothing old that the rounds would count.
    for (Peer &s : subscribers) {
        std::string message;
        for (int eose = 0; eose < 2 && next_message(s, message, 10000);)
            if (message.rfind("[\"EOSE\"", 0) == 0) eose++;
    }
    std::vector<double> samples;
    for (int round = 0; round < 20; round++) {
        // The time and the content both change with the round, which gives every event an id of
        // its own.
        JsonPtr event = sign_event(publisher, live_start + round, 1, {{"t", "bench-live"}}, "live " + std::to_string(round));
        JsonTextPtr text(cJSON_PrintUnformatted(event.get()));
        // Started after signing and printing, so that only sending, the relay's work and reading
        // the deliveries are timed.
        auto start = Clock::now();
        send_text(client, std::string("[\"EVENT\",") + text.get() + "]");
        int delivered = 0;
        std::vector<pollfd> fds(connections);
        for (int i = 0; i < connections; i++) fds[i] = {subscribers[i].ws->fd(), POLLIN, 0};
        // Ends when 1,000 messages have come in or nothing arrives for 5 s. Every message counts
        // as a delivery, since after the EOSEs only these events are due.
        while (delivered < 2 * connections && poll(fds.data(), fds.size(), 5000) > 0) {
            for (int i = 0; i < connections; i++) {
                if (!(fds[i].revents & POLLIN)) continue;
                drain(subscribers[i]);
                delivered += static_cast<int>(subscribers[i].inbox.size());
                subscribers[i].inbox.clear();
            }
        }
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        std::string ok;
        // Read after the clock has stopped. An OK left behind would later be counted among those
        // of the fan-out.
        next_message(client, ok, 5000);
        if (delivered != 2 * connections) std::fprintf(stderr, "round %d: only %d deliveries\n", round, delivered);
    }
    Stats live = percentiles(samples);
    std::printf("\none event to 1,000 live subscriptions on %d connections (20 rounds): p50 %.2f ms, p99 %.2f ms\n",
                connections, live.p50_ms, live.p99_ms);

    // Before the fan-out, whose burst the relay holds for its subscribers while they read.
    std::printf("relay peak resident memory: %ld KiB\n", relay->peak_rss_kib().value_or(0));

    // ---- Fan-out: events back to back, each to the same 1,000 subscriptions -------------------
    // Sent in one go and received by the client processes, each reading its share of the
    // subscribers' connections (inherited open), so that the rate is the relay's, not one reader's.
    const int fanout_events = 1000;
    // Signed and serialized in advance, so the cost of signing does not hold back the sending. The
    // number in the content keeps ids apart within the same second.
    std::vector<std::string> fanout;
    for (int i = 0; i < fanout_events; i++) {
        JsonPtr event = sign_event(publisher, static_cast<int64_t>(std::time(nullptr)), 1, {{"t", "bench-live"}},
                                   "fan-out " + std::to_string(i));
        JsonTextPtr text(cJSON_PrintUnformatted(event.get()));
        fanout.push_back(std::string("[\"EVENT\",") + text.get() + "]");
    }
    const int fanout_clients = std::min(clients, connections);
    ClientWork work;
    // Nothing to connect: the children use the sockets the parent already opened.
    work.setup = [](int) { return true; };
    work.run = [&](int child) {
        std::vector<Peer *> mine;
        for (int i = child; i < connections; i += fanout_clients) mine.push_back(&subscribers[static_cast<size_t>(i)]);
        // With 4 clients a child reads 125 connections and expects 2 × 1,000 × 125 = 250,000
        // deliveries, a quarter of the million in total.
        const long expected = 2L * fanout_events * static_cast<long>(mine.size());
        long delivered = 0;
        // Moved forward after each pass that found something to read, so a final 5 s wait in vain
        // does not lengthen the measured time.
        double last = monotonic_seconds();
        const double cpu_before = process_cpu_seconds();
        std::vector<pollfd> fds(mine.size());
        for (size_t i = 0; i < mine.size(); i++) fds[i] = {mine[i]->ws->fd(), POLLIN, 0};
        while (delivered < expected && poll(fds.data(), fds.size(), 5000) > 0) {
            for (size_t i = 0; i < mine.size(); i++) {
                if (!(fds[i].revents & POLLIN)) continue;
                WsClient &ws = *mine[i]->ws;
                // Adds 1 for an EVENT and 0 for other messages. In the lean case
                // receive_counting() adds to the same counter.
                auto count = [&](std::string_view text) { delivered += text.rfind("[\"EVENT\"", 0) == 0; };
                if (lean)
                    ws.receive_counting("[\"EVENT\"", delivered, count);
                else
                    ws.receive(count);
            }
            last = monotonic_seconds();
        }
        Report report;
        // Read back below in this order: deliveries, time of the last one, CPU.
        report.put(static_cast<int64_t>(delivered));
        report.put(last);
        report.put(process_cpu_seconds() - cpu_before);
        return report;
    };
    std::optional<double> fanout_cpu_before;
    double sent_at = 0, all_ok_at = 0;
    std::string fanout_error;
    // The second callback does the publishing from this process while the children read: it sends
    // the whole burst first and then collects one OK per event. sent_at is taken just before the
    // first send and starts the clock for both the deliveries and the OKs.
    const auto reports = run_client_processes(
        fanout_clients, work, [&] { fanout_cpu_before = relay->cpu_seconds(); }, 60, fanout_error, [&] {
            sent_at = monotonic_seconds();
            for (const std::string &message : fanout)
                if (!send_text(client, message)) return false;
            std::string reply;
            for (int oks = 0; oks < fanout_events;) {
                if (!next_message(client, reply, 10000)) return false;
                // Replies other than OK are passed over without being counted.
                oks += reply.rfind("[\"OK\"", 0) == 0;
            }
            all_ok_at = monotonic_seconds();
            return true;
        });
    const std::optional<double> fanout_cpu_after = relay->cpu_seconds();
    if (!reports) {
        std::fprintf(stderr, "fan-out: %s\n", fanout_error.c_str());
        return 1;
    }
    long delivered = 0;
    double last = 0, client_cpu = 0;
    for (const std::string &bytes : *reports) {
        ReportReader r(bytes);
        int64_t n = 0;
        double at = 0, cpu = 0;
        r.get(n);
        r.get(at);
        r.get(cpu);
        delivered += n;
        // The fan-out is over when the slowest client has read its last delivery, so the latest
        // time counts, whereas deliveries and CPU are summed.
        last = std::max(last, at);
        client_cpu += cpu;
    }
    // Subtracts this process's clock from a child's, which again relies on monotonic_seconds()
    // having one origin for both.
    const double fanout_wall = last - sent_at;
    const double relay_cpu = fanout_cpu_before && fanout_cpu_after ? *fanout_cpu_after - *fanout_cpu_before : 0;
    // A million deliveries in 2 s, for example, make 500,000 per second, and 1 s of relay CPU then
    // is 1 us per delivery and 50% busy. The lower bound of 1 on the divisor keeps the
    // per-delivery figures finite if nothing arrived.
    std::printf("%d events sent back to back, each to the same 1,000 subscriptions, read by %d client process%s%s:\n"
                "  %ld of %ld deliveries in %.3f s: %.0f deliveries/s; all OKs after %.3f s; relay %.2f us per delivery "
                "(busy %.0f%%), client %.2f us (busy %.0f%%)\n",
                fanout_events, fanout_clients, fanout_clients == 1 ? "" : "es", lean ? " (lean)" : "", delivered,
                2L * fanout_events * connections, fanout_wall, static_cast<double>(delivered) / fanout_wall, all_ok_at - sent_at,
                1e6 * relay_cpu / static_cast<double>(std::max(1L, delivered)), 100 * relay_cpu / fanout_wall,
                1e6 * client_cpu / static_cast<double>(std::max(1L, delivered)), 100 * client_cpu / fanout_wall);
    // Missing deliveries are reported on stderr only; the exit status stays 0.
    if (delivered != 2L * fanout_events * connections) std::fprintf(stderr, "fan-out: deliveries missing\n");
    std::printf("relay peak resident memory after the fan-out: %ld KiB\n", relay->peak_rss_kib().value_or(0));
    subscribers.clear();
    relay->stop();
    nostr_cleanup();
    return 0;
}
