/*
 * Keeps the process's counters and turns them into the text a Prometheus scrape reads. The count
 * functions and Histogram::observe add to the one shared g_metrics from whichever thread calls
 * them; metrics_text later reads it, writing a header and then the samples of each metric. Figures
 * that other modules keep, such as the trusted keys and the retention totals, are fetched while
 * the text is built, and the subscription bytes come in as an argument. metrics_allowed judges the
 * peer's address separately: metrics_text makes no such check itself.
 */
#include "relay/metrics.h"

#include <charconv>
#include <cstdio>
#include <sys/stat.h>

#include "relay/settings.h"
#include "base/address.h"
#include "relay/quota.h"
#include "relay/trust.h"
#include "store/retention.h"
#ifdef PELLMIRE_POSTGRESQL
#include "store/postgresql/pg_store.h"
#endif

namespace {
// In seconds. Both tables must stay ascending, as observe stops at the first bound that holds the
// value, and may have at most 15 entries, as Histogram::counts has 16 slots and the last one used
// is +Inf.
const double kQueryBounds[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5};
const double kBatchBounds[] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000};

// Escapes text for use between the quotes of a label: a"b becomes a\"b. Unescaped, a quote would
// end the value early and spoil the line for the parser.
std::string label_value(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') out.push_back('\\');
        // A raw newline would split the sample in two, so it is replaced by a backslash and the
        // letter n, and the character itself is skipped.
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out.push_back(c);
    }
    return out;
}

// The shortest decimal that reads back as the same double, without an exponent: a bound of
// 0.0005 is printed as configured, not as the 17 digits of its binary value (nor as 5e-04).
std::string number(double v) {
    char text[400]; // the widest double written out in full
    auto [end, ec] = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed);
    return ec == std::errc() ? std::string(text, end) : std::string("NaN");
}

void header(std::string &out, const char *name, const char *type, const char *help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// Turns the separate bucket counts into the running totals the format wants: slots holding 2, 3
// and, for +Inf, 1 are printed as 2, 5 and 6.
void histogram(std::string &out, const char *name, const char *help, const Histogram &h) {
    header(out, name, "histogram", help);
    // Read while other threads observe: the total is the buckets' sum read here, so that the
    // +Inf bucket and the count agree with the buckets below them.
    uint64_t cumulative = 0;
    for (size_t i = 0; i < h.bucket_count; i++) {
        cumulative += h.counts[i].load(std::memory_order_relaxed);
        out += std::string(name) + "_bucket{le=\"" + number(h.bounds[i]) + "\"} " + std::to_string(cumulative) + "\n";
    }
    // The slot after the last bound holds the values above every bound.
    cumulative += h.counts[h.bucket_count].load(std::memory_order_relaxed);
    out += std::string(name) + "_bucket{le=\"+Inf\"} " + std::to_string(cumulative) + "\n";
    // The sum is loaded apart from the buckets, so during an observe it may be one value ahead of
    // or behind the count.
    out += std::string(name) + "_sum " + number(h.sum.load(std::memory_order_relaxed)) + "\n";
    out += std::string(name) + "_count " + std::to_string(cumulative) + "\n";
}

// Gives 0 when stat fails, so a write-ahead log that does not exist adds nothing to the database
// size.
uint64_t file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}
} // namespace

Metrics g_metrics;

// Only the bounds and their number are set here; the slots, sum and total keep their zero
// initializers. The histograms point into the tables above and copy nothing.
Metrics::Metrics()
    : query_seconds{kQueryBounds, sizeof kQueryBounds / sizeof *kQueryBounds},
      commit_batch_events{kBatchBounds, sizeof kBatchBounds / sizeof *kBatchBounds} {}

// A value equal to a bound belongs to that bound's bucket, as le means "less than or equal". With
// the query bounds, 0.003 and 0.005 both land in slot 3, while 3 passes all twelve bounds and
// lands in slot 12, the +Inf one.
void Histogram::observe(double value) {
    size_t i = 0;
    while (i < bucket_count && value > bounds[i]) i++;
    counts[i].fetch_add(1, std::memory_order_relaxed);
    sum.fetch_add(value, std::memory_order_relaxed);
    total.fetch_add(1, std::memory_order_relaxed);
}

void count_message(std::string_view type) {
    size_t i = 0;
    while (i < kMessageTypes.size() && kMessageTypes[i] != type) i++;
    // Relies on "unknown" being the last entry of kMessageTypes; a new type must go before it.
    if (i == kMessageTypes.size()) i = kMessageTypes.size() - 1; // unknown
    g_metrics.messages_received[i].fetch_add(1, std::memory_order_relaxed);
}

void count_rate_limited(Limited what) { g_metrics.rate_limited[static_cast<int>(what)].fetch_add(1, std::memory_order_relaxed); }

// The map grows by an entry for each new cause, which an atomic alone could not protect, hence the
// lock. Each distinct cause also becomes a line of its own in the output.
void count_event_refused(const std::string &cause) {
    std::lock_guard lock(g_metrics.refused_lock);
    g_metrics.events_refused[cause]++;
}

