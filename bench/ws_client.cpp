/*
 * Speaks WebSocket to a relay on the loopback address, and starts, measures and stops that relay
 * as a child process. Bytes from the socket collect in the client's pending buffer, from which
 * ws_connect cuts the handshake reply and ws_receive cuts whole frames, so what arrives early is
 * kept for the next call. A run goes from start_relay through ws_connect, sends and receives to
 * ws_close and stop_relay; the process figures come from /proc and must be read while the child
 * still exists.
 */
#include "ws_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed
// connection into a false result instead of a SIGPIPE that would end the process.
bool write_all(int fd, const char *data, size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Reads until pending holds at least need bytes, often more. The timeout applies to each wait, not
// to the whole call, and a negative one blocks in recv without limit. False means timeout, error
// or closed connection; bytes already read stay in pending.
bool fill(WsClient &client, size_t need, int timeout_ms) {
    while (client.pending.size() < need) {
        if (timeout_ms >= 0) {
            pollfd p{client.fd, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0) return false;
        }
        char buffer[65536];
        ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        client.pending.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

int connect_loopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    // Sends small frames at once; Nagle's algorithm could hold them back and distort latencies.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Size of the next complete frame in buffer, or 0 when it is not all there yet.
size_t frame_size(const std::string &b, size_t &header, uint64_t &payload) {
    if (b.size() < 2) return 0;
    const auto *u = reinterpret_cast<const unsigned char *>(b.data());
    payload = u[1] & 0x7f;
    header = 2;
    if (payload == 126) {
        if (b.size() < 4) return 0;
        // Lengths are big-endian: a 300-byte payload arrives as 126, 1, 44, giving 1 * 256 + 44 =
        // 300, and unmasked the frame is 4 + 300 = 304 bytes.
        payload = (uint64_t(u[2]) << 8) | u[3];
        header = 4;
    } else if (payload == 127) {
        if (b.size() < 10) return 0;
        payload = 0;
        for (int i = 2; i < 10; i++) payload = (payload << 8) | u[i];
        header = 10;
    }
    if (u[1] & 0x80) header += 4;
    return b.size() >= header + payload ? header + payload : 0;
}

} // namespace

// Pending must be empty on entry, since the reply is looked for from its start. On failure after
// connecting the descriptor stays open until ws_close.
bool ws_connect(WsClient &client, int port) {
    client.fd = connect_loopback(port);
    if (client.fd < 0) return false;
    std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!write_all(client.fd, request.data(), request.size())) return false;
    for (;;) {
        size_t end = client.pending.find("\r\n\r\n");
        if (end != std::string::npos) {
            bool ok = client.pending.rfind("HTTP/1.1 101", 0) == 0;
            // Drops only the reply's headers; frames that came in the same read remain for
            // ws_receive.
            client.pending.erase(0, end + 4);
            return ok;
        }
        if (!fill(client, client.pending.size() + 1, 5000)) return false;
    }
}

bool ws_send(WsClient &client, const std::string &text) {
    static thread_local std::mt19937 random(12345);
    std::string frame;
    // The largest header is 14 bytes: 2 fixed, 8 of extended length and 4 of mask.
    frame.reserve(text.size() + 14);
    // 0x81 is the final-fragment bit plus opcode 1, text: each message goes out as a single frame.
    frame.push_back(static_cast<char>(0x81));
    size_t n = text.size();
    if (n < 126) {
        frame.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
        frame.push_back(static_cast<char>(0x80 | 126));
        frame.push_back(static_cast<char>(n >> 8));
        frame.push_back(static_cast<char>(n & 0xff));
    } else {
        frame.push_back(static_cast<char>(0x80 | 127));
        for (int i = 7; i >= 0; i--) frame.push_back(static_cast<char>((uint64_t(n) >> (8 * i)) & 0xff));
    }
    // The protocol requires clients to mask their frames. The fixed seed gives each thread the
    // same sequence of masks from run to run.
    uint32_t mask_word = random();
    char mask[4];
    std::memcpy(mask, &mask_word, 4);
    frame.append(mask, 4);
    size_t start = frame.size();
    frame.append(text);
    for (size_t i = 0; i < n; i++) frame[start + i] = static_cast<char>(frame[start + i] ^ mask[i & 3]);
    return write_all(client.fd, frame.data(), frame.size());
}

// Looks in pending first, because poll knows nothing of bytes already taken from the socket. A
// true from poll may mean part of a frame or a hang-up, so ws_receive can still wait or fail.
bool ws_readable(WsClient &client, int timeout_ms) {
    size_t header;
    uint64_t payload;
    if (frame_size(client.pending, header, payload)) return true;
    pollfd p{client.fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

// Joins fragments until a data frame carries the final bit. Pings and pongs in between are dropped
// unanswered. A close frame returns false and stays in pending, so later calls return false too.
bool ws_receive(WsClient &client, std::string &out, int timeout_ms) {
    out.clear();
    for (;;) {
        size_t header = 0;
        uint64_t payload = 0;
        size_t total;
        while ((total = frame_size(client.pending, header, payload)) == 0)
            if (!fill(client, client.pending.size() + 1, timeout_ms)) return false;
        unsigned char first = static_cast<unsigned char>(client.pending[0]);
        int opcode = first & 0x0f;
        if (opcode == 8) return false;
        if (opcode == 0 || opcode == 1 || opcode == 2) out.append(client.pending, header, payload);
        client.pending.erase(0, total);
        if (opcode <= 2 && (first & 0x80)) return true;
    }
}

void ws_close(WsClient &client) {
    if (client.fd >= 0) ::close(client.fd);
    client.fd = -1;
    client.pending.clear();
}

namespace {
// The zeroed sin_port asks the kernel to choose a port, which getsockname then reads back.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}
} // namespace

// Gives the relay its own temporary directory, with a copy of db_file or a new database built from
// the schema, and returns once its port accepts a connection. After a failure the directory, and
// the child if forked, are still recorded in relay for stop_relay to clear.
bool start_relay(RelayProcess &relay, const std::string &binary, const std::string &schema_path,
                 const std::string &log_path, const std::string &db_file) {
    char pattern[] = "/tmp/pellmire-bench-XXXXXX";
    if (!mkdtemp(pattern)) return false;
    relay.dir = pattern;
    std::filesystem::create_directories(relay.dir + "/db");
    std::string db = relay.dir + "/db/pellmire.db";
    if (!db_file.empty()) {
        std::filesystem::copy_file(db_file, db);
    } else {
        std::string command = "sqlite3 '" + db + "' < '" + schema_path + "' > /dev/null";
        if (std::system(command.c_str()) != 0) return false;
    }
    relay.port = free_port();
    const std::string program = std::filesystem::absolute(binary).string(); // the child changes directory
    relay.pid = fork();
    if (relay.pid < 0) return false;
    if (relay.pid == 0) {
        if (chdir(relay.dir.c_str()) != 0) _exit(127);
        int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (log >= 0) {
            dup2(log, STDOUT_FILENO);
            dup2(log, STDERR_FILENO);
        }
        std::string port = std::to_string(relay.port);
        execl(program.c_str(), program.c_str(), "-p", port.c_str(), static_cast<char *>(nullptr));
        // Reached only if execl fails. _exit leaves the parent's exit handlers and buffered output
        // alone.
        _exit(127);
    }
    // Tries every 10 ms, 1000 times, so start-up has about ten seconds.
    for (int i = 0; i < 1000; i++) {
        int fd = connect_loopback(relay.port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Allows about five seconds after SIGTERM before SIGKILL. The child is reaped either way, and the
// directory goes only afterwards, when nothing has the database open.
void stop_relay(RelayProcess &relay) {
    if (relay.pid > 0) {
        kill(relay.pid, SIGTERM);
        for (int i = 0; i < 500; i++) {
            if (waitpid(relay.pid, nullptr, WNOHANG) == relay.pid) {
                // Marks the child as reaped, so the SIGKILL branch is skipped; its pid may by now
                // belong to another process.
                relay.pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (relay.pid > 0) {
            kill(relay.pid, SIGKILL);
            waitpid(relay.pid, nullptr, 0);
        }
    }
    relay.pid = -1;
    if (!relay.dir.empty()) std::filesystem::remove_all(relay.dir);
}

double process_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself hold spaces or parentheses, so counting starts
    // after the last one. Skipping ") " lands on field 3, hence i starts at 3 and reaches utime at
    // 14 and stime at 15, both in clock ticks.
    size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos) return 0;
    std::istringstream fields(text.substr(close_paren + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; fields >> field; i++) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) {
            stime = std::stod(field);
            break;
        }
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// VmHWM is the peak resident size, which the kernel gives in KiB; strtol skips the blanks before
// the number and stops at the unit. Returns 0 if the process is gone.
long process_peak_rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}
