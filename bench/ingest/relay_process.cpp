/*
 * Runs a relay as a child process in a temporary directory of its own and measures it from
 * outside, through /proc, its metrics page and its database file. RelayProcess::start prepares
 * directory, database and configuration, then spawns the binary on a probed port and polls until
 * it accepts a connection or exits. The object owns both the directory and the process; reaped_
 * records that the pid has been waited for and must not be signalled again, since the kernel may
 * reuse it. Figures from /proc have to be read before stop(), while the directory stays until the
 * object is destroyed, so stored rows can still be counted after it.
 */
#include "relay_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ws_client.h"

namespace fs = std::filesystem;

std::unique_ptr<TempDir> TempDir::make(const fs::path &base, std::string &error) {
    std::string pattern = (base / "pellmire-ingest-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards. It
    // creates only the last component: base must exist.
    if (!mkdtemp(pattern.data())) {
        error = "cannot make a directory under " + base.string() + ": " + std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<TempDir>(new TempDir(pattern));
}

TempDir::~TempDir() {
    if (keep_) return;
    // The error code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

namespace {

struct SqliteCloser {
    void operator()(sqlite3 *db) const noexcept { sqlite3_close(db); }
};
using SqlitePtr = std::unique_ptr<sqlite3, SqliteCloser>;

bool make_database(const fs::path &path, const std::string &schema_path, std::string &error) {
    std::ifstream schema_file(schema_path);
    if (!schema_file) {
        error = "cannot read the schema " + schema_path;
        return false;
    }
    std::stringstream schema;
    schema << schema_file.rdbuf();
    sqlite3 *raw = nullptr;
    int rc = sqlite3_open(path.c_str(), &raw);
    // Takes ownership before the result is checked, because sqlite3_open normally hands back a
    // handle even when it fails, and that handle must be closed too. It is null only when memory
    // ran out, which the error text below allows for.
    SqlitePtr db(raw);
    if (rc != SQLITE_OK || sqlite3_exec(db.get(), schema.str().c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = "cannot make the database: " + std::string(raw ? sqlite3_errmsg(raw) : "out of memory");
        return false;
    }
    return true;
}

// A port the kernel has just handed out on loopback; the relay may still lose it to another
// process before it binds, which start() handles by trying again.
uint16_t free_port() {
    // Binding to port 0, as the zeroed address has it, makes the kernel choose a port, which
    // getsockname then reads back. 0 serves as the failure value, since it is never handed out.
    for (int attempt = 0; attempt < 16; attempt++) {
        UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) return 0;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof address;
        if (bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            getsockname(fd.get(), reinterpret_cast<sockaddr *>(&address), &len) != 0)
            return 0;
        uint16_t port = ntohs(address.sin_port);
        if (port != 8888) return port; // the port a developer's own relay listens on
    }
    return 0;
}

// Tells only that something listens on the port, not that it is the relay; start() therefore looks
// for an exited child before each probe.
bool accepts_connections(uint16_t port) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
}

// An unreadable file gives an empty string and no error, which stat_cpu_seconds turns into
// nullopt. Reading to the end instead of by size matters for /proc, whose files report a size of
// 0.
std::string read_file(const fs::path &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Returns the child's pid, or -1 when the fork fails. Strings and the argument list are built
// before the fork, because allocating memory between fork and exec is not async-signal-safe. The
// configuration is named without a directory, as the child changes into dir first.
pid_t spawn(const RelayOptions &options, const fs::path &dir, uint16_t port, int stdout_fd) {
    const std::string port_text = std::to_string(port);
    const std::string stderr_path = (dir / "relay.stderr").string();
    std::vector<char *> argv = {const_cast<char *>(options.binary.c_str()), const_cast<char *>("-c"),
                                const_cast<char *>("pellmire.toml"), const_cast<char *>("-p"),
                                const_cast<char *>(port_text.c_str()), nullptr};
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    for (int cpu : options.cpus) CPU_SET(cpu, &cpus);
    pid_t pid = fork();
    if (pid != 0) return pid;
    // Affinity survives exec and passes to new threads, so setting it here pins the whole relay
    // from its first instruction.
    if (!options.cpus.empty() && sched_setaffinity(0, sizeof cpus, &cpus) != 0) _exit(126);
    // In the child only async-signal-safe calls until exec.
    int null_in = open("/dev/null", O_RDONLY);
    int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // dup2 clears close-on-exec on the new descriptor, so 0, 1 and 2 stay open in the relay
    // although stdout_fd itself was opened with O_CLOEXEC.
    if (chdir(dir.c_str()) != 0 || null_in < 0 || err < 0 || dup2(null_in, 0) < 0 || dup2(stdout_fd, 1) < 0 ||
        dup2(err, 2) < 0)
        _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
}

} // namespace

// Accepts single CPUs and ranges: "0-2,5" gives 0, 1, 2, 5, while "5-3" fails. Each number must be
// below CPU_SETSIZE, which spawn needs for its CPU_SET calls. On false, out may hold the items
// read so far.
bool parse_cpu_list(const std::string &text, std::vector<int> &out) {
    out.clear();
    const char *p = text.c_str();
    while (*p) {
        char *end = nullptr;
        long first = std::strtol(p, &end, 10);
        if (end == p || first < 0 || first >= CPU_SETSIZE) return false;
        long last = first;
        if (*end == '-') {
            p = end + 1;
            last = std::strtol(p, &end, 10);
            if (end == p || last < first || last >= CPU_SETSIZE) return false;
        }
        for (long cpu = first; cpu <= last; cpu++) out.push_back(static_cast<int>(cpu));
        if (*end && *end != ',') return false;
        p = *end ? end + 1 : end;
    }
    return !out.empty();
}

std::unique_ptr<RelayProcess> RelayProcess::start(const RelayOptions &options, std::string &error) {
    std::unique_ptr<TempDir> dir = TempDir::make(options.base_dir, error);
    if (!dir) return nullptr;
    // Set before anything else can fail, so a failed start leaves its directory behind for
    // inspection as well.
    if (options.keep_dir) dir->keep();
    std::error_code ec;
    fs::create_directory(dir->path() / "db", ec);
    if (ec) {
        error = "cannot make " + (dir->path() / "db").string() + ": " + ec.message();
        return nullptr;
    }
    const fs::path database = dir->path() / "db" / "pellmire.db";
    // The sources have a fixed precedence: an external database first, then a copy of a given
    // file, and a new database from the schema only when neither is set. Working on a copy leaves
    // the given file unchanged.
    if (!options.database_toml.empty()) {
        // The database is elsewhere.
    } else if (!options.database_file.empty()) {
        std::error_code copy_error;
        if (!fs::copy_file(options.database_file, database, copy_error)) {
            error = "cannot copy the database: " + copy_error.message();
            return nullptr;
        }
    } else if (!make_database(database, options.schema_path, error)) {
        return nullptr;
    }
    // Loopback only: the load never leaves the machine, and nothing else can reach the relay.
    // Metrics tell how many events each commit carried.
    std::ofstream(dir->path() / "pellmire.toml") << "[network]\nbind = \"127.0.0.1\"\n\n[metrics]\nenabled = true\n"
                                                 << options.extra_config << "\n" << options.database_toml;

    // Opened once and in append mode, so all attempts write to the same log. The relay's stderr
    // file is truncated by each spawn instead, so the error text comes from the last attempt
    // alone.
    UniqueFd log(open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (log.get() < 0) {
        error = "cannot open " + options.stdout_path + ": " + std::strerror(errno);
        return nullptr;
    }
    for (int attempt = 0; attempt < 5; attempt++) {
        uint16_t port = free_port();
        if (port == 0) {
            error = "no free loopback port";
            return nullptr;
        }
        pid_t pid = spawn(options, dir->path(), port, log.get());
        if (pid < 0) {
            error = std::string("fork: ") + std::strerror(errno);
            return nullptr;
        }
        // From here the object owns the directory and the process, so any return below stops the
        // relay and cleans up.
        std::unique_ptr<RelayProcess> relay(new RelayProcess(std::move(dir), pid, port));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool exited = false;
        while (std::chrono::steady_clock::now() < deadline) {
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                // The wait above has released the pid; marking it keeps stop() from signalling a
                // number that may belong to another process.
                relay->reaped_ = true;
                exited = true;
                break;
            }
            if (accepts_connections(port)) return relay;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Must be read before relay is destroyed, since the directory holding the file goes with
        // it.
        std::string stderr_text = read_file(relay->dir() / "relay.stderr");
        relay->stop();
        // Another process may have taken the port between the probe and the relay's bind.
        if (!exited || attempt == 4) {
            error = (exited ? "the relay exited at start: " : "the relay did not listen within 10 s: ") + stderr_text;
            return nullptr;
        }
        // Takes the directory back before relay is destroyed at the end of this pass, so the next
        // attempt finds its configuration and database in place.
        dir = std::move(relay->dir_);
    }
    error = "the relay did not start";
    return nullptr;
}

// Members are destroyed after this body, so the process has ended before its directory is removed.
RelayProcess::~RelayProcess() { stop(); }

namespace {

// User plus system CPU seconds from the text of a /proc stat file.
std::optional<double> stat_cpu_seconds(const std::string &stat) {
    // The command name may hold spaces and parentheses; the fields after the last ')' do not.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // What follows the last parenthesis begins with field 3, so eleven reads leave the stream just
    // before utime.
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields 3 (state) to 13 come first; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 13; i++) fields >> field;
    if (!(fields >> utime >> stime)) return std::nullopt;
    // The kernel counts in clock ticks: 150 user and 50 system ticks at 100 per second make 2.0
    // seconds.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

} // namespace

// Process-wide, including threads that have already ended. Once the process is reaped the file is
// gone and the result is nullopt.
std::optional<double> RelayProcess::cpu_seconds() const {
    return stat_cpu_seconds(read_file("/proc/" + std::to_string(pid_) + "/stat"));
}

// Sums the live threads whose name matches exactly; the time of threads that have ended is not in
// it. The kernel keeps at most 15 characters of a thread name, so a longer name never matches.
// Nullopt means no thread matched, as opposed to threads that used no time.
std::optional<double> RelayProcess::thread_cpu_seconds(const std::string &name) const {
    std::optional<double> sum;
    std::error_code ec;
    for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
        std::string comm = read_file(task.path() / "comm");
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm != name) continue;
        if (std::optional<double> cpu = stat_cpu_seconds(read_file(task.path() / "stat"))) sum = sum.value_or(0) + *cpu;
    }
    return sum;
}

// The high-water mark is kept by the kernel, so one reading late in a run still covers an earlier
// peak.
std::optional<long> RelayProcess::peak_rss_kib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmHWM:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return std::nullopt;
}

std::optional<RelayProcess::Io> RelayProcess::io() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/io");
    Io io;
    std::string name;
    unsigned long long value;
    int seen = 0;
    while (in >> name >> value) {
        // The byte fields come from rchar and wchar, which count what passed through read and
        // write calls, page cache hits included. The kernel's own read_bytes and write_bytes lines
        // count storage traffic and are skipped.
        if (name == "rchar:") io.read_bytes = value, seen++;
        else if (name == "wchar:") io.write_bytes = value, seen++;
        else if (name == "syscr:") io.read_calls = value, seen++;
        else if (name == "syscw:") io.write_calls = value, seen++;
    }
    if (seen != 4) return std::nullopt;
    return io;
}

