/*
 * Explains in words why a text is not accepted as a pubkey, or returns an empty string when
 * nostr_pubkey_from_text accepts it. The known prefixes are tried before plain hex, and each later
 * message relies on the earlier tests having failed.
 */
#include "nostr/pubkey_text.h"

#include <algorithm>
#include <cctype>

#include "nip19.h"

namespace {
constexpr std::string_view kBech32Letters = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}
} // namespace

std::string pubkey_text_problem(std::string_view text) {
    std::string hex;
    if (nostr_pubkey_from_text(text, hex) == 0) return "";
    const std::string folded = lower(text);
    // Prefixes are compared in folded case, so a secret key typed in uppercase still gets this
    // warning. The message does not echo the text.
    if (folded.starts_with("nsec1"))
        return "this is a secret key (nsec): use the public key (npub), and keep the nsec out of "
               "any file or list others may read";
    // Each entry ends in the separator 1, which the message cuts off: note1 is reported as note.
    for (std::string_view other : {"note1", "nprofile1", "nevent1", "naddr1", "nrelay1"})
        if (folded.starts_with(other))
            return "this is a NIP-19 " + std::string(other.substr(0, other.size() - 1)) + ", not a pubkey: use the npub or hex pubkey";
    if (folded.starts_with("npub1")) {
        const size_t wanted = 63;
        if (text.size() != wanted)
            return "an npub is " + std::to_string(wanted) + " characters, this one is " + std::to_string(text.size()) +
                   " (a character is missing or extra)";
        // Starts past the five characters of npub1. Positions are reported from 1, so a bad letter
        // at i = 5 is character 6, quoted from text in its original case.
        for (size_t i = 5; i < folded.size(); i++)
            if (kBech32Letters.find(folded[i]) == std::string_view::npos)
                return "character " + std::to_string(i + 1) + " ('" + std::string(1, text[i]) +
                       "') is not used in an npub (bech32 has no 1, b, i or o after the prefix)";
        return "the npub's checksum does not match: a character is mistyped (copy it again from its source)";
    }
    const bool all_hex = !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
    if (all_hex && text.size() == 64) return "a hex pubkey is written in lowercase";
    if (all_hex) return "a hex pubkey is 64 characters, this one is " + std::to_string(text.size());
    return "expected 64 lowercase hex characters or an npub";
}
