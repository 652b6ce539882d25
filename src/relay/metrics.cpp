#include "relay/metrics.h"

#include <cstdio>
#include <sys/stat.h>

#include "app/config.h"
#include "base/address.h"
#include "relay/messages.h"
#ifdef PELLMIRE_POSTGRESQL
#include "store/postgresql/pg_store.h"
#endif

namespace {
const double kQueryBounds[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5};
const double kBatchBounds[] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000};

std::string label_value(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') out.push_back('\\');
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out.push_back(c);
    }
    return out;
}

std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

void header(std::string &out, const char *name, const char *type, const char *help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void histogram(std::string &out, const char *name, const char *help, const Histogram &h) {
    header(out, name, "histogram", help);
    uint64_t cumulative = 0;
    for (size_t i = 0; i < h.bucket_count; i++) {
        cumulative += h.counts[i];
        out += std::string(name) + "_bucket{le=\"" + number(h.bounds[i]) + "\"} " + std::to_string(cumulative) + "\n";
    }
    out += std::string(name) + "_bucket{le=\"+Inf\"} " + std::to_string(h.total) + "\n";
    out += std::string(name) + "_sum " + number(h.sum) + "\n";
    out += std::string(name) + "_count " + std::to_string(h.total) + "\n";
}

uint64_t file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}
} // namespace

Metrics g_metrics;

Metrics::Metrics()
    : query_seconds{kQueryBounds, sizeof kQueryBounds / sizeof *kQueryBounds},
      commit_batch_events{kBatchBounds, sizeof kBatchBounds / sizeof *kBatchBounds} {}

void Histogram::observe(double value) {
    size_t i = 0;
    while (i < bucket_count && value > bounds[i]) i++;
    counts[i]++;
    sum += value;
    total++;
}

std::string metrics_text() {
    std::string out;
    header(out, "pellmire_connections_open", "gauge", "Open WebSocket connections.");
    out += "pellmire_connections_open " + std::to_string(g_metrics.connections_open) + "\n";
    header(out, "pellmire_messages_received_total", "counter", "Client messages received, by type.");
    for (const auto &[type, count] : g_metrics.messages_received)
        out += "pellmire_messages_received_total{type=\"" + label_value(type) + "\"} " + std::to_string(count) + "\n";
    header(out, "pellmire_events_accepted_total", "counter", "Events answered with OK true.");
    out += "pellmire_events_accepted_total " + std::to_string(g_metrics.events_accepted) + "\n";
    header(out, "pellmire_events_refused_total", "counter", "Events answered with OK false, by reason.");
    for (const auto &[reason, count] : g_metrics.events_refused)
        out += "pellmire_events_refused_total{reason=\"" + label_value(reason) + "\"} " + std::to_string(count) + "\n";
    header(out, "pellmire_rate_limited_total", "counter", "Requests refused past a rate limit, by what they were.");
    for (const char *what : {"event", "req", "connection"}) {
        auto found = g_metrics.rate_limited.find(what);
        out += std::string("pellmire_rate_limited_total{what=\"") + what + "\"} " +
               std::to_string(found == g_metrics.rate_limited.end() ? 0 : found->second) + "\n";
    }
    header(out, "pellmire_subscriptions_open", "gauge", "Open live subscriptions.");
    out += "pellmire_subscriptions_open " + std::to_string(g_metrics.subscriptions_open) + "\n";
    header(out, "pellmire_subscription_bytes", "gauge",
           "Filter bytes held by open subscriptions and by REQs and COUNTs waiting for the store.");
    out += "pellmire_subscription_bytes " + std::to_string(relay_subscription_bytes()) + "\n";
    header(out, "pellmire_live_deliveries_total", "counter", "Events sent to live subscriptions.");
    out += "pellmire_live_deliveries_total " + std::to_string(g_metrics.live_deliveries) + "\n";
    header(out, "pellmire_accepts_paused_total", "counter",
           "Times new connections were left waiting because the relay was at its open-file limit.");
    out += "pellmire_accepts_paused_total " + std::to_string(g_metrics.accepts_paused) + "\n";
    histogram(out, "pellmire_query_duration_seconds", "Time to answer the stored part of a REQ.", g_metrics.query_seconds);
    histogram(out, "pellmire_commit_batch_events", "Events per committed batch.", g_metrics.commit_batch_events);
    const std::string &path = g_database_path_setting;
    header(out, "pellmire_database_bytes", "gauge", "Size of the database file and its write-ahead log.");
    out += "pellmire_database_bytes " + std::to_string(file_size(path) + file_size(path + "-wal")) + "\n";
#ifdef PELLMIRE_POSTGRESQL
    if (double usage = pg_notification_queue_usage(); usage >= 0) {
        header(out, "pellmire_notification_queue_usage", "gauge",
               "Fill of the PostgreSQL server's notification queue (0 to 1), as the listener read it last.");
        out += "pellmire_notification_queue_usage " + std::to_string(usage) + "\n";
    }
#endif
    return out;
}

bool metrics_allowed(const std::string &address) {
    static const std::vector<IpRange> kLoopback = {*parse_ip_range("127.0.0.0/8"), *parse_ip_range("::1")};
    return in_any_range(address, g_metrics_settings.allow.empty() ? kLoopback : g_metrics_settings.allow);
}
