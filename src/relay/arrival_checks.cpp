#include "relay/arrival_checks.h"

#include "base/log.h"
#include "relay/admission.h"
#include "relay/auth.h"
#include "relay/connection.h"
#include "relay/inbox.h"
#include "relay/membership.h"
#include "relay/quota.h"
#include "relay/rate_limit.h"
#include "relay/trust.h"

namespace {

const char *kStoreFailed = "error: failed to store event";

ArrivalAnswer refused(std::string reason) {
    ArrivalAnswer answer{false, std::move(reason), {}};
    answer.cause = answer.reason;
    return answer;
}

// Only once the signature holds: a forged event must not spend its claimed author's tokens.
// Counted and logged by the rate limit itself.
std::optional<ArrivalAnswer> rate(const ArrivalContext &c) {
    std::string refusal = event_rate_refusal(c.conn.address, c.conn.address_key, c.event.pubkey);
    if (refusal.empty()) return std::nullopt;
    return ArrivalAnswer{false, std::move(refusal), "rate-limited"};
}

// Tags, created_at, the write policy and the moderation lists, expiry: the rules an import
// applies too (admission.h).
std::optional<ArrivalAnswer> admission(const ArrivalContext &c) {
    std::string refusal = refusal_at_arrival(c.event);
    if (refusal.empty()) return std::nullopt;
    log_warning(("Event refused: " + refusal).c_str());
    return refused(std::move(refusal));
}

// Never passed on to anyone: it proves who holds a key to this relay alone.
std::optional<ArrivalAnswer> authentication_kind(const ArrivalContext &c) {
    if (c.event.kind != kAuthKind) return std::nullopt;
    return refused("invalid: an authentication event is sent with AUTH");
}

// Stored, it would make this relay delete what the author asked another one to.
std::optional<ArrivalAnswer> vanish_names_relay(const ArrivalContext &c) {
    if (c.event.kind != 62 || names_this_relay(c.conn, c.event)) return std::nullopt;
    return refused("invalid: a request to vanish must name this relay in a relay tag");
}

// Join and leave requests come from those who are not members yet, or no longer want to be:
// answered by the membership rules, never stored.
std::optional<ArrivalAnswer> membership_requests(const ArrivalContext &c) {
    if (!is_membership_request(c.event.kind)) return std::nullopt;
    const RequestAnswer answer =
        c.store ? membership_request(*c.store, c.event, c.event.received_at) : RequestAnswer{false, kStoreFailed};
    if (!answer.accepted) log_warning(("Membership request refused: " + answer.reason).c_str());
    return ArrivalAnswer{answer.accepted, answer.reason, answer.accepted ? "" : answer.reason};
}

// Outside the web of trust (or short of the proof of work it asks of strangers).
std::optional<ArrivalAnswer> trust(const ArrivalContext &c) {
    std::string refusal = trust_refusal(c.conn, c.event);
    if (refusal.empty()) return std::nullopt;
    log_warning(("Event refused: " + refusal).c_str());
    const std::string cause = refusal.starts_with("pow:") ? "pow" : "untrusted";
    return ArrivalAnswer{false, std::move(refusal), cause};
}

// An author over the bytes it may keep stored.
std::optional<ArrivalAnswer> quota(const ArrivalContext &c) {
    std::string refusal = quota_refusal(c.conn, c.event);
    if (refusal.empty()) return std::nullopt;
    log_warning(("Event refused: " + refusal).c_str());
    return ArrivalAnswer{false, std::move(refusal), "quota"};
}

// The inbox's rules for gift wraps; a refusal for want of AUTH comes after the challenge.
std::optional<ArrivalAnswer> inbox(const ArrivalContext &c) {
    std::string refusal = inbox_refusal(c.conn, c.event);
    if (refusal.empty()) return std::nullopt;
    log_warning(("Event refused: " + refusal).c_str());
    if (refusal.starts_with("auth-required:")) send_challenge(c.conn);
    return ArrivalAnswer{false, std::move(refusal), "inbox"};
}

// Who may publish. A request to vanish is followed regardless; a refusal for want of AUTH comes
// after the challenge, so that the client can answer it at once.
std::optional<ArrivalAnswer> publication(const ArrivalContext &c, std::string (*rule)(const ArrivalContext &)) {
    if (c.event.kind == 62) return std::nullopt;
    std::string refusal = rule(c);
    if (refusal.empty()) return std::nullopt;
    log_warning(("Event refused: " + refusal).c_str());
    if (refusal.starts_with("auth-required:")) send_challenge(c.conn);
    return refused(std::move(refusal));
}

std::optional<ArrivalAnswer> publisher(const ArrivalContext &c) {
    return publication(c, [](const ArrivalContext &at) { return publisher_refusal(at.conn); });
}

std::optional<ArrivalAnswer> members_only(const ArrivalContext &c) {
    return publication(c, [](const ArrivalContext &at) { return membership_publication_refusal(at.conn); });
}

std::optional<ArrivalAnswer> protected_event(const ArrivalContext &c) {
    return publication(c, [](const ArrivalContext &at) { return protected_event_refusal(at.conn, at.event); });
}

constexpr ArrivalCheck kArrivalChecks[] = {
    rate,
    admission,
    authentication_kind,
    vanish_names_relay,
    membership_requests,
    trust,
    quota,
    inbox,
    publisher,
    members_only,
    protected_event,
};

} // namespace

std::optional<ArrivalAnswer> arrival_answer(const ArrivalContext &context) {
    for (ArrivalCheck check : kArrivalChecks)
        if (std::optional<ArrivalAnswer> answer = check(context)) return answer;
    return std::nullopt;
}