std::string RelayProcess::metrics(int timeout_ms) const {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return {};
    // Splits milliseconds into seconds and microseconds: 1500 gives 1 s and 500000 us. The limit
    // holds for each socket call, not for the whole exchange.
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) return {};
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the relay into an error return instead of a
    // SIGPIPE that would end the tool.
    if (send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return {};
    std::string response;
    char buffer[8192];
    ssize_t n;
    // The request asks for the connection to be closed, so the end of the stream marks the end of
    // the response. The size check stops reading at about 1 MiB.
    while ((n = recv(fd.get(), buffer, sizeof buffer, 0)) > 0 && response.size() < (1u << 20))
        response.append(buffer, static_cast<size_t>(n));
    size_t body = response.find("\r\n\r\n");
    if (response.compare(0, 12, "HTTP/1.1 200") != 0 || body == std::string::npos) return {};
    return response.substr(body + 4);
}

// Asks with SIGTERM and polls for up to 10 s before killing. Returns the exit status only for a
// relay that exited by itself in that time; -1 stands for one already reaped, ended by a signal or
// killed here.
int RelayProcess::stop() {
    if (reaped_) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        pid_t got = waitpid(pid_, &status, WNOHANG);
        // A wait that fails for another reason than an interruption has no child left to wait for,
        // so it counts as reaped too.
        if (got == pid_ || (got < 0 && errno != EINTR)) {
            reaped_ = true;
            return got == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    // SIGKILL cannot be caught or ignored, so this wait may block without a deadline.
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return -1;
}

std::optional<StoredCounts> count_stored(const fs::path &database) {
    sqlite3 *raw = nullptr;
    // Read-only mode never creates a file, so a missing database gives nullopt and not zero rows.
    int rc = sqlite3_open_v2(database.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    SqlitePtr db(raw);
    if (rc != SQLITE_OK) return std::nullopt;
    StoredCounts counts;
    auto count = [&](const char *sql, long long &out) {
        sqlite3_stmt *stmt = nullptr;
        bool ok = sqlite3_prepare_v2(db.get(), sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW;
        if (ok) out = sqlite3_column_int64(stmt, 0);
        // Finalized on failure too: a statement left open would keep sqlite3_close from closing
        // the database.
        sqlite3_finalize(stmt);
        return ok;
    };
    if (!count("SELECT count(*) FROM event", counts.events) || !count("SELECT count(*) FROM tag", counts.tags))
        return std::nullopt;
    return counts;
}
