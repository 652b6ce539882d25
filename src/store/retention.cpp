#include "store/retention.h"

#include <mutex>

#include "base/log.h"

std::atomic<uint64_t> g_retention_events_removed{0};
std::atomic<uint64_t> g_retention_bytes_removed{0};

namespace {
std::mutex g_rules_mutex;
std::shared_ptr<const RetentionRules> g_rules = std::make_shared<RetentionRules>(); // under g_rules_mutex
} // namespace

std::shared_ptr<const RetentionRules> retention_rules() {
    std::lock_guard lock(g_rules_mutex);
    return g_rules;
}

void set_retention_rules(RetentionRules rules) {
    auto made = std::make_shared<const RetentionRules>(std::move(rules));
    std::lock_guard lock(g_rules_mutex);
    g_rules = std::move(made);
}

std::string retention_kinds_sql(const RetentionRule &rule) {
    if (rule.kinds.empty()) return "1";
    std::string out = "(";
    for (size_t i = 0; i < rule.kinds.size(); i++) {
        const KindRange &r = rule.kinds[i];
        if (i) out += " OR ";
        out += r.first == r.last ? "kind = " + std::to_string(r.first)
                                 : "kind BETWEEN " + std::to_string(r.first) + " AND " + std::to_string(r.last);
    }
    return out + ")";
}

bool retention_rules_overlap(const RetentionRule &a, const RetentionRule &b) {
    if (a.kinds.empty() || b.kinds.empty()) return true;
    for (const KindRange &x : a.kinds)
        for (const KindRange &y : b.kinds)
            if (x.first <= y.last && y.first <= x.last) return true;
    return false;
}

void note_retention_removed(int64_t events, int64_t bytes) {
    if (events <= 0) return;
    g_retention_events_removed.fetch_add(static_cast<uint64_t>(events), std::memory_order_relaxed);
    g_retention_bytes_removed.fetch_add(static_cast<uint64_t>(bytes), std::memory_order_relaxed);
    log_info(("Retention: removed " + std::to_string(events) + " events (" + std::to_string(bytes) + " bytes)").c_str());
}
