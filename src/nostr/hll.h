// NIP-45 HyperLogLog registers of a COUNT: 256 one-byte registers over the counted events'
// authors, which clients merge across relays by taking the larger value of each register.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nostr/filter.h"

using HllRegisters = std::array<uint8_t, 256>;

/** The byte offset (8..23) into each pubkey for a COUNT of filters, or nullopt when they allow
 *  no registers: only one filter that can match, with exactly one tag condition of one value,
 *  is given them (the order of several conditions or values would be ambiguous, and the
 *  filters clients count so name one). Any thread. */
std::optional<int> hll_offset(std::span<const Filter> filters);

/** The offset for a tag value: from the value itself when it is 64 hex characters (an id or a
 *  pubkey), from its pubkey when it is an address ("<kind>:<pubkey>:<d>"), else from its
 *  SHA-256; the hex digit at position 32, plus 8. Any thread. */
int hll_offset_of_value(std::string_view value);

/** Adds one author to registers: the pubkey's byte at offset picks the register, which keeps
 *  the larger of its value and 1 + the leading zero bits of the seven bytes after it (64 + 1
 *  when all are zero). A pubkey that is not 64 hex characters is ignored. Any thread. */
void hll_add(HllRegisters &registers, int offset, std::string_view pubkey_hex);

/** The registers as 512 lower-case hex characters. Any thread. */
std::string hll_hex(const HllRegisters &registers);
