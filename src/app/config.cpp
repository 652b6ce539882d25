/*
 * Turns a TOML file into the relay's process-wide settings. read_configuration parses the text and
 * hands each key it finds to a setter, which checks the value through Reader and stores it in a
 * Configuration that began at the defaults; rules that span several keys run after that.
 * load_config copies the result into the globals, and reload_config later reads the same path
 * again, replaces part of them and reports what waits for a restart. Both touch the globals only
 * after a complete, valid read, so a bad file leaves them as they were. The remaining functions
 * answer questions from these globals or test the form of a URL.
 */
#include "app/config.h"

#include "nostr/search.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <limits>
#include <map>
#include <optional>

#include <arpa/inet.h>
#include <toml++/toml.h>

#include "base/log.h"
#include "relay/relay_info.h"
#include "nip19.h"
#include "nostr_common.h"
#include "relay/budget.h"
#include "nostr/pubkey_text.h"
#include "relay/quota.h"
#include "relay/trust.h"
#include "store/retention.h"
#include "nostr/relay_url.h"

LogSettings g_log_settings; // these and the ones below: their threads are in config.h
KeepAlive g_keepalive;
CompressionSettings g_compression;
// Empty unless the file sets it; the setter lets through only an empty string or a numeric
// address.
std::string g_bind_address;
std::string g_public_url;
std::vector<IpRange> g_trusted_proxies;
// The same default stands in Configuration::database. This one counts while no file has been
// loaded, the other when a file leaves the key out, so the two must be changed together.
std::string g_database_path_setting = "db/pellmire.db";
// Empty means that no key_file was given, and relay_key_path then derives a place from the
// database path.
std::string g_relay_key_file_setting;
DatabaseBackend g_database_backend_setting = DatabaseBackend::Sqlite;
std::string g_database_url_setting;
std::string g_database_read_url_setting;
unsigned g_database_readers_setting = 0;
unsigned g_network_threads_setting = 0;
std::string g_config_path;       // set by load_config (main thread); read by reload_config (service thread)
std::optional<int> g_config_port; // the file's [network] port at start; threads as g_config_path

