// The configuration file (TOML): relay information, network, limits, write policy, database,
// metrics. Without a file the relay runs with its defaults.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/address.h"
#include "relay/completion_router.h"
#include "relay/settings.h"

struct LogSettings {
    LogColor color = LogColor::Always;
    bool timestamps = false;
    bool operator==(const LogSettings &) const = default;
};

// Each written by main (or the tool) while it reads the configuration, before any other thread
// starts; read-only after, by any thread, except the two that a reload (SIGHUP) sets again.
extern LogSettings g_log_settings;          // written by main before serving; read-only after
// [network]: what the relay is started with (network_settings() in relay/settings.h), and what a
// reload compares the file with. Written by main (or the tool) before serving; read-only after.
extern KeepAlive g_keepalive;
extern CompressionSettings g_compression;
extern std::string g_bind_address; // empty (all interfaces) or a numeric address
// The address clients reach the relay by ("wss://relay.example.org"), which signed requests name;
// empty when not configured.
extern std::string g_public_url;
// Peers whose X-Forwarded-For and X-Real-IP are believed.
extern std::vector<IpRange> g_trusted_proxies;
extern std::string g_database_path_setting; // written by main before serving; read-only after
// [relay] key_file as configured; empty: relay.key beside the database file. Written by main
// before serving; read-only after. relay_key_path() gives the path in force.
extern std::string g_relay_key_file_setting;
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
inline constexpr int64_t kMaxNetworkThreads = kMaxServiceThreads;
extern unsigned g_network_threads_setting;

/** Reads a configuration file into the settings (main thread, before serving). On any problem (the file does not parse, an
 *  unknown key, a value of the wrong type or range) returns false with one line in `error` that
 *  names the file, the line and the key. *port_out receives [network] port when the file sets it. */
bool load_config(const std::string &path, std::string &error, int *port_out);

/** Reads the configuration file that load_config read at start again (on SIGHUP): applies
 *  [policy], [limits], [info] and [metrics], and logs which sections changed and which of them
 *  ([network], [database], [log]) take effect only at the next start. A file that no longer
 *  reads changes nothing (logged). The first service thread, while the others wait between
 *  passes (the relay calls it so), since they read what it applies. */
void reload_config();

/** The relay's key file: [relay] key_file, else relay.key in the directory of [database] path.
 *  Any thread, once main has read the configuration. */
std::string relay_key_path();

/** Whether url names a PostgreSQL database: starts with postgresql:// or postgres://, or is
 *  libpq's keyword form (host=... dbname=...). Any thread. */
bool is_postgresql_url(std::string_view url);

/** Whether url is a ws:// or wss:// URL that relay tags can be compared with (parse_relay_url
 *  reads it). Any thread. */
bool is_relay_url(std::string_view url);

/** The network settings of the configuration read, for start_websocket_relay. Main thread. */
NetworkSettings configured_network_settings(int port, unsigned threads);

/** The refusal for an event's pubkey and kind under the write policy, or "" when allowed
 *  (pubkey_allow is left to the connection's check when it applies to the authenticated pubkey
 *  alone). Any thread. */
std::string policy_refusal(const std::string &pubkey, int64_t kind);
