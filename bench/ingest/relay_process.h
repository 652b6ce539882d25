// The relay under test: a fresh working directory with a database made from the schema, the real
// binary started in it on a free loopback port, and what /proc says about its CPU and memory.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

/** A directory made with mkdtemp and removed with its contents when the owner goes. */
class TempDir {
public:
    /** Null with a reason in error when the directory cannot be made under base. */
    static std::unique_ptr<TempDir> make(const std::filesystem::path &base, std::string &error);
    ~TempDir();
    const std::filesystem::path &path() const { return path_; }
    /** Leaves the directory in place when the owner goes. */
    void keep() { keep_ = true; }

private:
    explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
    bool keep_ = false;
};

struct RelayOptions {
    std::string binary;
    std::string schema_path;
    std::filesystem::path base_dir; // where the working directory is made
    std::string stdout_path;        // the relay's log goes here ("/dev/null" or a file)
    bool keep_dir = false;          // leave the working directory for a look afterwards
    std::string database_file;      // when set, copied in as the database instead of a fresh one
    std::vector<int> cpus;          // when set, the relay may run only on these CPUs (its affinity)
    std::string extra_config;       // TOML appended to the relay's pellmire.toml (sections of its own)
    std::string database_toml;      // when set, the [database] section (a PostgreSQL one): no file is made
};

/** CPUs written as taskset -c takes them ("0", "0-3", "0,2,4-5") into out; false when malformed. */
bool parse_cpu_list(const std::string &text, std::vector<int> &out);

class RelayProcess {
public:
    /** Makes the working directory and database, starts the relay bound to 127.0.0.1 on a free port
     *  (never 8888) and waits, bounded, until it accepts connections. Null with a reason in error. */
    static std::unique_ptr<RelayProcess> start(const RelayOptions &options, std::string &error);
    /** Stops the relay if it still runs. */
    ~RelayProcess();

    pid_t pid() const { return pid_; }
    uint16_t port() const { return port_; }
    const std::filesystem::path &dir() const { return dir_->path(); }
    /** User plus system CPU seconds the relay has used, from /proc/<pid>/stat; nullopt when unreadable. */
    std::optional<double> cpu_seconds() const;
    /** The same for the relay's threads named name (/proc/<pid>/task/<tid>/comm, as the relay
     *  names them with pthread_setname_np), summed; nullopt when none is named so. */
    std::optional<double> thread_cpu_seconds(const std::string &name) const;
    /** Peak resident memory in KiB (VmHWM from /proc/<pid>/status); nullopt when unreadable. */
    std::optional<long> peak_rss_kib() const;
    /** Bytes and calls of the relay's read and write system calls so far (/proc/<pid>/io). */
    struct Io {
        unsigned long long read_bytes = 0, write_bytes = 0, read_calls = 0, write_calls = 0;
    };
    std::optional<Io> io() const;
    /** The relay's /metrics text, fetched over HTTP within timeout_ms; empty when it fails. */
    std::string metrics(int timeout_ms) const;
    /** SIGTERM, a bounded wait, then SIGKILL. Returns the exit status, or -1 when it did not exit by
     *  itself (or was already reaped). */
    int stop();

private:
    RelayProcess(std::unique_ptr<TempDir> dir, pid_t pid, uint16_t port) : dir_(std::move(dir)), pid_(pid), port_(port) {}
    std::unique_ptr<TempDir> dir_;
    pid_t pid_;
    uint16_t port_;
    bool reaped_ = false;
};

/** Rows in the event and tag tables of the database at path; nullopt when it cannot be read. */
struct StoredCounts {
    long long events = 0;
    long long tags = 0;
};
std::optional<StoredCounts> count_stored(const std::filesystem::path &database);