namespace {

// Only a numeric address names one socket: a host name may resolve to several, or to none at
// start-up, and the network library reads an interface name as whichever of its addresses comes
// first.
bool is_numeric_address(const std::string &s) {
    // Sized for IPv6, the larger of the two forms. The parsed bytes are thrown away, since only
    // the return value matters: inet_pton returns 1 for a complete address alone, so "localhost",
    // "eth0" and the short form "10.1" are refused.
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Checks one TOML value at a time and converts it to the type a setting needs. Each reading method
// returns true with out filled, or false with the message in error, so a setter can pass the
// result straight on. The struct holds references to the caller's path and error string and must
// not outlive them. After a failure a list may be partly filled, which does not matter because the
// caller gives up the whole Configuration.
struct Reader {
    const std::string &file;
    std::string &error;

    bool fail(const toml::node &node, const std::string &key, const std::string &what) {
        error = file + ":" + std::to_string(node.source().begin.line) + ": " + key + ": " + what;
        return false;
    }

    bool string(const toml::node &node, const std::string &key, std::string &out) {
        auto value = node.value<std::string>();
        if (!node.is_string() || !value) return fail(node, key, "must be a string");
        out = *value;
        return true;
    }

    bool integer(const toml::node &node, const std::string &key, int64_t min, int64_t max, int64_t &out) {
        // value<int64_t>() also converts a float that holds a whole number, so the type is tested
        // first: 8080.0 is refused, not read as 8080. Both bounds are inclusive, and out keeps its
        // old value when a check fails.
        if (!node.is_integer()) return fail(node, key, "must be an integer");
        int64_t v = *node.value<int64_t>();
        if (v < min || v > max)
            return fail(node, key, "must be between " + std::to_string(min) + " and " + std::to_string(max));
        out = v;
        return true;
    }

    // Goes through an int64_t because integer needs a reference to one and T may be narrower. The
    // cast checks nothing: min and max must both fit in T, so widening a range in the table of
    // setters may call for a wider field too.
    template <typename T> bool integer_into(const toml::node &node, const std::string &key, int64_t min, int64_t max, T &out) {
        int64_t v = 0;
        if (!integer(node, key, min, max, v)) return false;
        out = static_cast<T>(v);
        return true;
    }

    bool boolean(const toml::node &node, const std::string &key, bool &out) {
        // As in integer, the type test comes before value<bool>(), which would also take an
        // integer: enabled = 1 is an error here.
        if (!node.is_boolean()) return fail(node, key, "must be true or false");
        out = *node.value<bool>();
        return true;
    }

    // A pubkey as 64 lowercase hex characters or an npub, kept as hex: the form events carry.
    bool pubkey(const toml::node &node, const std::string &key, std::string &out) {
        auto value = node.value<std::string>();
        if (!node.is_string() || !value) return fail(node, key, "must be a 64-character lowercase hex pubkey or an npub");
        if (nostr_pubkey_from_text(*value, out) != NOSTR_SUCCESS) return fail(node, key, "is not a pubkey: " + pubkey_text_problem(*value));
        return true;
    }

    // Adds to out without clearing it, so what the set held before stays. Keys are stored in one
    // form, so a pubkey listed both as hex and as npub ends up there once. An error about an item
    // carries that item's line, which helps when the array runs over many lines.
    bool pubkeys(const toml::node &node, const std::string &key, std::set<std::string> &out) {
        const toml::array *array = node.as_array();
        if (!array) return fail(node, key, "must be an array of pubkeys (64-character lowercase hex or npub)");
        for (const toml::node &item : *array) {
            std::string hex;
            if (!item.is_string()) return fail(item, key, "must be an array of pubkeys (64-character lowercase hex or npub)");
            const std::string text = *item.value<std::string>();
            if (nostr_pubkey_from_text(text, hex) != NOSTR_SUCCESS)
                return fail(item, key, "holds something that is not a pubkey: " + pubkey_text_problem(text));
            out.insert(std::move(hex));
        }
        return true;
    }

    // Adds to out as pubkeys does; a setter whose list should replace what the set already holds
    // must clear it first, as the one for private_kinds does. A repeated kind is stored once.
    bool kinds(const toml::node &node, const std::string &key, std::set<int64_t> &out) {
        const toml::array *array = node.as_array();
        if (!array) return fail(node, key, "must be an array of kinds (0 to 65535)");
        for (const toml::node &item : *array) {
            int64_t v = 0;
            if (!integer(item, key, 0, 65535, v)) return false;
            out.insert(v);
        }
        return true;
    }

    bool ranges(const toml::node &node, const std::string &key, std::vector<IpRange> &out) {
        const char *what = "must be an array of IPv4 or IPv6 addresses or ranges (\"10.0.0.0/8\", \"fd00::/8\")";
        const toml::array *array = node.as_array();
        if (!array) return fail(node, key, what);
        // The file's list replaces the default instead of extending it, so an empty array leaves
        // no ranges at all.
        out.clear();
        for (const toml::node &item : *array) {
            auto value = item.value<std::string>();
            // Anything that is not a string ends up like text that does not parse: range stays
            // empty and the next line reports it.
            std::optional<IpRange> range = item.is_string() && value ? parse_ip_range(*value) : std::nullopt;
            if (!range) return fail(item, key, what);
            out.push_back(*range);
        }
        return true;
    }

    // [{kinds = [7, [40, 49]], time = 86400, count = 1000}, ...]: kinds and ranges of kinds (none:
    // every kind), the most seconds an event is kept, the most events of one author kept. Rules
    // may not name a kind in common: which one would win is nobody's guess.
    bool retention(const toml::node &node, const std::string &key, RetentionRules &out) {
        const char *shape = "must be an array of tables {kinds = [...], time = <seconds>, count = <events>}";
        const toml::array *array = node.as_array();
        if (!array) return fail(node, key, shape);
        // Source line of each rule in out, under the same index, for the overlap message. The two
        // line up only if out is empty on entry and both grow together, as they do at the end of
        // the loop.
        std::vector<int64_t> lines;
        for (const toml::node &item : *array) {
            const toml::table *table = item.as_table();
            if (!table) return fail(item, key, shape);
            RetentionRule rule;
            for (auto &&[name, value] : *table) {
                const std::string field(name.str());
                if (field == "time") {
                    // Half the int64_t range still leaves room to add such a time to a Unix
                    // timestamp without overflow.
                    if (!integer(value, key + ".time", 0, std::numeric_limits<int64_t>::max() / 2, rule.time)) return false;
                } else if (field == "count") {
                    if (!integer(value, key + ".count", 0, std::numeric_limits<int32_t>::max(), rule.count)) return false;
                } else if (field == "kinds") {
                    const toml::array *kinds = value.as_array();
                    const char *what = "must be an array of kinds and [first, last] ranges of kinds (0 to 65535)";
                    // An empty array is refused because a rule without kinds stands for every
                    // kind, the reverse of what an empty list would seem to say.
                    if (!kinds || kinds->empty()) return fail(value, key + ".kinds", what);
                    for (const toml::node &k : *kinds) {
                        KindRange range;
                        // A pair such as [40, 49] becomes the range 40 to 49, ends included; a
                        // pair of the wrong length or in reverse order is refused. The call to
                        // fail replaces any narrower message that integer has just written with
                        // the text that describes the whole shape.
                        if (const toml::array *pair = k.as_array()) {
                            if (pair->size() != 2 || !integer(*pair->get(0), key + ".kinds", 0, 65535, range.first) ||
                                !integer(*pair->get(1), key + ".kinds", 0, 65535, range.last) || range.first > range.last)
                                return fail(k, key + ".kinds", what);
                        } else {
                            if (!integer(k, key + ".kinds", 0, 65535, range.first)) return false;
                            // A single kind is a range of one: 7 is kept as 7 to 7.
                            range.last = range.first;
                        }
                        rule.kinds.push_back(range);
                    }
                } else {
                    return fail(value, key + "." + field, "unknown key (a rule has kinds, time and count)");
                }
            }
            // A 0 in either field sets no limit of that sort, so a rule with both at 0 would have
            // no effect. One of them above 0 is enough.
            if (rule.time == 0 && rule.count == 0) return fail(item, key, "a rule needs time or count above 0");
            for (size_t i = 0; i < out.size(); i++)
                if (retention_rules_overlap(out[i], rule))
                    return fail(item, key, "names kinds the rule on line " + std::to_string(lines[i]) + " names too");
            out.push_back(std::move(rule));
            lines.push_back(item.source().begin.line);
        }
        return true;
    }

    bool strings(const toml::node &node, const std::string &key, std::vector<std::string> &out) {
        const toml::array *array = node.as_array();
        if (!array) return fail(node, key, "must be an array of strings");
        for (const toml::node &item : *array) {
            std::string value;
            if (!string(item, key, value)) return false;
            out.push_back(value);
        }
        return true;
    }
};

using Setter = std::function<bool(Reader &, const toml::node &, const std::string &)>;

} // namespace

namespace {

// A configuration is a small regular file: a directory or a device (/dev/zero) would otherwise
// read as empty, or without end, and the relay would start on its defaults.
constexpr off_t kMaxConfigBytes = 1 << 20;

// Compares device numbers and not paths, so a symbolic link to /dev/null, or the same device under
// another name, counts as well. If /dev/null cannot be examined the answer is false, and the
// caller reports the file as not regular.
bool is_dev_null(const struct stat &st) {
    struct stat null;
    return stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) && null.st_rdev == st.st_rdev;
}

// Fills text with the whole file, or returns false with the reason in error. Once open has
// succeeded, each way out closes fd: the /dev/null case does so at once, while a failed check
// clears ok, skips the read loop and reaches the close at the end.
bool read_config_file(const std::string &path, std::string &text, std::string &error) {
    // O_NONBLOCK keeps open from waiting for a writer when the path is a FIFO, which is then
    // refused as not regular. O_CLOEXEC keeps the descriptor out of any program the process starts
    // meanwhile.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    struct stat st;
    // Asks about the open descriptor and not the path, so the file examined is the file read, even
    // if the path is replaced in between.
    bool ok = fstat(fd, &st) == 0;
    if (!ok) {
        error = path + ": cannot open: " + std::strerror(errno);
    } else if (S_ISCHR(st.st_mode) && is_dev_null(st)) {
        // "-c /dev/null": run on the defaults, on purpose (an import without the policy, say).
        close(fd);
        // Empty text parses to an empty table, so no setter runs and the settings keep their
        // defaults.
        text.clear();
        return true;
    } else if (!S_ISREG(st.st_mode)) {
        error = path + ": not a regular file";
        ok = false;
    } else if (st.st_size > kMaxConfigBytes) {
        error = path + ": larger than 1 MiB";
        ok = false;
    }
    text.clear();
    char buffer[65536];
    while (ok) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got == 0) break;
        // A signal that interrupts read is no failure; the read is simply tried again.
        if (got < 0 && errno == EINTR) continue;
        // The limit is tested again because st_size is only a snapshot: the file may grow while it
        // is read, and some special files report size 0 yet hold data. Testing before the append
        // keeps text at 1048576 bytes or fewer; a file of exactly that size passes.
        if (got < 0 || text.size() + static_cast<size_t>(got) > static_cast<size_t>(kMaxConfigBytes)) {
            error = path + (got < 0 ? ": cannot read: " + std::string(std::strerror(errno)) : ": larger than 1 MiB");
            ok = false;
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return ok;
}

} // namespace

