/*
 * Finds which ids two sets of timestamped items do not share, by exchanging messages that cut the
 * sorted items into consecutive ranges. A client opens with ranges over its whole set, the server
 * answers each message, and the client feeds the reply back in until no message is left to send.
 * Ranges with equal fingerprints drop out, while differing ones are split until they are small
 * enough to list their ids. Both sides run the same pass, which reads bounds and varints from one
 * message while writing the next. Items have to be sorted and free of duplicates first, because
 * ranges are located by binary search and fingerprints include the item count.
 */
#include "sync/negentropy.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "utils.h"

namespace {

enum Mode : uint64_t { kSkip = 0, kFingerprint = 1, kIdList = 2 };
constexpr size_t kBuckets = 16;
constexpr size_t kFingerprintBytes = 16;

// A limit of 0 means unlimited. Otherwise the last 200 bytes stay in reserve, so with a limit of
// 4096 a size of 3896 passes and 3897 is over. A nonzero limit must be at least 200, since the
// subtraction is unsigned.
bool over_frame(size_t frame_limit, size_t bytes) { return frame_limit != 0 && bytes > frame_limit - 200; }

// Turns a bound into an item that can be compared with the others. Just the prefix bytes are
// copied; the rest of the id stays as NegItem initialises it.
NegItem bound_item(const NegBound &bound) {
    NegItem item;
    item.timestamp = bound.timestamp;
    std::memcpy(item.id.data(), bound.prefix.data(), bound.prefix_length);
    return item;
}

// The first index in [begin, items.size()) whose item is not below bound.
size_t lower_index(std::span<const NegItem> items, size_t begin, const NegBound &bound) {
    const NegItem key = bound_item(bound);
    return static_cast<size_t>(std::lower_bound(items.begin() + static_cast<std::ptrdiff_t>(begin), items.end(), key) -
                               items.begin());
}

std::array<unsigned char, 16> range_fingerprint(std::span<const NegItem> items, size_t lower, size_t upper) {
    return neg_fingerprint(items.subspan(lower, upper - lower));
}

// Writes the count before the ids, so the reader can check it against the bytes that remain.
void put_ids(std::string &out, std::span<const NegItem> items) {
    neg_put_varint(out, items.size());
    for (const NegItem &item : items) out.append(reinterpret_cast<const char *>(item.id.data()), item.id.size());
}

// Covers [lower, upper) up to upper_bound: an id list when it is small, else 16 fingerprinted
// buckets for the other side to compare.
void split_range(std::span<const NegItem> items, size_t lower, size_t upper, const NegBound &upper_bound,
                 NegBoundWriter &writer, std::string &out) {
    const size_t count = upper - lower;
    // Below 32 items the ids are listed, and an empty range becomes a list of 0 ids. From 32 up,
    // each of the 16 buckets holds at least 2 items, so no bucket is empty.
    if (count < kBuckets * 2) {
        writer.put(out, upper_bound);
        neg_put_varint(out, kIdList);
        put_ids(out, items.subspan(lower, count));
        return;
    }
    // The remainder is spread over the first buckets: 35 items give 2 per bucket with 3 left over,
    // so three buckets of 3 and thirteen of 2.
    const size_t per_bucket = count / kBuckets, with_extra = count % kBuckets;
    size_t current = lower;
    for (size_t i = 0; i < kBuckets; i++) {
        const size_t size = per_bucket + (i < with_extra ? 1 : 0);
        const auto fingerprint = range_fingerprint(items, current, current + size);
        current += size;
        // The last bucket ends at the caller's bound, not at one derived from items, so the
        // buckets together cover exactly the range that was asked about. It also keeps
        // items[current] from being read at upper.
        writer.put(out, current == upper ? upper_bound : neg_minimal_bound(items[current - 1], items[current]));
        neg_put_varint(out, kFingerprint);
        out.append(reinterpret_cast<const char *>(fingerprint.data()), fingerprint.size());
    }
}

// On short input nothing is consumed. The result is a view into the message, not a copy.
bool take_bytes(std::string_view &in, size_t n, std::string_view &bytes) {
    if (in.size() < n) return false;
    bytes = in.substr(0, n);
    in.remove_prefix(n);
    return true;
}

// One pass over a message, for either side. The two differ only where the message lists ids: the
// client records what each side lacks and skips the range, the server answers with its own list.
bool reconcile(std::span<const NegItem> items, std::string_view message, size_t frame_limit, bool client,
               std::string &full, std::vector<NegId> *have, std::vector<NegId> *need, std::string &error) {
    full.assign(1, static_cast<char>(kNegProtocolVersion));
    if (message.empty()) {
        error = "empty message";
        return false;
    }
    const auto version = static_cast<unsigned char>(message[0]);
    message.remove_prefix(1);
    if (version < 0x60 || version > 0x6f) {
        error = "not a negentropy message";
        return false;
    }
    if (version != kNegProtocolVersion) {
        if (!client) return true; // the version byte alone: the client may retry in it
        error = "the other side speaks protocol version ";
        error += std::to_string(version - 0x60);
        return false;
    }
    NegBoundReader reader;
    // Bounds are written as differences from the one before, so a single writer has to serve the
    // whole reply, in order.
    NegBoundWriter writer;
    NegBound prev_bound;
    size_t prev_index = 0;
    size_t covered = 0; // index where the ranges written so far end
    bool skip = false;
    bool cut = false; // an id list stopped short of its range: the rest goes in the closing range
    while (!message.empty()) {
        std::string out;
        // Adjacent skipped ranges merge into one, written just before the next range that has
        // content. A skip still pending when the message ends is never written, so a reply in
        // which everything matched is the version byte alone.
        auto flush_skip = [&] {
            if (!skip) return;
            skip = false;
            writer.put(out, prev_bound);
            neg_put_varint(out, kSkip);
        };
        NegBound bound;
        uint64_t mode = 0;
        if (!reader.get(message, bound) || !neg_get_varint(message, mode)) {
            error = "malformed range";
            return false;
        }
        const size_t lower = prev_index;
        // The search starts at prev_index, so a bound that sorts below the previous one gives an
        // empty range and upper never falls below lower.
        size_t upper = lower_index(items, prev_index, bound);
        if (mode == kSkip) {
            skip = true;
        } else if (mode == kFingerprint) {
            std::string_view theirs;
            if (!take_bytes(message, kFingerprintBytes, theirs)) {
                error = "malformed fingerprint";
                return false;
            }
            const auto ours = range_fingerprint(items, lower, upper);
            if (std::memcmp(theirs.data(), ours.data(), kFingerprintBytes) != 0) {
                flush_skip();
                split_range(items, lower, upper, bound, writer, out);
            } else {
                skip = true;
            }
        } else if (mode == kIdList) {
            uint64_t count = 0;
            // Dividing the remaining size, instead of multiplying count, avoids overflow and
            // bounds the allocation below by the bytes really received.
            if (!neg_get_varint(message, count) || count > message.size() / 32) {
                error = "malformed id list";
                return false;
            }
            if (client) {
                std::vector<NegId> theirs(count);
                for (NegId &id : theirs) {
                    std::memcpy(id.data(), message.data(), 32);
                    message.remove_prefix(32);
                }
                // Sorting allows a binary search for each of our ids. Those not found go to have.
                std::sort(theirs.begin(), theirs.end());
                std::vector<bool> found(theirs.size(), false);
                for (size_t i = lower; i < upper; i++) {
                    auto at = std::lower_bound(theirs.begin(), theirs.end(), items[i].id);
                    if (at != theirs.end() && *at == items[i].id)
                        found[static_cast<size_t>(at - theirs.begin())] = true;
                    else
                        have->push_back(items[i].id);
                }
                // The search marks the first of equal ids, so later copies are passed over by
                // comparing neighbours. With theirs A, A, B and ours A, found is set for the first
                // A, the second is skipped as a repeat, and need receives B once.
                for (size_t i = 0; i < theirs.size(); i++)
                    if (!found[i] && (i == 0 || theirs[i] != theirs[i - 1])) need->push_back(theirs[i]);
                skip = true;
            } else {
                message.remove_prefix(count * 32);
                flush_skip();
                // As many of the range's ids as the frame holds; the rest is left to the closing
                // fingerprint below.
                NegBound end_bound = bound;
                // The size is tested before each id is added, so the last one may cross the mark
                // and use part of the reserve. With a limit of 4096 and 1 byte written so far, the
                // loop stops at 122 ids.
                size_t end = lower;
                while (end < upper && !over_frame(frame_limit, full.size() + out.size() + (end - lower) * 32 + 16)) end++;
                if (end < upper) {
                    // Bounds are exclusive, so the full id of the first item left out ends the
                    // list exactly before it.
                    end_bound.timestamp = items[end].timestamp;
                    end_bound.prefix_length = 32;
                    end_bound.prefix = items[end].id;
                    upper = end;
                    cut = true;
                }
                writer.put(out, end_bound);
                neg_put_varint(out, kIdList);
                put_ids(out, items.subspan(lower, end - lower));
                full += out;
                out.clear();
                // The list is already in full and out is empty, so the check below does not
                // discard it and the closing fingerprint starts right after it.
                covered = upper;
            }
        } else {
            error = "unknown range mode";
            return false;
        }
        if (cut || over_frame(frame_limit, full.size() + out.size())) {
            // What this range would add does not fit: one fingerprint from the end of what was
            // written up to infinity stands for everything after it.
            const auto rest = range_fingerprint(items, covered, items.size());
            // Whatever is in out is dropped here, although the writer has advanced past it. That
            // does no harm, because infinity is encoded as 0 and not as a difference. Skips
            // pending or dropped with out lie after covered, so the fingerprint includes them.
            writer.put(full, NegBound{kNegInfinity, 0, {}});
            neg_put_varint(full, kFingerprint);
            full.append(reinterpret_cast<const char *>(rest.data()), rest.size());
            return true;
        }
        // A skipped range leaves out empty and covered unchanged, so covered can lag behind
        // prev_index.
        if (!out.empty()) {
            full += out;
            covered = upper;
        }
        prev_index = upper;
        prev_bound = bound;
    }
    return true;
}

} // namespace

