// Proof of work carried by an event: the leading zero bits of its id, and the target its `nonce`
// tag commits to, which lets a relay refuse a spammer who mined for less and got lucky.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "nostr/event.h"

/** The leading zero bits of a hex id (0 to 256); a character that is not a hex digit ends the
 *  count as a nonzero digit would. Any thread. */
int leading_zero_bits(std::string_view hex_id);

struct PowCommitment {
    bool has_nonce = false;        // a `nonce` tag is present
    std::optional<int64_t> target; // its third value, when that is a whole number 0..256
    bool target_malformed = false; // a third value that is not such a number
};

/** What the first `nonce` tag of event commits to. Any thread. */
PowCommitment pow_commitment(const EventRecord &event);

/** The refusal ("pow: ...") of event under a floor of min_bits, or "" when its id has that many
 *  leading zero bits and its nonce tag commits to a target of at least that many; a floor of 0
 *  refuses nothing. Any thread. */
std::string pow_refusal(const EventRecord &event, int min_bits);