namespace {

// Everything a configuration file sets, read from the defaults up, so that a key left out means
// its default (also when the file is read again).
struct Configuration {
    RelayInfo info;
    Budget budget;
    WritePolicy policy;
    TrustSettings trust;
    InboxSettings inbox;
    RetentionRules retention;
    // Its protected_keys are not a key of the file: read_configuration fills them from the admins
    // and the trust roots once both are known.
    QuotaSettings quota;
    MetricsSettings metrics;
    WebSettings web;
    LogSettings logging;
    std::string bind;
    std::string public_url;
    KeepAlive keepalive;
    CompressionSettings compression;
    SearchSettings search;
    std::vector<IpRange> trusted_proxies;
    std::string database = "db/pellmire.db";
    DatabaseBackend backend = DatabaseBackend::Sqlite;
    std::string url, read_url;
    int64_t readers = 0;
    int64_t threads = 0;
    // Empty when the file names no port, which lets load_config leave the caller's port alone.
    std::optional<int> port;
    std::set<std::string> admin_pubkeys;
    std::string relay_key_file;
};

// A value the parser could not read on a `key = value` line is most often text left unquoted
// (bind = 127.0.0.1 reads as a broken number): the line as it should be written, or "".
std::string quoting_hint(const std::string &text, size_t line_number) {
    size_t start = 0;
    for (size_t line = 1; line < line_number && start != std::string::npos; line++) {
        start = text.find('\n', start);
        if (start != std::string::npos) start++;
    }
    if (start == std::string::npos) return "";
    // On a last line without a newline, find returns npos; the length is then far larger than what
    // is left, and substr stops at the end of the text.
    std::string line = text.substr(start, text.find('\n', start) - start);
    const size_t equals = line.find('=');
    if (equals == std::string::npos) return "";
    auto trim = [](std::string s) {
        const size_t first = s.find_first_not_of(" \t\r");
        const size_t last = s.find_last_not_of(" \t\r");
        return first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
    };
    const std::string key = trim(line.substr(0, equals));
    // A comment after the value stays outside the quotes.
    std::string value = line.substr(equals + 1);
    value = trim(value.substr(0, value.find('#')));
    // A value that already opens with a quote, a bracket or a brace is a string, an array or a
    // table with some other mistake, so advice to add quotes would mislead.
    if (key.empty() || value.empty() || std::string("\"'[{").find(value[0]) != std::string::npos) return "";
    return " (text values need quotes: " + key + " = \"" + value + "\")";
}

// Reads the file at path into out, which the caller passes in with the defaults set. It works in
// three stages: parse the text, give each key present to its setter, then check settings against
// each other. It stops at the first problem and assigns no globals, so on false the caller only
// has to drop out.
bool read_configuration(const std::string &path, Configuration &out, std::string &error) {
    toml::table root;
    std::string text;
    if (!read_config_file(path, text, error)) return false;
    // toml::parse reports bad syntax by throwing. The exception is caught here and turned into the
    // same "path:line: message" form that Reader::fail uses, so callers have only the bool and
    // error to deal with.
    try {
        root = toml::parse(text, path);
    } catch (const toml::parse_error &e) {
        error = path + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description()) +
                quoting_hint(text, e.source().begin.line);
        return false;
    }
    Reader r{path, error};
    // Short names for some members of out. They are references, so a setter that writes through
    // them fills the result directly.
    RelayInfo &info = out.info;
    Budget &budget = out.budget;
    WritePolicy &policy = out.policy;
    MetricsSettings &metrics = out.metrics;
    WebSettings &web = out.web;
    LogSettings &logging = out.logging;
    std::string &bind = out.bind;
    std::string &database = out.database;
    std::optional<int> &port = out.port;
    // The largest signed 32-bit value, 2147483647, used as the upper bound of several limits
    // below.
    constexpr int64_t kBig = std::numeric_limits<int32_t>::max();

