// NIP-77 reconciliation against the real relay on a large generated store: an empty client, a
// client with the same set, and one with a few differences. Prints rounds, bytes each way and the
// wall time from NEG-OPEN to the client knowing everything.
//
//   negentropy_bench [--events N] [--differences D] [--frame BYTES] [--runs R] [--dir DIR]
//                    [--relay-log FILE] [--keep]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <poll.h>
#include <random>
#include <string>
#include <vector>

#include <cJSON.h>
#include <sqlite3.h>

#include "base/handles.h"
#include "ingest/relay_process.h"
#include "ingest/ws_client.h"
#include "sync/negentropy.h"

#ifndef PELLMIRE_RELAY_BINARY
// A relative path, so the tool finds the relay only when run from the directory that holds build/,
// unless the build defines the macro itself.
#define PELLMIRE_RELAY_BINARY "build/pellmire"
#endif
#ifndef PELLMIRE_SCHEMA_PATH
#define PELLMIRE_SCHEMA_PATH "db/schema.sql"
#endif

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One receive() can hand over several messages, so those not yet asked for wait in inbox, in order
// of arrival.
struct Peer {
    std::unique_ptr<WsClient> ws;
    std::deque<std::string> inbox;
};

// Returns once the whole message has left the client's queue. The second wants_write() avoids a
// wait when flush() has just sent everything. The 10 s limit is per wait, so a slow peer that
// keeps reading is not cut off.
bool send_text(Peer &peer, const std::string &text) {
    peer.ws->queue_text(text);
    while (peer.ws->wants_write()) {
        if (!peer.ws->flush()) return false;
        pollfd p{peer.ws->fd(), POLLOUT, 0};
        if (peer.ws->wants_write() && poll(&p, 1, 10000) <= 0) return false;
    }
    return true;
}

