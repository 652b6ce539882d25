// Process entry: options, the stop-signal handler, and the start and stop order of the relay.
#include <algorithm>
#include <csignal>
#include <malloc.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "app/config.h"
#include "base/cores.h"
#include "base/log.h"
#include "relay/relay_info.h"
#include "relay/budget.h"
#include "nostr_common.h"
#include "base/run_flag.h"
#include "relay/moderation_lists.h"
#include "relay/relay_key.h"
#include "relay/quota.h"
#include "relay/trust.h"
#include "relay/web_stats.h"
#include "store/sqlite/sqlite_store.h"
#ifdef PELLMIRE_POSTGRESQL
#include "store/postgresql/pg_store.h"
#endif
#include "net/websocket.h"

std::atomic<int> g_server_running{1}; // cleared by the stop-signal handler, read by the service threads
std::atomic<int> g_reload_requested{0}; // set by the SIGHUP handler, cleared by the first service thread

static std::string database_directory(const std::string &path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Whether the directory the database file would be in exists (the file itself may not).
static bool database_directory_exists(const std::string &path) {
    const std::string dir = database_directory(path);
    struct stat st;
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The store [database] names; null when it cannot be opened (the reason logged).
static std::unique_ptr<EventStore> open_configured_store(std::string &error) {
    if (g_database_backend_setting == DatabaseBackend::Postgresql) {
#ifdef PELLMIRE_POSTGRESQL
        PgStoreOptions options;
        options.url = g_database_url_setting;
        options.read_url = g_database_read_url_setting;
        options.query_budget = std::chrono::milliseconds(g_budget.max_query_ms);
        options.keys_budget = std::chrono::milliseconds(g_budget.max_negentropy_ms);
        // Each reader holds a server connection: a few serve many relay processes on one server.
        if (g_database_readers_setting > 0) options.readers = g_database_readers_setting;
        options.abandon_reads = [] { return g_server_running == 0; };
        std::unique_ptr<EventStore> store = open_pg_store(options, error);
        if (!store) log_error(error.c_str());
        return store;
#else
        log_error("This build has no PostgreSQL store (it was built without libpq)");
        return nullptr;
#endif
    }
    // The relay never makes its tables: a missing or empty file would only refuse every event.
    SqliteStoreOptions store_options;
    store_options.path = g_database_path_setting;
    store_options.create = false;
    store_options.require_tables = true;
    store_options.query_budget = std::chrono::milliseconds(g_budget.max_query_ms);
    store_options.keys_budget = std::chrono::milliseconds(g_budget.max_negentropy_ms);
    // Each reader has its own connection and reads beside the others: one per core it may run on.
    store_options.readers = g_database_readers_setting > 0 ? g_database_readers_setting : usable_cores();
    // A stop signal abandons the reads still running, so that the drain waits for none of them.
    store_options.abandon_reads = [] { return g_server_running == 0; };
    std::unique_ptr<EventStore> store = open_sqlite_store(store_options, error);
    if (!store) {
        if (!error.empty()) log_error(error.c_str());
        if (error.empty() && database_directory_exists(g_database_path_setting))
            log_error(("No database at " + g_database_path_setting + "; create it with: sqlite3 " +
                       g_database_path_setting + " < db/schema.sql").c_str());
        else if (error.empty())
            log_error(("Make its directory and the database (mkdir -p " + database_directory(g_database_path_setting) +
                       " && sqlite3 " + g_database_path_setting + " < db/schema.sql), or name another file in [database] path")
                          .c_str());
    }
    return store;
}

static void print_usage(const char *program_name) {
    std::printf("Usage: %s [OPTIONS]\n", program_name);
    std::printf("\n");
    std::printf("Pellmire Server\n");
    std::printf("\n");
    std::printf("Options:\n");
    std::printf("  -p, --port PORT    Listen port (default: %d)\n", 8888);
    std::printf("  -c, --config FILE  Configuration file (default: pellmire.toml when present)\n");
    std::printf("  -h, --help         Show this help message\n");
    std::printf("      --version      Show the version\n");
    std::printf("\n");
}

static void signal_handler(int sig) {
    if (sig == SIGHUP) {
        g_reload_requested = 1; // the service loop reads the configuration again
        return;
    }
    if (sig != SIGINT && sig != SIGTERM) return;
    // Only async-signal-safe work: one direct write of the whole line, the flag, and the loop's
    // wake, so that a signal that comes just before its wait begins still ends it at once.
    const std::string_view line = log_signal_line();
    ssize_t ignored = write(STDOUT_FILENO, line.data(), line.size());
    (void)ignored;
    g_server_running = 0;
    wake_service_loop_from_signal();
}

// The stop and reload signals go to signal_handler while the owner lives, and are ignored once it
// ends: one that comes while exit runs the destructors (a second Ctrl-C) then finds nothing, and
// the process still ends with the status it was ending with.
class SignalHandlers {
public:
    SignalHandlers() { handle_with(signal_handler); }
    ~SignalHandlers() { handle_with(SIG_IGN); }
    SignalHandlers(const SignalHandlers &) = delete;
    SignalHandlers &operator=(const SignalHandlers &) = delete;

private:
    static void handle_with(void (*handler)(int)) {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
    }
};

// A port as the whole argument: digits only, 1 to 65535 (9123abc is a typing slip, not port 9123).
static bool parse_port(std::string_view text, int &port) {
    if (text.empty() || text.size() > 5) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
    port = value;
    return true;
}

// Each request's reader frees what it used, and by default the allocator hands the top of the
// thread's heap back to the kernel every time (a madvise per request, then page faults to take
// it again). Fixed thresholds keep a few MiB of it; a larger block (an answer past 4 MiB) is
// still mapped alone and returned when freed.
static void keep_freed_memory_for_reuse() {
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
}

int main(int argc, char **argv) {
    keep_freed_memory_for_reuse();
    int port = 8888;
    bool port_given = false;
    const char *config_path = nullptr;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
            print_usage(argv[0]);
            return 0;
        }
        if (std::strcmp(arg, "--version") == 0) {
            std::printf("pellmire %s\n", PELLMIRE_VERSION);
            return 0;
        }
        // Each option takes its value as the next argument or after '=' (--port=9000).
        const std::string_view text = arg;
        const size_t equals = text.starts_with("--") ? text.find('=') : std::string_view::npos;
        const std::string_view name = text.substr(0, equals);
        const bool inline_value = equals != std::string_view::npos;
        auto option_value = [&](const char *what) -> const char * {
            if (inline_value) return arg + equals + 1;
            if (i + 1 >= argc) {
                log_error((std::string(name) + " needs " + what + " after it").c_str());
                return nullptr;
            }
            return argv[++i];
        };
        if (name == "-p" || name == "--port") {
            const char *value = option_value("a port number (1 to 65535)");
            if (!value) return 1;
            if (!parse_port(value, port)) {
                log_error(("Invalid port '" + std::string(value) + "': a port is a number from 1 to 65535").c_str());
                return 1;
            }
            port_given = true;
            continue;
        }
        if (name == "-c" || name == "--config") {
            config_path = option_value("a configuration file");
            if (!config_path) return 1;
            continue;
        }
        log_error(("Unknown argument '" + std::string(arg) + "' (see --help for the options)").c_str());
        print_usage(argv[0]);
        return 1;
    }
    // The file is read before anything is opened, so a bad setting changes nothing.
    struct stat st;
    std::string config_file = config_path ? config_path : (stat("pellmire.toml", &st) == 0 ? "pellmire.toml" : "");
    if (!config_file.empty()) {
        std::string error;
        int file_port = 0;
        if (!load_config(config_file, error, &file_port)) {
            log_error(("Invalid configuration: " + error).c_str());
            return 1;
        }
        if (file_port && !port_given) port = file_port;
    }
    log_configure(g_log_settings.color, g_log_settings.timestamps);

    // Installed before any other thread starts, and declared before the store, so that the stop
    // signals are handled until everything the relay started has ended.
    SignalHandlers signal_handlers;

    std::printf(log_colored() ? "\033[34m\033[1m=== Pellmire Server ===\033[0m\n" : "=== Pellmire Server ===\n");

    std::string error;
    std::unique_ptr<EventStore> store = open_configured_store(error);
    if (!store) {
        log_error("Failed to initialize database");
        return 1;
    }
    if (nostr_init() != NOSTR_SUCCESS) {
        log_error("Failed to initialize nostr library");
        return 1;
    }
    // Before serving: the information document names its pubkey, and membership events are
    // signed with it.
    {
        bool created = false;
        const std::string key_path = relay_key_path();
        if (!load_relay_key(key_path, g_relay_key, created, error)) {
            log_error(("Invalid relay key: " + error).c_str());
            nostr_cleanup();
            return 1;
        }
        if (created) log_info(("Made the relay's key in " + key_path).c_str());
    }
    if (!store->start(wake_for_store, error)) {
        log_error(("Failed to start the store: " + error).c_str());
        nostr_cleanup();
        return 1;
    }
    refresh_moderation(*store, true);
    log_info("Starting relay server...");
    g_search_served = store->searches();
    const unsigned threads = g_network_threads_setting > 0 ? g_network_threads_setting
                                                           : std::min<unsigned>(usable_cores(), kMaxNetworkThreads);
    // The page's charts have the hour before it was opened; a PostgreSQL store's size is not a file's.
    WebStatsSampler web_stats(g_database_backend_setting == DatabaseBackend::Postgresql ? std::string() : g_database_path_setting);
    if (!start_trust(*store, g_trust)) log_error("Cannot start the web of trust's thread: only its roots are trusted");
    if (!start_quota(*store, g_quota)) log_error("Cannot start the quota's thread: no author is refused for the bytes stored");
    int result = start_websocket_relay(*store, configured_network_settings(port, threads), reload_config);
    stop_quota();
    stop_trust();
    store->stop();
    nostr_cleanup();
    store.reset();
    if (result != 0) {
        log_error("Server shutdown with errors");
        return result;
    }
    log_success("Server shutdown complete");
    return 0;
}