    // Maps a section name, then a key name, to the setter that checks and stores the value. The
    // lambdas capture out and the locals above by reference, so the table must not outlive this
    // call. A new setting needs an entry here, a member in Configuration and a copy in
    // load_config; reload_config names its settings one by one as well.
    const std::map<std::string, std::map<std::string, Setter>> sections = {
        {"info",
         {
             {"name", [&](Reader &r, const toml::node &n, const std::string &k) { return r.string(n, k, info.name); }},
             {"description", [&](Reader &r, const toml::node &n, const std::string &k) { return r.string(n, k, info.description); }},
             {"pubkey",
              [&](Reader &r, const toml::node &n, const std::string &k) {
                  return r.pubkey(n, k, info.pubkey);
              }},
             {"contact", [&](Reader &r, const toml::node &n, const std::string &k) { return r.string(n, k, info.contact); }},
             {"icon", [&](Reader &r, const toml::node &n, const std::string &k) { return r.string(n, k, info.icon); }},
             {"banner", [&](Reader &r, const toml::node &n, const std::string &k) { return r.string(n, k, info.banner); }},
             {"terms_of_service", [&](Reader &r, const toml::node &n, const std::string &k) { return r.string(n, k, info.terms_of_service); }},
         }},
        {"network",
         {
             {"bind",
              [&](Reader &r, const toml::node &n, const std::string &k) {
                  if (!r.string(n, k, bind)) return false;
                  // The tests run left to right and fail is reached only when both others are
                  // false; as it returns false, the whole expression is the setter's result. An
                  // empty string is accepted and stands for no address chosen.
                  return bind.empty() || is_numeric_address(bind) ||
                         r.fail(n, k, "must be empty or a numeric IPv4 or IPv6 address");
              }},
             {"port",
              [&](Reader &r, const toml::node &n, const std::string &k) {
                  // Read into a plain int first, so port is set only by a valid number and
                  // otherwise stays empty.
                  int value = 0;
                  if (!r.integer_into(n, k, 1, 65535, value)) return false;
                  port = value;
                  return true;
              }},
             {"public_url",
              [&](Reader &r, const toml::node &n, const std::string &k) {
                  if (!r.string(n, k, out.public_url)) return false;
                  // Whether an empty URL will do depends on [admin], so that is decided after all
                  // sections have been read.
                  return out.public_url.empty() || is_relay_url(out.public_url) ||
                         r.fail(n, k, "must be empty or a ws:// or wss:// URL with a host");
              }},
             {"threads", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer(n, k, 0, kMaxNetworkThreads, out.threads); }},
             {"ping_seconds", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer_into(n, k, 0, 3600, out.keepalive.ping_seconds); }},
             {"trusted_proxies", [&](Reader &r, const toml::node &n, const std::string &k) { return r.ranges(n, k, out.trusted_proxies); }},
             {"compression", [&](Reader &r, const toml::node &n, const std::string &k) { return r.boolean(n, k, out.compression.enabled); }},
             {"compression_window_bits", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer_into(n, k, 9, 15, out.compression.window_bits); }},
             {"idle_timeout_seconds", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer_into(n, k, 0, 86400, out.keepalive.idle_timeout_seconds); }},
         }},
        {"limits",
         {
             {"max_message_length", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer_into(n, k, 1024, 16 * 1024 * 1024, budget.max_message_length); }},
             {"max_subscriptions", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer_into(n, k, 1, 100000, budget.max_subscriptions); }},
             {"max_filters", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer_into(n, k, 1, 10000, budget.max_filters); }},
             {"max_filter_values", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer_into(n, k, 1, 1000000, budget.max_filter_values); }},
             {"max_connection_values", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer_into(n, k, 1, 100000000, budget.max_connection_values); }},
             {"max_subscription_bytes", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer_into(n, k, 4096, int64_t{1} << 40, budget.max_subscription_bytes); }},
             {"max_subscription_bytes_total", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer_into(n, k, 4096, int64_t{1} << 40, budget.max_subscription_bytes_total); }},
             {"max_subscription_id_length", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer_into(n, k, 1, 1024, budget.max_subscription_id_length); }},
             {"max_limit", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer_into(n, k, 1, 100000, budget.max_limit); }},
             {"default_limit", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer_into(n, k, 1, 100000, budget.default_limit); }},
             {"max_event_tags", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer_into(n, k, 1, 1000000, budget.max_event_tags); }},
             {"max_queued_bytes", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer_into(n, k, 65536, kBig, budget.max_queued_bytes); }},
             {"read_pause_bytes", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer_into(n, k, 4096, kBig, budget.read_pause_bytes); }},
             // Neither may be 0: a connection that may have nothing in flight is never read again.
             {"max_events_in_flight", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer_into(n, k, 1, 1000000, budget.max_events_in_flight); }},
             {"max_store_queue", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer_into(n, k, 1, 10000000, budget.max_store_queue); }},
             {"max_future_seconds", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer(n, k, 0, kBig, budget.max_future_seconds); }},
             {"events_per_second", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer_into(n, k, 0, 1000000, budget.events_per_second); }},
             {"events_burst", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer_into(n, k, 0, 100000000, budget.events_burst); }},
             {"pubkey_events_per_second", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer_into(n, k, 0, 1000000, budget.pubkey_events_per_second); }},
             {"pubkey_events_burst", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer_into(n, k, 0, 100000000, budget.pubkey_events_burst); }},
             {"reqs_per_second", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer_into(n, k, 0, 1000000, budget.reqs_per_second); }},
             {"reqs_burst", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer_into(n, k, 0, 100000000, budget.reqs_burst); }},
             {"connections_per_second", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer_into(n, k, 0, 1000000, budget.connections_per_second); }},
             {"connections_burst", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer_into(n, k, 0, 100000000, budget.connections_burst); }},
             {"max_connections_per_address", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer_into(n, k, 0, 100000000, budget.max_connections_per_address); }},
             {"max_reads_per_address", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer_into(n, k, 0, 100000000, budget.max_reads_per_address); }},
             {"max_half_open_per_address", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer_into(n, k, 0, 1000000, budget.max_half_open_per_address); }},
             {"ipv6_prefix_length", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer_into(n, k, 1, 128, budget.ipv6_prefix_length); }},
             {"rate_exempt_addresses", [&](Reader &r, const toml::node &n, const std::string &k) { return r.ranges(n, k, budget.rate_exempt_addresses); }},
             {"rate_exempt_pubkeys", [&](Reader &r, const toml::node &n, const std::string &k) { return r.pubkeys(n, k, budget.rate_exempt_pubkeys); }},
             {"max_past_seconds", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer(n, k, 0, std::numeric_limits<int64_t>::max() / 2, budget.max_past_seconds); }},
             {"max_query_ms", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer(n, k, 0, 3600000, budget.max_query_ms); }},
             {"max_negentropy_sessions", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer_into(n, k, 0, 1000, budget.max_negentropy_sessions); }},
             {"max_negentropy_items", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer_into(n, k, 1, 100000000, budget.max_negentropy_items); }},
             {"max_negentropy_items_total", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer_into(n, k, 1, 1000000000, budget.max_negentropy_items_total); }},
             {"negentropy_frame_bytes", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer_into(n, k, 4096, 16000000, budget.negentropy_frame_bytes); }},
             {"max_negentropy_ms", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer(n, k, 0, 3600000, budget.max_negentropy_ms); }},
         }},
        {"policy",
         {
             {"pubkey_allow", [&](Reader &r, const toml::node &n, const std::string &k) { return r.pubkeys(n, k, policy.pubkey_allow); }},
             {"pubkey_block", [&](Reader &r, const toml::node &n, const std::string &k) { return r.pubkeys(n, k, policy.pubkey_block); }},
             {"kind_allow", [&](Reader &r, const toml::node &n, const std::string &k) { return r.kinds(n, k, policy.kind_allow); }},
             {"kind_block", [&](Reader &r, const toml::node &n, const std::string &k) { return r.kinds(n, k, policy.kind_block); }},
             {"auth_required",
              [&](Reader &r, const toml::node &n, const std::string &k) {
                  // The words are compared exactly, so "Writes" or "ALL" is refused. The other
                  // settings that take one of a few words work the same way; a new enum value
                  // needs both a branch in the chain and a place in the message.
                  std::string value;
                  if (!r.string(n, k, value)) return false;
                  if (value == "none") policy.auth_required = AuthRequired::None;
                  else if (value == "writes") policy.auth_required = AuthRequired::Writes;
                  else if (value == "reads") policy.auth_required = AuthRequired::Reads;
                  else if (value == "all") policy.auth_required = AuthRequired::All;
                  else return r.fail(n, k, "must be \"none\", \"writes\", \"reads\" or \"all\"");
                  return true;
              }},
             {"pubkey_allow_checks",
              [&](Reader &r, const toml::node &n, const std::string &k) {
                  std::string value;
                  if (!r.string(n, k, value)) return false;
                  if (value == "author") policy.pubkey_allow_checks = AllowChecks::Author;
                  else if (value == "authenticated") policy.pubkey_allow_checks = AllowChecks::Authenticated;
                  else if (value == "both") policy.pubkey_allow_checks = AllowChecks::Both;
                  else return r.fail(n, k, "must be \"author\", \"authenticated\" or \"both\"");
                  return true;
              }},
             {"private_kinds",
              [&](Reader &r, const toml::node &n, const std::string &k) {
                  // Reader::kinds only adds, so the set is emptied first: the file's list replaces
                  // whatever the default holds, and private_kinds = [] leaves none.
                  policy.private_kinds.clear();
                  return r.kinds(n, k, policy.private_kinds);
              }},
             {"access",
              [&](Reader &r, const toml::node &n, const std::string &k) {
                  std::string value;
                  if (!r.string(n, k, value)) return false;
                  if (value == "open") policy.access = Access::Open;
                  else if (value == "members-write") policy.access = Access::MembersWrite;
                  else if (value == "members") policy.access = Access::Members;
                  else return r.fail(n, k, "must be \"open\", \"members-write\" or \"members\"");
                  return true;
              }},
             {"invite_requests",
              [&](Reader &r, const toml::node &n, const std::string &k) {
                  std::string value;
                  if (!r.string(n, k, value)) return false;
                  if (value == "none") policy.invite_requests = InviteRequests::None;
                  else if (value == "admins") policy.invite_requests = InviteRequests::Admins;
                  else if (value == "members") policy.invite_requests = InviteRequests::Members;
                  else if (value == "anyone") policy.invite_requests = InviteRequests::Anyone;
                  else return r.fail(n, k, "must be \"none\", \"admins\", \"members\" or \"anyone\"");
                  return true;
              }},
             {"min_pow", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer_into(n, k, 0, 256, policy.min_pow); }},
         }},
        {"trust",
         {
             {"roots",
              [&](Reader &r, const toml::node &n, const std::string &k) {
                  // The set in between sorts the keys and drops repeats, so the order in which the
                  // file lists the roots makes no difference to the stored vector.
                  std::set<std::string> roots;
                  if (!r.pubkeys(n, k, roots)) return false;
                  out.trust.roots.assign(roots.begin(), roots.end());
                  return true;
              }},
             {"depth", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer_into(n, k, 1, 2, out.trust.depth); }},
             {"writes",
              [&](Reader &r, const toml::node &n, const std::string &k) {
                  // Two of the three choices depend on other settings: both need roots, and
                  // "trusted-or-pow" needs policy.min_pow as well. Those checks wait until the
                  // whole file is read, so the order of the sections does not matter.
                  std::string value;
                  if (!r.string(n, k, value)) return false;
                  if (value == "anyone") out.trust.writes = TrustWrites::Anyone;
                  else if (value == "trusted") out.trust.writes = TrustWrites::Trusted;
                  else if (value == "trusted-or-pow") out.trust.writes = TrustWrites::TrustedOrPow;
                  else return r.fail(n, k, "must be \"anyone\", \"trusted\" or \"trusted-or-pow\"");
                  return true;
              }},
             {"max_trusted", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer_into(n, k, 1, 100000000, out.trust.max_trusted); }},
             {"refresh_seconds", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer_into(n, k, 10, 7 * 86400, out.trust.refresh_seconds); }},
         }},
        {"inbox",
         {
             {"auth_to_write", [&](Reader &r, const toml::node &n, const std::string &k) { return r.boolean(n, k, out.inbox.auth_to_write); }},
             {"single_recipient", [&](Reader &r, const toml::node &n, const std::string &k) { return r.boolean(n, k, out.inbox.single_recipient); }},
             {"recipient_events_per_minute", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer_into(n, k, 0, 1000000, out.inbox.recipient_events_per_minute); }},
             {"recipients",
              [&](Reader &r, const toml::node &n, const std::string &k) {
                  std::string value;
                  if (!r.string(n, k, value)) return false;
                  if (value == "any") out.inbox.recipients = InboxRecipients::Any;
                  else if (value == "members") out.inbox.recipients = InboxRecipients::Members;
                  else if (value == "trusted") out.inbox.recipients = InboxRecipients::Trusted;
                  else return r.fail(n, k, "must be \"any\", \"members\" or \"trusted\"");
                  return true;
              }},
         }},
        {"retention",
         {
             {"rules", [&](Reader &r, const toml::node &n, const std::string &k) { return r.retention(n, k, out.retention); }},
             {"author_bytes", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer(n, k, 0, int64_t{1} << 50, out.quota.author_bytes); }},
             {"max_stored_bytes", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer(n, k, 0, int64_t{1} << 50, out.quota.max_stored_bytes); }},
             {"quota_refresh_seconds", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer_into(n, k, 1, 86400, out.quota.refresh_seconds); }},
         }},
        {"relay",
         {
             {"key_file",
              [&](Reader &r, const toml::node &n, const std::string &k) {
                  // An empty string is refused because relay_key_path takes an empty setting to
                  // mean that no file was named.
                  return r.string(n, k, out.relay_key_file) && (!out.relay_key_file.empty() || r.fail(n, k, "must not be empty"));
              }},
         }},
        {"search",
         {
             {"kinds",
              [&](Reader &r, const toml::node &n, const std::string &k) {
                  // Gathered in a set for order and uniqueness: [30023, 1, 1] is kept as 1, 30023.
                  // assign replaces the default kinds, so an empty array leaves none.
                  std::set<int64_t> kinds;
                  if (!r.kinds(n, k, kinds)) return false;
                  out.search.kinds.assign(kinds.begin(), kinds.end());
                  return true;
              }},
         }},
        {"admin",
         {
             {"pubkeys", [&](Reader &r, const toml::node &n, const std::string &k) { return r.pubkeys(n, k, out.admin_pubkeys); }},
         }},
        {"database",
         {
             {"path",
              [&](Reader &r, const toml::node &n, const std::string &k) {
                  // The value is stored before the test for emptiness; that does no harm, because
                  // a failed read discards the whole Configuration.
                  return r.string(n, k, database) && (!database.empty() || r.fail(n, k, "must not be empty"));
              }},
             {"backend",
              [&](Reader &r, const toml::node &n, const std::string &k) {
                  std::string value;
                  if (!r.string(n, k, value)) return false;
                  if (value == "sqlite") out.backend = DatabaseBackend::Sqlite;
                  else if (value == "postgresql") out.backend = DatabaseBackend::Postgresql;
                  else return r.fail(n, k, "must be \"sqlite\" or \"postgresql\"");
                  return true;
              }},
             {"url",
              [&](Reader &r, const toml::node &n, const std::string &k) {
                  // An empty url passes here even for PostgreSQL, since a setter looks at its own
                  // key only; the check after the loop catches that combination.
                  return r.string(n, k, out.url) && (out.url.empty() || is_postgresql_url(out.url) || r.fail(n, k, "must be empty or a postgresql:// or postgres:// URL or a key=value connection string"));
              }},
             {"read_url",
              [&](Reader &r, const toml::node &n, const std::string &k) {
                  // Unlike url, this may stay empty with either backend: no later check asks for
                  // it.
                  return r.string(n, k, out.read_url) && (out.read_url.empty() || is_postgresql_url(out.read_url) || r.fail(n, k, "must be empty or a postgresql:// or postgres:// URL or a key=value connection string"));
              }},
             {"readers", [&](Reader &r, const toml::node &n, const std::string &k) { return r.integer(n, k, 0, 256, out.readers); }},
         }},
        {"log",
         {
             {"color",
              [&](Reader &r, const toml::node &n, const std::string &k) {
                  std::string value;
                  if (!r.string(n, k, value)) return false;
                  if (value == "always") logging.color = LogColor::Always;
                  else if (value == "auto") logging.color = LogColor::Auto;
                  else if (value == "never") logging.color = LogColor::Never;
                  else return r.fail(n, k, "must be \"always\", \"auto\" or \"never\"");
                  return true;
              }},
             {"timestamps", [&](Reader &r, const toml::node &n, const std::string &k) { return r.boolean(n, k, logging.timestamps); }},
         }},
        {"web",
         {
             {"enabled", [&](Reader &r, const toml::node &n, const std::string &k) { return r.boolean(n, k, web.enabled); }},
             {"stats_allow",
              [&](Reader &r, const toml::node &n, const std::string &k) {
                  // Records that the key was present, which the list alone cannot show when the
                  // file says stats_allow = [].
                  web.stats_allow_set = true;
                  return r.ranges(n, k, web.stats_allow);
              }},
         }},
        {"metrics",
         {
             {"enabled", [&](Reader &r, const toml::node &n, const std::string &k) { return r.boolean(n, k, metrics.enabled); }},
             {"allow", [&](Reader &r, const toml::node &n, const std::string &k) { return r.ranges(n, k, metrics.allow); }},
         }},
    };

    // Walks what the file holds and not the table of setters, so a missing section or key keeps
    // its default. A misspelt name finds no entry and stops the read; ignoring it would leave the
    // default in force without a word to the operator.
    for (auto &&[section_key, section_node] : root) {
        std::string section(section_key.str());
        auto found = sections.find(section);
        if (found == sections.end()) return r.fail(section_node, section, "unknown section");
        const toml::table *table = section_node.as_table();
        // Catches a plain value under the name of a section, such as info = 3 above the first
        // header.
        if (!table) return r.fail(section_node, section, "must be a table ([" + section + "])");
        for (auto &&[key, node] : *table) {
            // The dotted name, such as network.port, is only for messages; the lookup uses the
            // bare key within its section.
            std::string name = section + "." + std::string(key.str());
            auto setter = found->second.find(std::string(key.str()));
            if (setter == found->second.end()) return r.fail(node, name, "unknown key");
            if (!setter->second(r, node, name)) return false;
        }
    }
    // This and the checks below need more than one setting, so they run after the loop, on the
    // file's values and the defaults combined. A 0 in either field skips this one. With
    // ping_seconds at 60, an idle timeout of 60 is refused and 61 is accepted.
    if (out.keepalive.ping_seconds > 0 && out.keepalive.idle_timeout_seconds > 0 &&
        out.keepalive.idle_timeout_seconds <= out.keepalive.ping_seconds) {
        // Messages from here on carry no line number: they concern two keys, which may stand on
        // different lines or not be in the file at all.
        error = path + ": network.idle_timeout_seconds: must exceed network.ping_seconds";
        return false;
    }
    // The reverse is allowed: with the SQLite backend a url may be set and is merely kept.
    if (out.backend == DatabaseBackend::Postgresql && out.url.empty()) {
        error = path + ": database.url: must be set when database.backend is \"postgresql\"";
        return false;
    }
    // Signed requests name the URL they are for; without it any relay's requests would do here.
    if (!out.admin_pubkeys.empty() && out.public_url.empty()) {
        error = path + ": admin.pubkeys: needs network.public_url, the URL that signed requests name";
        return false;
    }
    // The admins and the trust roots together, each key once. This has to follow the loop, since
    // [admin] and [trust] must both be complete by then.
    out.quota.protected_keys = out.admin_pubkeys;
    out.quota.protected_keys.insert(out.trust.roots.begin(), out.trust.roots.end());
    // Applies to "trusted" and "trusted-or-pow" alike; only "anyone" is accepted without roots.
    if (out.trust.writes != TrustWrites::Anyone && out.trust.roots.empty()) {
        error = path + ": trust.writes: needs trust.roots, whose follow lists say who is trusted";
        return false;
    }
    // A proof-of-work demand of 0 is met by any event, so the second half of "trusted-or-pow"
    // would let everybody through and the trust half would decide nothing.
    if (out.trust.writes == TrustWrites::TrustedOrPow && policy.min_pow == 0) {
        error = path + ": trust.writes: \"trusted-or-pow\" needs policy.min_pow above 0";
        return false;
    }
    // Equal values are allowed. Since the defaults take part, a file that lowers only max_limit
    // below the built-in default_limit is refused too, and has to set both.
    if (budget.default_limit > budget.max_limit) {
        error = path + ": limits.default_limit: must not exceed limits.max_limit";
        return false;
    }
    return true;
}

} // namespace

