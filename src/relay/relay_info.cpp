#include "relay/relay_info.h"

#include <algorithm>
#include <vector>

#include "relay/settings.h"
#include "base/handles.h"
#include "relay/budget.h"
#include "relay/moderation_lists.h"
#include "relay/relay_key.h"
#include "store/retention.h"

RelayInfo g_relay_info; // see relay_info.h
bool g_search_served = false;

RelayInfo relay_info_in_force() {
    RelayInfo info = g_relay_info;
    for (const auto &[name, value] : relay_settings_in_force()) {
        if (name == "name") info.name = value;
        else if (name == "description") info.description = value;
        else if (name == "icon") info.icon = value;
    }
    return info;
}

std::string relay_information_document() {
    JsonPtr doc(cJSON_CreateObject());
    if (!doc) return {};
    auto add = [&](const char *name, const std::string &value) {
        if (!value.empty()) cJSON_AddStringToObject(doc.get(), name, value.c_str());
    };
    const RelayInfo info = relay_info_in_force();
    add("name", info.name);
    add("description", info.description);
    add("pubkey", info.pubkey);
    add("self", g_relay_key.pubkey);
    add("contact", info.contact);
    add("icon", info.icon);
    add("banner", info.banner);
    add("terms_of_service", info.terms_of_service);
    // 77 only while it is served: max_negentropy_sessions 0 turns it off; the management API and
    // its HTTP authorization only when administrators are configured.
    std::vector<int> nips = {1, 9, 11, 40, 42, 43, 45, 62, 70};
    if (g_budget.max_negentropy_sessions > 0) nips.push_back(77);
    if (!g_admin_pubkeys.empty()) nips.insert(nips.end(), {86, 98});
    // 17 and 59 while gift wraps reach their parties alone.
    if (g_policy.private_kinds.contains(1059)) nips.insert(nips.end(), {17, 59});
    // 13 while some keys must show work.
    if (g_policy.min_pow > 0) nips.push_back(13);
    // 50 while the store answers searches of some kinds.
    if (g_search_served) nips.push_back(50);
    std::sort(nips.begin(), nips.end());
    cJSON_AddItemToObject(doc.get(), "supported_nips", cJSON_CreateIntArray(nips.data(), static_cast<int>(nips.size())));
    cJSON_AddStringToObject(doc.get(), "software", "pellmire");
    cJSON_AddStringToObject(doc.get(), "version", PELLMIRE_VERSION);
    // Every figure of ours that the document has a field for; max_filters is the filters of one
    // REQ, as relays commonly read that field.
    cJSON *limitation = cJSON_AddObjectToObject(doc.get(), "limitation");
    auto figure = [&](const char *name, double value) { cJSON_AddNumberToObject(limitation, name, value); };
    figure("max_message_length", static_cast<double>(g_budget.max_message_length));
    figure("max_subscriptions", static_cast<double>(g_budget.max_subscriptions));
    figure("max_filters", static_cast<double>(g_budget.max_filters));
    figure("max_limit", g_budget.max_limit);
    figure("max_subid_length", static_cast<double>(g_budget.max_subscription_id_length));
    figure("default_limit", g_budget.default_limit);
    figure("max_event_tags", static_cast<double>(g_budget.max_event_tags));
    if (g_budget.max_past_seconds > 0) figure("created_at_lower_limit", static_cast<double>(g_budget.max_past_seconds));
    if (g_budget.max_future_seconds > 0) figure("created_at_upper_limit", static_cast<double>(g_budget.max_future_seconds));
    // auth_required: nothing is read before AUTH (also in the members mode); restricted_writes:
    // not every valid event is taken from anyone (also when only members write).
    const AuthRequired auth = g_policy.auth_required;
    cJSON_AddBoolToObject(limitation, "auth_required",
                          auth == AuthRequired::Reads || auth == AuthRequired::All || g_policy.access == Access::Members);
    const bool restricted = auth == AuthRequired::Writes || auth == AuthRequired::All || !g_policy.pubkey_allow.empty() ||
                            !g_policy.kind_allow.empty() || g_policy.access != Access::Open || g_policy.min_pow > 0 ||
                            (!g_trust.roots.empty() && g_trust.writes != TrustWrites::Anyone);
    cJSON_AddBoolToObject(limitation, "restricted_writes", restricted);
    if (g_policy.min_pow > 0) figure("min_pow_difficulty", g_policy.min_pow);
    if (g_budget.max_negentropy_sessions > 0) {
        // No field of the document names these; a peer reads the frame limit to size its own.
        figure("max_negentropy_sessions", static_cast<double>(g_budget.max_negentropy_sessions));
        figure("max_negentropy_items", static_cast<double>(g_budget.max_negentropy_items));
        figure("negentropy_frame_size", static_cast<double>(negentropy_frame_limit()));
    }
    // In the shape clients and monitors read: single kinds as numbers, ranges as pairs.
    if (const std::shared_ptr<const RetentionRules> rules = retention_rules(); !rules->empty()) {
        cJSON *retention = cJSON_AddArrayToObject(doc.get(), "retention");
        for (const RetentionRule &rule : *rules) {
            cJSON *item = cJSON_CreateObject();
            if (!rule.kinds.empty()) {
                cJSON *kinds = cJSON_AddArrayToObject(item, "kinds");
                for (const KindRange &range : rule.kinds) {
                    if (range.first == range.last) {
                        cJSON_AddItemToArray(kinds, cJSON_CreateNumber(static_cast<double>(range.first)));
                    } else {
                        cJSON *pair = cJSON_CreateArray();
                        cJSON_AddItemToArray(pair, cJSON_CreateNumber(static_cast<double>(range.first)));
                        cJSON_AddItemToArray(pair, cJSON_CreateNumber(static_cast<double>(range.last)));
                        cJSON_AddItemToArray(kinds, pair);
                    }
                }
            }
            if (rule.time > 0) cJSON_AddNumberToObject(item, "time", static_cast<double>(rule.time));
            if (rule.count > 0) cJSON_AddNumberToObject(item, "count", static_cast<double>(rule.count));
            cJSON_AddItemToArray(retention, item);
        }
    }
    JsonTextPtr text(cJSON_PrintUnformatted(doc.get()));
    return text ? std::string(text.get()) : std::string();
}

std::vector<std::string> retention_lines() {
    std::vector<std::string> lines;
    for (const RetentionRule &rule : *retention_rules()) {
        std::string line = rule.kinds.empty() ? "every kind" : rule.kinds.size() == 1 && rule.kinds[0].first == rule.kinds[0].last ? "kind " : "kinds ";
        for (size_t i = 0; i < rule.kinds.size(); i++) {
            const KindRange &r = rule.kinds[i];
            line += (i ? ", " : "") + std::to_string(r.first) + (r.first == r.last ? "" : "-" + std::to_string(r.last));
        }
        line += ":";
        if (rule.time > 0) line += " kept " + std::to_string(rule.time) + " seconds";
        if (rule.time > 0 && rule.count > 0) line += ",";
        if (rule.count > 0) line += " the newest " + std::to_string(rule.count) + " of each author";
        lines.push_back(std::move(line));
    }
    return lines;
}