// Serves queued messages before touching the socket. The timeout covers one wait, not the whole
// call: a read that completes no message leaves the inbox empty and the wait starts afresh.
bool next_message(Peer &peer, std::string &out, int timeout_ms) {
    while (peer.inbox.empty()) {
        pollfd p{peer.ws->fd(), POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        if (!peer.ws->receive([&](std::string_view text) { peer.inbox.emplace_back(text); })) return false;
    }
    out = std::move(peer.inbox.front());
    peer.inbox.pop_front();
    return true;
}

std::string hex(const NegId &id) { return neg_to_hex({reinterpret_cast<const char *>(id.data()), id.size()}); }

// Rows as the relay's writer would leave them for these keys; the events themselves are never
// read here, so their content is a placeholder.
bool write_database(const fs::path &path, const std::vector<NegItem> &items, std::string &error) {
    // SQLite can hand back a handle even when opening fails, and that handle has to be closed too,
    // which is why the failure branch calls sqlite3_close().
    sqlite3 *raw = nullptr;
    if (sqlite3_open(path.c_str(), &raw) != SQLITE_OK) {
        error = "cannot create " + path.string();
        sqlite3_close(raw);
        return false;
    }
    // Declared ahead of the StmtPtr below, so on an early return the statement is finalized first
    // and the connection closed second. The other way round sqlite3_close() would refuse with
    // SQLITE_BUSY.
    struct Closer {
        sqlite3 *db;
        ~Closer() { sqlite3_close(db); }
    } closer{raw};
    std::FILE *schema_file = std::fopen(PELLMIRE_SCHEMA_PATH, "r");
    if (!schema_file) {
        error = "cannot read " + std::string(PELLMIRE_SCHEMA_PATH);
        return false;
    }
    std::string schema;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, schema_file)) > 0;) schema.append(buffer, n);
    std::fclose(schema_file);
    // SQLite allocates the message, so it is copied into error before being freed.
    auto exec = [&](const std::string &sql) {
        char *message = nullptr;
        if (sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
        error = message ? message : "sqlite error";
        sqlite3_free(message);
        return false;
    };
    // The schema goes in first because the INSERT can only be prepared against an existing table.
    // One transaction around all rows, without syncing, keeps a million inserts from costing a
    // disk flush apiece.
    if (!exec(schema) || !exec("PRAGMA synchronous=OFF") || !exec("BEGIN")) return false;
    sqlite3_stmt *insert = nullptr;
    if (sqlite3_prepare_v2(raw, "INSERT INTO event (id, pubkey, created_at, kind, content, sig) VALUES (?, ?, ?, 1, 'x', ?)",
                           -1, &insert, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(raw);
        return false;
    }
    StmtPtr statement(insert);
    const std::string sig(128, '0');
    for (size_t i = 0; i < items.size(); i++) {
        const std::string id = hex(items[i].id);
        char pubkey[65];
        // Spreads the rows over at most 1,000 pubkeys: row 1255 gives 255, written as 62 zeros and
        // "ff". The buffer's 65th byte is for the terminator.
        std::snprintf(pubkey, sizeof pubkey, "%064zx", i % 1000);
        sqlite3_bind_text(insert, 1, id.c_str(), 64, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, pubkey, 64, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 3, static_cast<int64_t>(items[i].timestamp));
        // Bound without a copy, since sig stays unchanged until the last step. The id and pubkey
        // buffers are rebuilt for every row, hence SQLITE_TRANSIENT above.
        sqlite3_bind_text(insert, 4, sig.c_str(), 128, SQLITE_STATIC);
        if (sqlite3_step(insert) != SQLITE_DONE) {
            error = sqlite3_errmsg(raw);
            return false;
        }
        // A stepped statement has to be reset before values can be bound to it again.
        sqlite3_reset(insert);
    }
    statement.reset();
    // The journal mode cannot change inside a transaction, so this follows COMMIT. With DELETE no
    // write-ahead log remains beside the database, and the one file handed to the relay holds
    // every row.
    return exec("COMMIT") && exec("PRAGMA journal_mode=DELETE");
}

// The byte counts cover message texts without WebSocket framing. client_ms is the part of ms spent
// on the client's own work: building the first message, then parsing, decoding and stepping
// through replies.
struct Outcome {
    bool ok = false;
    int rounds = 0;
    size_t bytes_up = 0, bytes_down = 0, have = 0, need = 0;
    double ms = 0, client_ms = 0;
    std::string error;
};

// One reconciliation of the client's items against the relay's whole set.
Outcome reconcile(Peer &peer, const std::string &sub, const std::vector<NegItem> &client, size_t frame) {
    Outcome out;
    const auto start = Clock::now();
    auto t = Clock::now();
    // The empty filter {} matches every event, so the relay reconciles its whole set. Computing
    // the first message counts as client time.
    std::string message = "[\"NEG-OPEN\",\"" + sub + "\",{},\"" + neg_to_hex(neg_client_initiate(client, frame)) + "\"]";
    out.client_ms += ms_since(t);
    for (;;) {
        out.bytes_up += message.size();
        if (!send_text(peer, message)) {
            out.error = "send failed";
            return out;
        }
        std::string text;
        if (!next_message(peer, text, 60000)) {
            out.error = "no reply";
            return out;
        }
        out.bytes_down += text.size();
        // Restarted after the reply is in, so that waiting for the relay stays out of client_ms.
        t = Clock::now();
        JsonPtr reply(cJSON_Parse(text.c_str()));
        const cJSON *type = cJSON_GetArrayItem(reply.get(), 0);
        const cJSON *body = cJSON_GetArrayItem(reply.get(), 2);
        // Also catches text that is not JSON: cJSON_GetArrayItem() gives null for a null array and
        // cJSON_IsString() is false for null, so strcmp() sees only real strings. The start of the
        // unexpected reply becomes the error.
        if (!cJSON_IsString(type) || std::strcmp(type->valuestring, "NEG-MSG") != 0 || !cJSON_IsString(body)) {
            out.error = text.substr(0, 200);
            return out;
        }
        out.rounds++;
        std::string bytes, next, error;
        std::vector<NegId> have, need;
        if (!neg_from_hex(body->valuestring, bytes) || !neg_client_step(client, bytes, frame, next, have, need, error)) {
            out.error = "bad reply: " + error;
            return out;
        }
        // have and need are new vectors in every round, so the totals are sums over the rounds.
        out.have += have.size();
        out.need += need.size();
        out.client_ms += ms_since(t);
        // An empty next message means that the client has nothing left to ask, which ends the
        // exchange.
        if (next.empty()) break;
        message = "[\"NEG-MSG\",\"" + sub + "\",\"" + neg_to_hex(next) + "\"]";
    }
    // The result is already complete here, so a failure to send NEG-CLOSE does not change the
    // outcome.
    send_text(peer, "[\"NEG-CLOSE\",\"" + sub + "\"]");
    out.ms = ms_since(start);
    out.ok = true;
    return out;
}

} // namespace

