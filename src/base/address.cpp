/*
 * Turns address text into a fixed 16-byte form, matches it against prefix ranges and writes it
 * back in one spelling. All text is read through parse_ip, so an IPv4-mapped IPv6 address is
 * compared, keyed and printed as IPv4. Ranges are masked once, when parsed, and in_range relies on
 * that. client_address combines these steps to walk a proxy chain backwards from the peer.
 */
#include "base/address.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The address with every bit past the first prefix cleared.
IpAddress network(IpAddress address, int prefix) {
    // With prefix 20, bytes 0 and 1 stay, byte 2 keeps its top 4 bits (mask 0xf0) and the rest
    // become 0.
    for (int i = 0; i < 16; i++) {
        const int keep = prefix - i * 8;
        if (keep >= 8) continue;
        address.bytes[static_cast<size_t>(i)] &= keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
    }
    return address;
}

} // namespace

std::optional<IpAddress> parse_ip(std::string_view text) {
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    // A bracketed IPv6 address is how some proxies write it.
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    const std::string s(text);
    IpAddress out;
    if (inet_pton(AF_INET, s.c_str(), out.bytes.data()) == 1) {
        out.v4 = true;
        return out;
    }
    if (inet_pton(AF_INET6, s.c_str(), out.bytes.data()) != 1) return std::nullopt;
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(out.bytes.data(), kMapped, sizeof kMapped) == 0) {
        // The last 4 bytes move to the front and the other 12 are cleared, so the result equals
        // the same address parsed from dotted text: operator== compares all 16 bytes.
        std::memmove(out.bytes.data(), out.bytes.data() + 12, 4);
        std::memset(out.bytes.data() + 4, 0, 12);
        out.v4 = true;
    }
    return out;
}

std::optional<IpRange> parse_ip_range(std::string_view text) {
    const size_t slash = text.find('/');
    std::optional<IpAddress> base = parse_ip(text.substr(0, slash));
    if (!base) return std::nullopt;
    const int bits = base->v4 ? 32 : 128;
    int prefix = bits;
    if (slash != std::string_view::npos) {
        std::string_view digits = text.substr(slash + 1);
        // Three digits are enough for 128 and keep the sum at 999 or less, so it cannot overflow.
        if (digits.empty() || digits.size() > 3) return std::nullopt;
        prefix = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            prefix = prefix * 10 + (c - '0');
        }
        // "::ffff:10.0.0.0/104" names an IPv4 range written the IPv6 way.
        if (base->v4 && text.substr(0, slash).find(':') != std::string_view::npos) prefix -= 96;
        // For a mapped range 104 has become 8 by now, while a prefix below 96 has turned negative
        // and is refused.
        if (prefix < 0 || prefix > bits) return std::nullopt;
    }
    return IpRange{network(*base, prefix), prefix};
}

bool in_range(const IpAddress &address, const IpRange &range) {
    if (address.v4 != range.base.v4) return false;
    for (int i = 0; i * 8 < range.prefix; i++) {
        const int keep = range.prefix - i * 8;
        const uint8_t mask = keep >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - keep));
        if ((address.bytes[static_cast<size_t>(i)] & mask) != range.base.bytes[static_cast<size_t>(i)]) return false;
    }
    return true;
}

bool in_any_range(std::string_view address, const std::vector<IpRange> &ranges) {
    std::optional<IpAddress> parsed = parse_ip(address);
    if (!parsed) return false;
    for (const IpRange &range : ranges)
        if (in_range(*parsed, range)) return true;
    return false;
}

std::string format_ip(const IpAddress &address) {
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(address.v4 ? AF_INET : AF_INET6, address.bytes.data(), text, sizeof text);
    return text;
}

std::string address_key(std::string_view address, int ipv6_prefix_length) {
    std::optional<IpAddress> parsed = parse_ip(address);
    if (!parsed) return std::string(address);
    if (parsed->v4 || ipv6_prefix_length >= 128) return format_ip(*parsed);
    const int prefix = std::max(ipv6_prefix_length, 0);
    // With length 64, "2001:db8:1:2::5" and "2001:db8:1:2::9" both become "2001:db8:1:2::/64" and
    // share one key.
    return format_ip(network(*parsed, prefix)) + "/" + std::to_string(prefix);
}

std::string client_address(std::string_view peer, std::string_view forwarded_for, std::string_view real_ip,
                           const std::vector<IpRange> &trusted_proxies) {
    std::optional<IpAddress> from = parse_ip(peer);
    if (!from) return std::string(peer);
    auto trusted = [&](const IpAddress &a) {
        for (const IpRange &range : trusted_proxies)
            if (in_range(a, range)) return true;
        return false;
    };
    if (!trusted(*from)) return format_ip(*from);
    // Read from the right: every hop up to the first untrusted one was added by a proxy of ours.
    std::optional<IpAddress> last_trusted;
    while (!forwarded_for.empty()) {
        const size_t comma = forwarded_for.rfind(',');
        std::string_view item = trim(comma == std::string_view::npos ? forwarded_for : forwarded_for.substr(comma + 1));
        forwarded_for = comma == std::string_view::npos ? std::string_view() : forwarded_for.substr(0, comma);
        std::optional<IpAddress> hop = parse_ip(item);
        if (!hop) break; // what lies left of garbage cannot be placed
        if (!trusted(*hop)) return format_ip(*hop);
        last_trusted = hop;
    }
    // Reached when the list was empty, met garbage or held only trusted hops; a real_ip that
    // parses takes precedence over last_trusted.
    if (std::optional<IpAddress> real = parse_ip(trim(real_ip))) return format_ip(*real);
    // A chain of our own proxies only: the leftmost of them is as near the client as is known.
    return format_ip(last_trusted ? *last_trusted : *from);
}