// The figures are read one after another while other threads go on counting, so the text is no
// snapshot of a single moment.
std::string metrics_text(size_t subscription_bytes) {
    std::string out;
    header(out, "pellmire_connections_open", "gauge", "Open WebSocket connections.");
    out += "pellmire_connections_open " + std::to_string(g_metrics.connections_open) + "\n";
    header(out, "pellmire_messages_received_total", "counter", "Client messages received, by type.");
    // A type is listed once it was seen, as a counter keyed by what arrived would be.
    for (size_t i = 0; i < kMessageTypes.size(); i++)
        if (uint64_t count = g_metrics.messages_received[i].load(std::memory_order_relaxed))
            out += "pellmire_messages_received_total{type=\"" + std::string(kMessageTypes[i]) + "\"} " + std::to_string(count) + "\n";
    header(out, "pellmire_events_accepted_total", "counter", "Events answered with OK true.");
    out += "pellmire_events_accepted_total " + std::to_string(g_metrics.events_accepted) + "\n";
    header(out, "pellmire_events_refused_total", "counter", "Events answered with OK false, by reason.");
    {
        // Held for this loop only, so that a thread counting a refusal does not wait for the rest
        // of the text.
        std::lock_guard lock(g_metrics.refused_lock);
        for (const auto &[reason, count] : g_metrics.events_refused)
            out += "pellmire_events_refused_total{reason=\"" + label_value(reason) + "\"} " + std::to_string(count) + "\n";
    }
    header(out, "pellmire_trusted_keys", "gauge", "Keys in the web of trust in force (members and administrators aside).");
    out += "pellmire_trusted_keys " + std::to_string(trust_snapshot()->trusted.size()) + "\n";
    header(out, "pellmire_authors_over_quota", "gauge", "Authors whose stored events were over [retention] author_bytes when last counted.");
    out += "pellmire_authors_over_quota " + std::to_string(authors_over_quota()) + "\n";
    header(out, "pellmire_retention_removed_events_total", "counter", "Events the retention rules removed.");
    out += "pellmire_retention_removed_events_total " + std::to_string(g_retention_events_removed.load(std::memory_order_relaxed)) + "\n";
    header(out, "pellmire_retention_removed_bytes_total", "counter", "Bytes of the events the retention rules removed (their JSON).");
    out += "pellmire_retention_removed_bytes_total " + std::to_string(g_retention_bytes_removed.load(std::memory_order_relaxed)) + "\n";
    header(out, "pellmire_rate_limited_total", "counter", "Requests refused past a rate limit, by what they were.");
    // The order must match the enum, whose value is the index count_rate_limited uses. A new kind
    // needs a name here, a higher loop bound and a larger rate_limited array.
    const char *limited[] = {"event", "req", "connection"}; // by Limited
    for (int i = 0; i < 3; i++)
        out += std::string("pellmire_rate_limited_total{what=\"") + limited[i] + "\"} " +
               std::to_string(g_metrics.rate_limited[i].load(std::memory_order_relaxed)) + "\n";
    header(out, "pellmire_subscriptions_open", "gauge", "Open live subscriptions.");
    out += "pellmire_subscriptions_open " + std::to_string(g_metrics.subscriptions_open) + "\n";
    header(out, "pellmire_subscription_bytes", "gauge",
           "Filter bytes held by open subscriptions and by REQs and COUNTs waiting for the store.");
    out += "pellmire_subscription_bytes " + std::to_string(subscription_bytes) + "\n";
    header(out, "pellmire_live_deliveries_total", "counter", "Events sent to live subscriptions.");
    out += "pellmire_live_deliveries_total " + std::to_string(g_metrics.live_deliveries) + "\n";
    header(out, "pellmire_accepts_paused_total", "counter",
           "Times new connections were left waiting because the relay was at its open-file limit.");
    out += "pellmire_accepts_paused_total " + std::to_string(g_metrics.accepts_paused) + "\n";
    header(out, "pellmire_service_threads", "gauge", "Threads serving the WebSocket connections.");
    out += "pellmire_service_threads " + std::to_string(g_metrics.service_threads) + "\n";
    histogram(out, "pellmire_query_duration_seconds", "Time to answer the stored part of a REQ.", g_metrics.query_seconds);
    histogram(out, "pellmire_commit_batch_events", "Events per committed batch.", g_metrics.commit_batch_events);
    const std::string &path = network_settings().database_path;
    header(out, "pellmire_database_bytes", "gauge", "Size of the database file and its write-ahead log.");
    out += "pellmire_database_bytes " + std::to_string(file_size(path) + file_size(path + "-wal")) + "\n";
#ifdef PELLMIRE_POSTGRESQL
    // A negative usage means there is no reading to show: the metric is then left out, header
    // included, rather than printed with a false value.
    if (double usage = pg_notification_queue_usage(); usage >= 0) {
        header(out, "pellmire_notification_queue_usage", "gauge",
               "Fill of the PostgreSQL server's notification queue (0 to 1), as the listener read it last.");
        out += "pellmire_notification_queue_usage " + std::to_string(usage) + "\n";
    }
#endif
    return out;
}

bool metrics_allowed(const std::string &address) {
    // Parsed once, at the first call; the language makes that initialization safe between threads.
    // The results are dereferenced unchecked, so both literals must stay valid ranges.
    static const std::vector<IpRange> kLoopback = {*parse_ip_range("127.0.0.0/8"), *parse_ip_range("::1")};
    return in_any_range(address, g_metrics_settings.allow.empty() ? kLoopback : g_metrics_settings.allow);
}