// Adds the id as a 256-bit little-endian number, dropping the carry out of the top limb. Addition
// makes the sum independent of the order of the ids.
void NegSum::add(const NegId &id) {
    uint64_t carry = 0;
    for (size_t limb = 0; limb < 4; limb++) {
        uint64_t word = 0;
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(&word, id.data() + limb * 8, 8);
        } else {
            for (size_t b = 0; b < 8; b++) word |= static_cast<uint64_t>(id[limb * 8 + b]) << (8 * b);
        }
        const uint64_t partial = limbs[limb] + word;
        const uint64_t total = partial + carry;
        // At most one of the two additions can wrap: if the first did, partial is at most 2^64 - 2
        // and adding a carry of 1 still fits. So carry stays 0 or 1.
        carry = (partial < word) + (total < partial);
        limbs[limb] = total;
    }
}

// Writes base-128 digits, highest first, with the top bit set on all but the last. 300 is 2 * 128
// + 44 and becomes 0x82 0x2c; 0 becomes one zero byte. Ten digits are enough for 64 bits.
void neg_put_varint(std::string &out, uint64_t v) {
    char digits[10];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>(v & 0x7f);
        v >>= 7;
    } while (v != 0);
    while (n > 1) out.push_back(static_cast<char>(digits[--n] | 0x80));
    out.push_back(digits[0]);
}