// Publishes a file's settings in the globals. Nothing is assigned until read_configuration has
// succeeded, so on false the earlier settings stand and error says why. port_out may be null if
// the caller has no use for the port.
bool load_config(const std::string &path, std::string &error, int *port_out) {
    Configuration c;
    if (!read_configuration(path, c, error)) return false;
    g_relay_info = c.info;
    g_budget = c.budget;
    g_policy = c.policy;
    g_trust = c.trust;
    g_inbox = c.inbox;
    set_retention_rules(c.retention);
    // The comparison has to come before g_quota is overwritten; afterwards the two would be equal
    // and configure_quota would not run.
    if (!(c.quota == g_quota)) configure_quota(c.quota);
    g_quota = c.quota;
    g_quota = c.quota;
    g_metrics_settings = c.metrics;
    g_web_settings = c.web;
    g_log_settings = c.logging;
    g_bind_address = c.bind;
    g_public_url = c.public_url;
    g_keepalive = c.keepalive;
    g_compression = c.compression;
    g_search = c.search;
    g_trusted_proxies = c.trusted_proxies;
    g_admin_pubkeys = c.admin_pubkeys;
    g_database_path_setting = c.database;
    g_relay_key_file_setting = c.relay_key_file;
    g_database_backend_setting = c.backend;
    g_database_url_setting = c.url;
    g_database_read_url_setting = c.read_url;
    // This value and the thread count below passed a range check that starts at 0, so the
    // conversion to unsigned cannot wrap a negative number.
    g_database_readers_setting = static_cast<unsigned>(c.readers);
    g_network_threads_setting = static_cast<unsigned>(c.threads);
    // Kept for reload_config, which takes an empty path to mean that there is no file to read
    // again. It is set only after a successful load.
    g_config_path = path;
    g_config_port = c.port;
    // Written only if the file names a port, so whatever the caller put there beforehand serves as
    // the default.
    if (c.port && port_out) *port_out = *c.port;
    return true;
}

