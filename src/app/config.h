// The configuration file (TOML): relay information, network, limits, write policy, database,
// metrics. Without a file the relay runs with its defaults.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/log.h"
#include "net/address.h"

// What needs a connection authenticated (NIP-42) before the relay does it.
enum class AuthRequired { None, Writes, Reads, All };
// Whom pubkey_allow is checked against: the event's author, the pubkey the connection
// authenticated as (any of them), or both.
enum class AllowChecks { Author, Authenticated, Both };

struct WritePolicy {
    std::set<std::string> pubkey_allow; // when not empty, only these pubkeys may write
    std::set<std::string> pubkey_block;
    std::set<int64_t> kind_allow;       // when not empty, only these kinds are accepted
    std::set<int64_t> kind_block;
    AuthRequired auth_required = AuthRequired::None;
    AllowChecks pubkey_allow_checks = AllowChecks::Author;
    // Kinds served only to a connection authenticated as their author or a pubkey they `p`-tag.
    std::set<int64_t> private_kinds = {4, 1059};
    bool operator==(const WritePolicy &) const = default;
};

struct LogSettings {
    LogColor color = LogColor::Always;
    bool timestamps = false;
    bool operator==(const LogSettings &) const = default;
};

// Idle WebSocket connections: a ping after ping_seconds without anything read, and the connection
// closed after idle_timeout_seconds without anything read (a pong counts); 0 turns either off.
struct KeepAlive {
    int ping_seconds = 60;
    int idle_timeout_seconds = 180;
    bool operator==(const KeepAlive &) const = default;
};

// permessage-deflate: accepted from clients that offer it when enabled; window_bits sizes the
// relay's compressor (what it sends), never the window of what clients send it. Off by default:
// the decompressor of the libwebsockets release Debian 12 ships aborts the process on some
// large compressed client messages.
struct CompressionSettings {
    bool enabled = false;
    int window_bits = 15;
    bool operator==(const CompressionSettings &) const = default;
};

struct MetricsSettings {
    bool enabled = false;
    std::vector<IpRange> allow; // when set, exactly these addresses and ranges may read /metrics (else loopback)
    bool operator==(const MetricsSettings &) const = default;
};

// Each written by main (or the tool) while it reads the configuration, before any other thread
// starts; read-only after, by any thread, except the two that a reload (SIGHUP) sets again.
extern WritePolicy g_policy;                // written by main, and by the service thread on reload; read by the service thread
extern MetricsSettings g_metrics_settings;  // written by main, and by the service thread on reload; read by the service thread
extern LogSettings g_log_settings;          // written by main before serving; read-only after
extern KeepAlive g_keepalive;               // written by main before serving; read-only after
extern CompressionSettings g_compression;   // written by main before serving; read-only after
extern std::string g_bind_address;          // written by main before serving; empty (all interfaces) or a numeric address
// The address clients reach the relay by ("wss://relay.example.org"), which signed requests name;
// written by main before serving, empty when not configured.
extern std::string g_public_url;
// Peers whose X-Forwarded-For and X-Real-IP are believed; written by main before serving.
extern std::vector<IpRange> g_trusted_proxies;
// The pubkeys whose signed requests the management API obeys; empty: the API is off. Written by
// main before serving, and by the service thread on reload; read by the service thread.
extern std::set<std::string> g_admin_pubkeys;
extern std::string g_database_path_setting; // written by main before serving; read-only after
enum class DatabaseBackend { Sqlite, Postgresql };
// [database] backend, url and read_url; written by main before serving, read-only after. The URLs
// may hold a password: they are never logged.
extern DatabaseBackend g_database_backend_setting;
extern std::string g_database_url_setting;
extern std::string g_database_read_url_setting;
// [database] readers: the store's reader threads; 0 (the default) for one per usable core.
// Written by main before serving; read-only after.
extern unsigned g_database_readers_setting;
// [network] threads: the service threads that serve the connections; 0 (the default) for one per
// usable core, up to kMaxNetworkThreads. Written by main before serving; read-only after.
inline constexpr int64_t kMaxNetworkThreads = 16;
extern unsigned g_network_threads_setting;

/** Reads a configuration file into the settings (main thread, before serving). On any problem (the file does not parse, an
 *  unknown key, a value of the wrong type or range) returns false with one line in `error` that
 *  names the file, the line and the key. *port_out receives [network] port when the file sets it. */
bool load_config(const std::string &path, std::string &error, int *port_out);

/** Reads the configuration file that load_config read at start again (on SIGHUP): applies
 *  [policy], [limits], [info] and [metrics], and logs which sections changed and which of them
 *  ([network], [database], [log]) take effect only at the next start. A file that no longer
 *  reads changes nothing (logged). The service thread, which alone reads what it applies. */
void reload_config();

/** Whether url starts with postgresql:// or postgres://. Any thread. */
bool is_postgresql_url(std::string_view url);

/** Whether url is a ws:// or wss:// URL that relay tags can be compared with (parse_relay_url
 *  reads it). Any thread. */
bool is_relay_url(std::string_view url);

/** The refusal for an event's pubkey and kind under the write policy, or "" when allowed
 *  (pubkey_allow is left to the connection's check when it applies to the authenticated pubkey
 *  alone). Any thread. */
std::string policy_refusal(const std::string &pubkey, int64_t kind);
