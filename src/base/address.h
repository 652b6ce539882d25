// Client addresses and the ranges operators write for them ("10.0.0.0/8", "2001:db8::/32", or a
// single address), and which address a connection really comes from behind a reverse proxy.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct IpAddress {
    bool v4 = false;
    std::array<uint8_t, 16> bytes{}; // an IPv4 address in the first 4
    bool operator==(const IpAddress &) const = default;
};

struct IpRange {
    IpAddress base; // with the bits past the prefix cleared
    int prefix = 0; // bits that must match
    bool operator==(const IpRange &) const = default;
};

/** A numeric IPv4 or IPv6 address. An IPv4-mapped IPv6 address ("::ffff:127.0.0.1", which a
 *  dual-stack socket reports for an IPv4 peer) reads as the IPv4 address, so that IPv4 ranges
 *  match it. */
std::optional<IpAddress> parse_ip(std::string_view text);

/** "address/prefix" or a plain address (its full length). A prefix past the family's length, or
 *  text after the address, is no range. */
std::optional<IpRange> parse_ip_range(std::string_view text);

bool in_range(const IpAddress &address, const IpRange &range);

/** Whether address (text; a peer that does not parse matches nothing) is in any of ranges. */
bool in_any_range(std::string_view address, const std::vector<IpRange> &ranges);

/** The address as it is written in logs: dotted IPv4, compressed IPv6. */
std::string format_ip(const IpAddress &address);

/** The key every per-address limit and count files address under: an IPv4 address (an
 *  IPv4-mapped IPv6 one too) as format_ip writes it; an IPv6 address as the network of its first
 *  ipv6_prefix_length bits (1 to 128), "2001:db8:1:2::/64", since one customer or machine is
 *  given a whole /64 and may use any address of it; at 128 the address itself. Text that is no
 *  address (empty: a connection a test made) is its own key. Any thread. */
std::string address_key(std::string_view address, int ipv6_prefix_length);

/** The client's address: the socket's peer, unless the peer is one of trusted proxies; then the
 *  rightmost address of X-Forwarded-For that is not itself a trusted proxy (each proxy appends
 *  the one it saw, so what lies left of that was written by the client and proves nothing), or
 *  else X-Real-IP. Header values that do not parse are passed over. */
std::string client_address(std::string_view peer, std::string_view forwarded_for, std::string_view real_ip,
                           const std::vector<IpRange> &trusted_proxies);