// Reads the same file again and applies what can change while the relay runs. A file that cannot
// be read or fails a check is logged and changes nothing. After that the order matters: two time
// limits are set back to their running values, old and new settings are compared for the log, and
// only then are globals replaced.
void reload_config() {
    if (g_config_path.empty()) {
        log_warning("Configuration not reloaded: the relay was started without a configuration file");
        return;
    }
    // Starts from the defaults and not from the running settings, so a key deleted from the file
    // goes back to its default.
    Configuration c;
    std::string error;
    if (!read_configuration(g_config_path, c, error)) {
        log_error(("Configuration not reloaded: " + error).c_str());
        return;
    }
    // What only the service thread reads changes now; what other threads, or the listening
    // socket and the open store, were made with waits for a restart.
    std::string applied, restart;
    // Builds a comma-separated list: after "[policy]" and "[limits]" it holds "[policy],
    // [limits]".
    auto note = [](std::string &list, const char *what) { list += list.empty() ? what : std::string(", ") + what; };
    // The store's readers were started with the query budget: a new one waits for a restart.
    if (c.budget.max_query_ms != g_budget.max_query_ms) note(restart, "limits.max_query_ms");
    // Putting the running value back keeps a changed max_query_ms out of both the [limits]
    // comparison and the assignment to g_budget. If the file goes from 500 to 800, g_budget stays
    // at 500, and later reloads name the setting again until a restart. max_negentropy_ms is
    // treated the same way.
    c.budget.max_query_ms = g_budget.max_query_ms;
    if (c.budget.max_negentropy_ms != g_budget.max_negentropy_ms) note(restart, "limits.max_negentropy_ms");
    c.budget.max_negentropy_ms = g_budget.max_negentropy_ms;
    // These comparisons must stay ahead of the assignments further down; once a global has been
    // replaced, its change can no longer be seen.
    if (!(c.policy == g_policy)) note(applied, "[policy]");
    if (!(c.trust == g_trust)) note(applied, "[trust]");
    if (!(c.inbox == g_inbox)) note(applied, "[inbox]");
    if (!(c.retention == *retention_rules()) || !(c.quota == g_quota)) note(applied, "[retention]");
    if (!(c.budget == g_budget)) note(applied, "[limits]");
    if (!(c.info == g_relay_info)) note(applied, "[info]");
    if (!(c.metrics == g_metrics_settings)) note(applied, "[metrics]");
    if (!(c.web == g_web_settings)) note(applied, "[web]");
    if (c.admin_pubkeys != g_admin_pubkeys) note(applied, "[admin]");
    // Compared with the values from the start, which a reload does not replace, so the notice
    // returns at each reload for as long as the file differs. The port is held against the file's
    // earlier port, not the one in use; adding or removing the key counts as a change too.
    if (c.bind != g_bind_address || c.public_url != g_public_url || c.port != g_config_port || !(c.keepalive == g_keepalive) ||
        !(c.compression == g_compression) ||
        c.trusted_proxies != g_trusted_proxies || static_cast<unsigned>(c.threads) != g_network_threads_setting)
        note(restart, "[network]");
    if (c.relay_key_file != g_relay_key_file_setting) note(restart, "[relay]");
    // Noted and nothing more: the database globals go on describing the store as it was configured
    // at the start.
    if (c.database != g_database_path_setting || static_cast<unsigned>(c.readers) != g_database_readers_setting ||
        c.backend != g_database_backend_setting || c.url != g_database_url_setting ||
        c.read_url != g_database_read_url_setting)
        note(restart, "[database]");
    if (!(c.logging == g_log_settings)) note(restart, "[log]");
    // From here on the new settings take effect. The groups collected in restart are left out on
    // purpose, so their globals keep the values the relay is running with.
    g_policy = c.policy;
    g_trust = c.trust;
    // Comes after g_trust has been replaced, so that it is given the new settings. It runs at each
    // successful reload, whether [trust] changed or not.
    configure_trust(g_trust);
    g_inbox = c.inbox;
    set_retention_rules(c.retention);
    g_budget = c.budget;
    g_relay_info = c.info;
    g_metrics_settings = c.metrics;
    g_web_settings = c.web;
    g_admin_pubkeys = c.admin_pubkeys;
    log_info(("Configuration reloaded from " + g_config_path + (applied.empty() ? ": nothing changed" : ": " + applied + " applied"))
                 .c_str());
    if (!restart.empty()) log_warning(("Configuration: " + restart + " changed; it takes effect at the next start").c_str());
}

