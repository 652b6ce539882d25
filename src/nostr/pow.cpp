/*
 * Measures the work in an event's id and holds both it and the target of the nonce tag against a
 * floor. pow_refusal tests the id first, then the commitment, and returns the text of the first
 * failure. The id is taken as given, so the count reflects work only once the id has been matched
 * to the event's hash.
 */
#include "nostr/pow.h"

#include <charconv>
#include <string>

int leading_zero_bits(std::string_view hex_id) {
    int bits = 0;
    for (char c : hex_id) {
        int digit = kLowerHexDigit[static_cast<unsigned char>(c)];
        if (digit < 0 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit == 0) {
            bits += 4;
            continue;
        }
        // A digit fills the low 4 of 32 bits, hence the 28: for 2, clz is 30 and 2 bits are added,
        // so 002f counts 4 + 4 + 2 = 10.
        if (digit > 0) bits += __builtin_clz(static_cast<unsigned>(digit)) - 28;
        break;
    }
    return bits;
}

PowCommitment pow_commitment(const EventRecord &event) {
    PowCommitment out;
    for (const auto &tag : event.tags) {
        if (tag.empty() || tag[0] != "nonce") continue;
        out.has_nonce = true;
        // Leaves target unset without marking it malformed, so pow_refusal asks for a commitment.
        // Later nonce tags are not looked at.
        if (tag.size() < 3) return out;
        const std::string &text = tag[2];
        int64_t value = -1;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // from_chars stops at the first character it cannot use, so the end test is what refuses
        // 20x; -1 parses and fails the range test.
        if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0 || value > 256)
            out.target_malformed = true;
        else
            out.target = value;
        return out;
    }
    return out;
}

std::string pow_refusal(const EventRecord &event, int min_bits) {
    if (min_bits <= 0) return {};
    const std::string floor = std::to_string(min_bits);
    const int bits = leading_zero_bits(event.id);
    if (bits < min_bits)
        return "pow: difficulty " + std::to_string(bits) + " is less than " + floor;
    // A lucky id proves nothing about the work done: the miner must have aimed at the floor.
    const PowCommitment commitment = pow_commitment(event);
    if (commitment.target_malformed) return "pow: the nonce tag's target is not a number of bits";
    if (!commitment.target)
        return "pow: a nonce tag must commit to a target of at least " + floor + " bits";
    if (*commitment.target < min_bits)
        return "pow: committed target " + std::to_string(*commitment.target) + " is less than " + floor;
    return {};
}
