// Range-based set reconciliation (NIP-77, protocol version 1) over sorted (timestamp, id) items:
// the binary messages (varints, bounds, ranges, fingerprints) and both sides of the exchange.
// Nothing here knows the relay or the store: the relay answers clients with it, pellmire-admin
// sync reconciles as a client with it, and both hand it a sorted list of items.
//
// Both sides are stateless between messages: every message is answered from the item list and the
// message alone, so a session is its items and nothing else. Any thread; no globals.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

inline constexpr unsigned char kNegProtocolVersion = 0x61;
inline constexpr uint64_t kNegInfinity = UINT64_MAX; // the timestamp no item may carry
// Frames are never smaller than this (the protocol's own floor), and a reply stops 200 bytes
// short of its limit so that the closing range still fits.
inline constexpr size_t kNegMinFrameBytes = 4096;

using NegId = std::array<unsigned char, 32>;

struct NegItem {
    uint64_t timestamp = 0;
    NegId id{};
    auto operator<=>(const NegItem &) const = default; // timestamp, then id bytewise
};

// An exclusive upper bound: items below it are those with a lower timestamp, or the same one and
// an id below `prefix` padded with zero bytes to 32.
struct NegBound {
    uint64_t timestamp = 0;
    size_t prefix_length = 0; // 0..32
    NegId prefix{};
    bool operator==(const NegBound &) const = default;
};

// The 256-bit sum of ids (each read as a little-endian number), mod 2^256.
struct NegSum {
    uint64_t limbs[4] = {0, 0, 0, 0};
    void add(const NegId &id);
};

/** Appends v as a varint: base-128 digits, most significant first, the high bit set on all but
 *  the last; as few digits as possible. */
void neg_put_varint(std::string &out, uint64_t v);
/** Reads one varint from the front of in, consuming it. Returns false (in unspecified) when the
 *  input ends inside it or it does not fit 64 bits. */
[[nodiscard]] bool neg_get_varint(std::string_view &in, uint64_t &v);

/** The fingerprint of count items whose ids add up to sum: SHA-256 of the sum's 32 little-endian
 *  bytes followed by varint(count), first 16 bytes. */
std::array<unsigned char, 16> neg_fingerprint(const NegSum &sum, uint64_t count);
/** The fingerprint of items (any order). */
std::array<unsigned char, 16> neg_fingerprint(std::span<const NegItem> items);

// Bound encoding inside one message: each timestamp is written relative to the one before it in
// the same message, and infinity as 0; a reader and a writer each keep the previous timestamp.
struct NegBoundWriter {
    uint64_t last = 0;
    void put(std::string &out, const NegBound &bound);
};
struct NegBoundReader {
    uint64_t last = 0;
    /** Reads one bound from in. Returns false on malformed input (a prefix over 32 bytes, input
     *  cut short). */
    [[nodiscard]] bool get(std::string_view &in, NegBound &bound);
};

/** The shortest bound that separates prev from next (prev < next): next's timestamp alone when they
 *  differ, else next's id up to and including the first byte where they differ. */
NegBound neg_minimal_bound(const NegItem &prev, const NegItem &next);

/** Sorts items into protocol order and drops duplicates. Items at the infinity timestamp are
 *  dropped too: the protocol cannot name them. */
void neg_sort_items(std::vector<NegItem> &items);

/** The server's reply to one message from a client, for items (sorted, unique). frame_limit:
 *  the most bytes the reply may take (0: none; else at least kNegMinFrameBytes); a reply that
 *  would pass it covers the rest with one fingerprint range, for the client to ask again.
 *  Returns true with the reply in out; a message of another protocol version is answered with the
 *  single version byte this side speaks. Returns false, with a short reason in error and out
 *  unspecified, when the message is malformed. */
[[nodiscard]] bool neg_server_reply(std::span<const NegItem> items, std::string_view message, size_t frame_limit,
                                    std::string &out, std::string &error);

/** The client's first message for items (sorted, unique), within frame_limit as above. */
std::string neg_client_initiate(std::span<const NegItem> items, size_t frame_limit);

/** The client's step: reads the server's reply, appends to have the ids the client holds and the
 *  server lacks, and to need the ids the server holds and the client lacks, and writes the next
 *  message into out; out is empty once reconciliation is complete. Returns false, with a reason in
 *  error, when the reply is malformed or of a protocol version this side does not speak (have and
 *  need may then hold part of the round's findings). */
[[nodiscard]] bool neg_client_step(std::span<const NegItem> items, std::string_view reply, size_t frame_limit,
                                   std::string &out, std::vector<NegId> &have, std::vector<NegId> &need,
                                   std::string &error);

/** Lowercase hex of bytes. */
std::string neg_to_hex(std::string_view bytes);
/** Decodes hex (either case, even length) into out. Returns false (out unspecified) otherwise. */
[[nodiscard]] bool neg_from_hex(std::string_view hex, std::string &out);