// Path of the relay's key file: the configured one, or else relay.key in the directory of the
// database path, whichever backend is in use. For "db/pellmire.db" the last slash is at 2, so the
// first 3 characters, "db/", are kept and the result is "db/relay.key". A path without a slash
// gives plain "relay.key", in the working directory.
std::string relay_key_path() {
    if (!g_relay_key_file_setting.empty()) return g_relay_key_file_setting;
    const std::string &db = g_database_path_setting;
    const size_t slash = db.find_last_of('/');
    return slash == std::string::npos ? "relay.key" : db.substr(0, slash + 1) + "relay.key";
}

// Bundles the network settings into one value. The port and thread count come from the caller, who
// may have settled on other numbers than the file's; the rest is copied from the globals, so
// load_config has to run first. The result is a copy, and a later change to the globals does not
// reach it.
NetworkSettings configured_network_settings(int port, unsigned threads) {
    NetworkSettings settings;
    settings.port = port;
    settings.threads = threads;
    settings.bind_address = g_bind_address;
    settings.public_url = g_public_url;
    settings.trusted_proxies = g_trusted_proxies;
    settings.keepalive = g_keepalive;
    settings.compression = g_compression;
    settings.database_path = g_database_path_setting;
    return settings;
}

// Tells a PostgreSQL connection string from other text by its beginning alone; host, database name
// and the rest are not checked. The URL form must start at the first character, in lower case,
// while the keyword form may have spaces in front.
bool is_postgresql_url(std::string_view url) {
    for (std::string_view scheme : {"postgresql://", "postgres://"})
        if (url.substr(0, scheme.size()) == scheme) return true;
    // libpq's keyword form, "host=db1,db2 dbname=pellmire ...": a keyword, then '=' after optional
    // spaces. A file path holds a '/' or a '.' before any '=', so the two are not confused.
    size_t i = url.find_first_not_of(' ');
    // For an empty or blank string find_first_not_of gives npos. Both loops then end at once on
    // their bounds test, and the comparison of i with start returns false.
    const size_t start = i;
    while (i < url.size() && ((url[i] >= 'a' && url[i] <= 'z') || url[i] == '_')) i++;
    // No lower-case letter or underscore at the start means no keyword, as with "/var/db" or "=x".
    if (i == start) return false;
    while (i < url.size() && url[i] == ' ') i++;
    // The bounds test comes first, since a lone word such as "host" leaves i at the end. "host =
    // db1" stops at '=' and is accepted; "db/pellmire.db" stops at '/' and is refused.
    return i < url.size() && url[i] == '=';
}