// Exits with 2 for a bad command line, 1 when setup or a reconciliation fails or a count is wrong,
// and 0 otherwise.
int main(int argc, char **argv) {
    size_t events = 1000000, differences = 10, frame = 1000000;
    int runs = 3;
    std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    std::string relay_log = "/dev/null";
    bool keep = false;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--events") events = std::stoul(value());
        else if (arg == "--differences") differences = std::stoul(value());
        else if (arg == "--frame") frame = std::stoul(value());
        else if (arg == "--runs") runs = std::stoi(value());
        else if (arg == "--dir") dir = value();
        else if (arg == "--relay-log") relay_log = value();
        else if (arg == "--keep") keep = true;
        else {
            std::fprintf(stderr, "usage: negentropy_bench [--events N] [--differences D] [--frame BYTES] [--runs R] "
                                 "[--dir DIR] [--relay-log FILE] [--keep]\n");
            return 2;
        }
    }
    std::string error;
    std::unique_ptr<TempDir> work = TempDir::make(dir, error);
    if (!work) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    if (keep) work->keep();

    // Two years of events at random times: many seconds hold several, as real stores do.
    std::mt19937_64 rng(77);
    // The span is 63,072,000 seconds. With a million events about 10^12 / (2 × 63,072,000), or
    // 7,900, pairs share a timestamp, so that the order among equal times matters too. The id is
    // filled by four 8-byte draws.
    auto random_item = [&] {
        NegItem item;
        item.timestamp = 1700000000 + rng() % (2 * 365 * 86400);
        for (size_t b = 0; b < 32; b += 8) {
            const uint64_t r = rng();
            std::memcpy(item.id.data() + b, &r, 8);
        }
        return item;
    };
    std::vector<NegItem> stored(events);
    for (NegItem &item : stored) item = random_item();
    // Negentropy works on ranges of items ordered by timestamp and id, so both sets are sorted
    // before they reach reconcile().
    neg_sort_items(stored);
    auto t = Clock::now();
    const fs::path database = work->path() / "generated.db";
    if (!write_database(database, stored, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::printf("%zu events written in %.1f s\n", stored.size(), ms_since(t) / 1000);

    RelayOptions options;
    options.binary = PELLMIRE_RELAY_BINARY;
    options.schema_path = PELLMIRE_SCHEMA_PATH;
    options.base_dir = work->path();
    options.stdout_path = relay_log;
    options.database_file = database.string();
    // Twice the stored count keeps the item limit clear of the set size, whatever --events says.
    options.extra_config = "\n[limits]\nmax_negentropy_items = " + std::to_string(events * 2) +
                           "\nnegentropy_frame_bytes = " + std::to_string(frame) + "\n";
    std::unique_ptr<RelayProcess> relay = RelayProcess::start(options, error);
    if (!relay) {
        std::fprintf(stderr, "relay: %s\n", error.c_str());
        return 1;
    }
    Peer peer;
    peer.ws = WsClient::open(relay->port(), 5000, error);
    if (!peer.ws) {
        std::fprintf(stderr, "connect: %s\n", error.c_str());
        return 1;
    }

    // The client lacks differences/2 of the relay's events and holds as many it lacks.
    std::vector<NegItem> differing = stored;
    // Shuffled first, so that the events cut from the end are spread over the whole period and not
    // just the newest.
    std::shuffle(differing.begin(), differing.end(), rng);
    // An odd count leaves the larger half on the client's side: 10 gives 5 and 5, while 7 gives 3
    // lacking and 4 extra.
    const size_t lacking = differences / 2, extra = differences - lacking;
    differing.resize(differing.size() - lacking);
    for (size_t i = 0; i < extra; i++) differing.push_back(random_item());
    // The shuffle and the appended items broke the order that reconcile() needs.
    neg_sort_items(differing);
    // A commit from another connection: the relay's next NEG-OPEN reads its keys again.
    auto touch = [&]() {
        sqlite3 *db = nullptr;
        const std::string path = (relay->dir() / "db" / "pellmire.db").string();
        // Assigning kind to itself leaves the row's values alone, so the expected have and need
        // counts still hold. The busy timeout lets the write wait up to 5 s for a lock held by the
        // relay.
        bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK && sqlite3_busy_timeout(db, 5000) == SQLITE_OK &&
                  sqlite3_exec(db, "UPDATE event SET kind = kind WHERE rowid = 1", nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_close(db);
        return ok;
    };
    // have and need are the counts a correct run must report, and a null client stands for an
    // empty one. Order matters: a row that is not cold relies on the row before it having made the
    // relay read the set.
    const struct {
        const char *name;
        const std::vector<NegItem> *client;
        size_t have, need;
        bool cold; // read again from the database, not from the last set read
    } scenarios[] = {
        {"empty client", nullptr, 0, stored.size(), true},
        {"identical, cold", &stored, 0, 0, true},
        {"identical", &stored, 0, 0, false},
        {"differences", &differing, extra, lacking, true},
        {"differences", &differing, extra, lacking, false},
    };
    const std::vector<NegItem> empty;
    std::printf("%zu events on the relay, frame %zu bytes\n\n", stored.size(), frame);
    std::printf("%-16s %4s %7s %12s %12s %10s %10s %10s\n", "client", "run", "rounds", "bytes up", "bytes down",
                "ms", "client ms", "have/need");
    int status = 0;
    int sub = 0;
    for (const auto &scenario : scenarios) {
        const std::vector<NegItem> &client = scenario.client ? *scenario.client : empty;
        for (int run = 1; run <= runs; run++) {
            if (scenario.cold && !touch()) {
                std::printf("cannot write to the relay's database\n");
                return 1;
            }
            // A new subscription id for every run: b1, b2 and so on. The client's own messages are
            // limited to 60000 here, while --frame goes into the relay's configuration only.
            Outcome o = reconcile(peer, "b" + std::to_string(++sub), client, 60000);
            if (!o.ok) {
                std::printf("%-16s %4d failed: %s\n", scenario.name, run, o.error.c_str());
                status = 1;
                continue;
            }
            // Compares the number of ids found on either side, not the ids themselves. A mismatch
            // marks the row and makes the exit status 1, but the remaining runs go on.
            const bool right = o.have == scenario.have && o.need == scenario.need;
            std::printf("%-16s %4d %7d %12zu %12zu %10.1f %10.1f %4zu/%-5zu%s\n", scenario.name, run, o.rounds,
                        o.bytes_up, o.bytes_down, o.ms, o.client_ms, o.have, o.need, right ? "" : " WRONG");
            if (!right) status = 1;
        }
    }
    if (auto peak = relay->peak_rss_kib()) std::printf("\nrelay peak RSS %.0f MiB\n", *peak / 1024.0);
    relay->stop();
    return status;
}
