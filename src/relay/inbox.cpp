/*
 * Judges one arriving event and answers with the first rule it breaks, letting kinds other than
 * gift wraps through at once. The checks on the connection and the recipients come first and
 * change nothing here; the rate table is touched last, so a wrap refused earlier spends no token.
 * That table is the state kept between calls, shared by the threads under its mutex.
 */
#include "relay/inbox.h"

#include <chrono>
#include <mutex>

#include "base/log.h"
#include "relay/connection.h"
#include "relay/membership.h"
#include "relay/rate_limit.h"
#include "relay/settings.h"
#include "relay/trust.h"

namespace {

// Every service thread's gift wraps count against one recipient's rate.
std::mutex g_recipient_rates_mutex;
RateTable g_recipient_rates; // under g_recipient_rates_mutex

// Steady, so that setting the system's clock neither refills nor stalls the rates.
double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

std::string inbox_refusal(const Connection &conn, const EventRecord &event) {
    if (event.kind != kGiftWrapKind) return {};
    const InboxSettings &inbox = g_inbox;
    if (inbox.auth_to_write && conn.authenticated.empty())
        return "auth-required: gift wraps are taken only from authenticated connections";
    // A wrap naming several keys tells each of them who else got it, which wrapping is there to hide.
    if (inbox.single_recipient && event.p_targets.size() != 1)
        return "invalid: a gift wrap must p-tag exactly one recipient";
    for (const std::string &recipient : event.p_targets) {
        if (inbox.recipients == InboxRecipients::Members && !is_member(recipient) && !is_admin(recipient))
            return "restricted: this relay keeps gift wraps only for its members";
        if (inbox.recipients == InboxRecipients::Trusted && !is_trusted(recipient))
            return "restricted: this relay keeps gift wraps only for keys in its web of trust";
    }
    if (inbox.recipient_events_per_minute > 0) {
        // The setting is per minute and the table counts in seconds: 30 gives a rate of 0.5 tokens
        // a second and a burst of 30.
        const double rate = inbox.recipient_events_per_minute / 60.0, burst = inbox.recipient_events_per_minute;
        const double now = seconds_now();
        std::lock_guard lock(g_recipient_rates_mutex);
        for (const std::string &recipient : event.p_targets) {
            // One recipient over its rate refuses the wrap for all of them, and the answer is the
            // same whether or not a warning is logged.
            if (g_recipient_rates.take(recipient, rate, burst, now)) continue;
            if (g_recipient_rates.should_warn(recipient, now))
                log_warning(("Rate limited: gift wraps for " + recipient.substr(0, 16)).c_str());
            return "rate-limited: too many gift wraps for this recipient; try again later";
        }
    }
    return {};
}
