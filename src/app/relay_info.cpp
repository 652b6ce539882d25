/*
 * Builds the relay's information document as compact JSON text from two globals defined here, one
 * for descriptive text and one for limits. Values are read afresh on each call and nothing is
 * cached, so a later change to either global shows up in the next document. An empty string means
 * the document could not be allocated or printed.
 */
#include "app/relay_info.h"

#include "app/handles.h"
#include "relay/relay_limits.h"

RelayInfo g_relay_info;
RelayLimits g_limits;

std::string relay_information_document() {
    JsonPtr doc(cJSON_CreateObject());
    if (!doc) return {};
    // An empty value leaves its key out altogether, so a reader sees a missing field rather than
    // "".
    auto add = [&](const char *name, const std::string &value) {
        if (!value.empty()) cJSON_AddStringToObject(doc.get(), name, value.c_str());
    };
    add("name", g_relay_info.name);
    add("description", g_relay_info.description);
    add("pubkey", g_relay_info.pubkey);
    add("contact", g_relay_info.contact);
    add("icon", g_relay_info.icon);
    add("banner", g_relay_info.banner);
    add("terms_of_service", g_relay_info.terms_of_service);
    const int nips[] = {1, 9, 11, 40, 45};
    // The count must match the array's length: cJSON reads exactly that many ints.
    cJSON_AddItemToObject(doc.get(), "supported_nips", cJSON_CreateIntArray(nips, 5));
    cJSON_AddStringToObject(doc.get(), "software", "pellmire");
    cJSON_AddStringToObject(doc.get(), "version", PELLMIRE_VERSION);
    cJSON *limitation = cJSON_AddObjectToObject(doc.get(), "limitation");
    cJSON_AddNumberToObject(limitation, "max_message_length", static_cast<double>(g_limits.max_message_length));
    cJSON_AddNumberToObject(limitation, "max_subscriptions", static_cast<double>(g_limits.max_subscriptions));
    cJSON_AddNumberToObject(limitation, "max_filters", static_cast<double>(g_limits.max_filters));
    cJSON_AddNumberToObject(limitation, "max_limit", g_limits.max_limit);
    cJSON_AddNumberToObject(limitation, "default_limit", g_limits.default_limit);
    cJSON_AddNumberToObject(limitation, "max_event_tags", static_cast<double>(g_limits.max_event_tags));
    // Zero or less means no such limit, so the key is omitted instead of announcing 0.
    if (g_limits.max_past_seconds > 0)
        cJSON_AddNumberToObject(limitation, "created_at_lower_limit", static_cast<double>(g_limits.max_past_seconds));
    if (g_limits.max_future_seconds > 0)
        cJSON_AddNumberToObject(limitation, "created_at_upper_limit", static_cast<double>(g_limits.max_future_seconds));
    JsonTextPtr text(cJSON_PrintUnformatted(doc.get()));
    return text ? std::string(text.get()) : std::string();
}