// Input is consumed only on success; v is overwritten either way. Empty input, or input that ends
// before a byte with a clear top bit, fails.
bool neg_get_varint(std::string_view &in, uint64_t &v) {
    v = 0;
    for (size_t i = 0; i < in.size(); i++) {
        const auto byte = static_cast<unsigned char>(in[i]);
        if (v >> 57) return false; // another digit would overflow
        v = (v << 7) | (byte & 0x7f);
        if (!(byte & 0x80)) {
            in.remove_prefix(i + 1);
            return true;
        }
    }
    return false;
}

std::array<unsigned char, 16> neg_fingerprint(const NegSum &sum, uint64_t count) {
    std::string input(32, '\0');
    // Bytes are taken out by shifting, so both sides hash the same input whatever their byte
    // order.
    for (size_t limb = 0; limb < 4; limb++)
        for (size_t b = 0; b < 8; b++) input[limb * 8 + b] = static_cast<char>(sum.limbs[limb] >> (8 * b));
    neg_put_varint(input, count);
    unsigned char digest[32];
    nostr_sha256(reinterpret_cast<const unsigned char *>(input.data()), input.size(), digest);
    std::array<unsigned char, 16> out;
    std::memcpy(out.data(), digest, out.size());
    return out;
}

std::array<unsigned char, 16> neg_fingerprint(std::span<const NegItem> items) {
    NegSum sum;
    for (const NegItem &item : items) sum.add(item.id);
    return neg_fingerprint(sum, items.size());
}

