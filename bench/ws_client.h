// A small blocking WebSocket client and relay launcher for the load tools: loopback only.
#pragma once
#include <cstdint>
#include <string>
#include <sys/types.h>

struct WsClient {
    int fd = -1;
    std::string pending; // bytes read past the last frame
};

/** Connects to 127.0.0.1:port and completes the upgrade. Returns false on failure. */
bool ws_connect(WsClient &client, int port);
/** Sends one masked text frame. */
bool ws_send(WsClient &client, const std::string &text);
/** Reads the next complete text message into out (joining fragments; answering nothing else).
 *  timeout_ms < 0 waits forever. Returns false on close, error or timeout. */
bool ws_receive(WsClient &client, std::string &out, int timeout_ms = -1);
/** True when a whole message is already buffered or the socket is readable. */
bool ws_readable(WsClient &client, int timeout_ms);
void ws_close(WsClient &client);

struct RelayProcess {
    pid_t pid = -1;
    int port = 0;
    std::string dir;
};

/** Makes a temporary working directory with db/pellmire.db from schema_path (unless db_file is
 *  given, which is copied in), then starts the relay binary there on a free loopback port with its
 *  log sent to log_path. Waits until the port accepts. */
bool start_relay(RelayProcess &relay, const std::string &binary, const std::string &schema_path,
                 const std::string &log_path, const std::string &db_file = "");
/** SIGTERM, then SIGKILL after a bounded wait; removes the directory. */
void stop_relay(RelayProcess &relay);
/** utime + stime of a process in seconds, and its peak resident memory in KiB. */
double process_cpu_seconds(pid_t pid);
long process_peak_rss_kib(pid_t pid);
