// The inbox for private messages: the rules a gift wrap (kind 1059) passes at arrival. Its
// author is a throwaway key, so the rules go by the connection that hands it over and by the
// recipient its `p` tag names: AUTH first ([inbox] auth_to_write), one recipient, recipients the
// relay keeps mail for, and a rate per recipient that no number of fresh keys gets around.
#pragma once
#include <string>

#include "nostr/event.h"

struct Connection;

inline constexpr int64_t kGiftWrapKind = 1059;

/** The refusal of event from conn under [inbox] ("auth-required: ...", "invalid: ...",
 *  "restricted: ..." or "rate-limited: ..."), "" when it may be stored; any kind but a gift
 *  wrap passes. Takes a token of the recipient's rate only when nothing else refused it. Any
 *  service thread: the recipients' rates are shared under a lock. */
std::string inbox_refusal(const Connection &conn, const EventRecord &event);