// Timestamps must not decrease from one call to the next. The difference is raised by 1 because 0
// stands for infinity: after 1000, a bound at 1005 is written as 6.
void NegBoundWriter::put(std::string &out, const NegBound &bound) {
    if (bound.timestamp == kNegInfinity) {
        last = kNegInfinity;
        neg_put_varint(out, 0);
    } else {
        neg_put_varint(out, bound.timestamp - last + 1);
        last = bound.timestamp;
    }
    neg_put_varint(out, bound.prefix_length);
    out.append(reinterpret_cast<const char *>(bound.prefix.data()), bound.prefix_length);
}

bool NegBoundReader::get(std::string_view &in, NegBound &bound) {
    uint64_t encoded = 0, length = 0;
    if (!neg_get_varint(in, encoded)) return false;
    // Once infinity has been read, later bounds are infinite too, whatever their encoded value.
    if (encoded == 0 || last == kNegInfinity) {
        bound.timestamp = last = kNegInfinity;
    } else {
        const uint64_t offset = encoded - 1;
        // Refuses a difference that would carry the timestamp past infinity, where the sum could
        // wrap.
        if (offset > kNegInfinity - last) return false;
        bound.timestamp = last = last + offset;
    }
    if (!neg_get_varint(in, length) || length > 32 || in.size() < length) return false;
    bound.prefix_length = static_cast<size_t>(length);
    bound.prefix.fill(0);
    std::memcpy(bound.prefix.data(), in.data(), bound.prefix_length);
    in.remove_prefix(bound.prefix_length);
    return true;
}

// Returns a short bound that is above prev and not above next; prev must sort before next.
// Differing timestamps need no prefix. With equal ones, ids starting 0a 1b and 0a 2c share one
// byte, so the prefix is the two bytes 0a 2c.
NegBound neg_minimal_bound(const NegItem &prev, const NegItem &next) {
    NegBound bound;
    bound.timestamp = next.timestamp;
    if (next.timestamp != prev.timestamp) return bound;
    size_t shared = 0;
    while (shared < 32 && next.id[shared] == prev.id[shared]) shared++;
    bound.prefix_length = std::min<size_t>(shared + 1, 32);
    std::memcpy(bound.prefix.data(), next.id.data(), bound.prefix_length);
    return bound;
}

void neg_sort_items(std::vector<NegItem> &items) {
    // Infinity marks the end of the last range, and an item carrying it would not sort below that
    // bound.
    std::erase_if(items, [](const NegItem &item) { return item.timestamp == kNegInfinity; });
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
}

// The null lists are never touched, as the pass uses them for the client alone. Use out only when
// this returns true, since a failure can leave a partial reply in it.
bool neg_server_reply(std::span<const NegItem> items, std::string_view message, size_t frame_limit, std::string &out,
                      std::string &error) {
    return reconcile(items, message, frame_limit, false, out, nullptr, nullptr, error);
}

// For an empty set this still yields a message: the version byte, an infinite bound and a list of
// 0 ids, 5 bytes in all.
std::string neg_client_initiate(std::span<const NegItem> items, size_t frame_limit) {
    (void)frame_limit; // 16 fingerprints or fewer than 32 ids: always far below the floor
    std::string out(1, static_cast<char>(kNegProtocolVersion));
    NegBoundWriter writer;
    split_range(items, 0, items.size(), NegBound{kNegInfinity, 0, {}}, writer, out);
    return out;
}

// Appends to have and need, so the same vectors can collect results over several rounds. On
// failure they keep what earlier ranges of the reply added.
bool neg_client_step(std::span<const NegItem> items, std::string_view reply, size_t frame_limit, std::string &out,
                     std::vector<NegId> &have, std::vector<NegId> &need, std::string &error) {
    if (!reconcile(items, reply, frame_limit, true, out, &have, &need, error)) return false;
    // Just the version byte means no range is left to ask about; an empty out tells the caller
    // that the exchange is over.
    if (out.size() == 1) out.clear();
    return true;
}

std::string neg_to_hex(std::string_view bytes) {
    // The extra byte leaves room for the terminating NUL, which is removed again below.
    std::string out(bytes.size() * 2 + 1, '\0');
    nostr_bytes_to_hex(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), out.data());
    out.pop_back();
    return out;
}

bool neg_from_hex(std::string_view hex, std::string &out) {
    if (hex.size() % 2 != 0) return false;
    // The core reads a NUL-terminated text; a NUL inside hex makes it shorter, and so refused.
    const std::string text(hex);
    out.assign(hex.size() / 2, '\0');
    return nostr_hex_to_bytes(text.c_str(), reinterpret_cast<unsigned char *>(out.data()), out.size()) == 0;
}