// Accepts only what parse_relay_url can read and what has a WebSocket scheme; text that parses
// with another scheme is still refused. An empty string is for the caller to deal with, as the
// setter for public_url does.
bool is_relay_url(std::string_view url) {
    const std::optional<RelayUrl> parsed = parse_relay_url(url);
    return parsed && (parsed->scheme == "ws" || parsed->scheme == "wss");
}

// Returns the reason to refuse an event with this author and kind, or an empty string if the lists
// in g_policy allow it. pubkey must be lowercase hex, the form the sets hold. The first rule that
// fails decides the message, with the author tested before the kind.
std::string policy_refusal(const std::string &pubkey, int64_t kind) {
    // An empty allow list restricts nobody. With AllowChecks::Authenticated the list is not
    // applied to the author here, but the block list below still is.
    if (!g_policy.pubkey_allow.empty() && g_policy.pubkey_allow_checks != AllowChecks::Authenticated &&
        !g_policy.pubkey_allow.count(pubkey))
        return "blocked: pubkey not allowed";
    // Tested even for a key that is on the allow list, so a pubkey in both lists is refused.
    if (g_policy.pubkey_block.count(pubkey)) return "blocked: pubkey is blocked";
    // Kinds follow the same pattern. With kind_allow = [1, 7] and kind_block = [7], kind 1 passes,
    // kind 4 is "not allowed", and kind 7 gets past this line but is stopped by the next.
    if (!g_policy.kind_allow.empty() && !g_policy.kind_allow.count(kind)) return "blocked: kind not allowed";
    if (g_policy.kind_block.count(kind)) return "blocked: kind is blocked";
    return {};
}
