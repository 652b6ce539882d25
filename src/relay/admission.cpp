#include "relay/admission.h"

#include "relay/budget.h"
#include "relay/moderation_lists.h"
#include "relay/settings.h"

std::string refusal_at_arrival(const EventRecord &event) {
    const int64_t now = event.received_at;
    if (event.tags.size() > g_budget.max_event_tags) return "invalid: too many tags";
    if ((g_budget.max_future_seconds > 0 && event.created_at > now + g_budget.max_future_seconds) ||
        (g_budget.max_past_seconds > 0 && event.created_at < now - g_budget.max_past_seconds))
        return "invalid: created_at out of range";
    // A request to vanish is followed whoever sends it, also an author the policy shuts out.
    if (event.kind != 62)
        if (std::string refusal = publish_refusal(event.pubkey, event.kind, event.id); !refusal.empty()) return refusal;
    if (event.expiration && *event.expiration <= now) return "invalid: event has expired";
    return {};
}
