// Bech32 (the BIP-173 checksum) and the NIP-19 names built on it: bare 32-byte keys and ids, and
// TLV pointers with relays, author and kind.
#include "nip19.h"

#include <cstring>

#include <utf8proc.h>

#include "internal.h"
#include "nostr_common.h"
#include "utils.h"

namespace {

// The position of a character is its 5-bit value: q is 0, p is 1, l is 31. The encoder indexes
// this string and the decoder uses the table inverted from it, so both directions change together.
// "1" is absent, which is what lets it mark the end of the prefix.
constexpr char bech32_charset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr size_t CHECKSUM_WORDS = 6;
// The prefixes here are short; a longer one can only be a foreign name.
constexpr size_t MAX_PREFIX = 16;
// 5-bit words in the longest name, and the bytes they can carry.
constexpr size_t MAX_WORDS = NOSTR_BECH32_MAX_LENGTH;
// 3125 bytes. They make exactly 5000 words, so the len check in bech32_encode also keeps its word
// buffer from overflowing.
constexpr size_t MAX_DATA = MAX_WORDS * 5 / 8;

enum TlvType : unsigned char { TLV_SPECIAL = 0, TLV_RELAY = 1, TLV_AUTHOR = 2, TLV_KIND = 3 };

constexpr int8_t NOT_BECH32 = -1;
// Inverse of the charset, built at compile time. It has 256 entries so that any character cast to
// unsigned char is a valid index; those outside the alphabet, such as "1", "b", "i" and "o", hold
// NOT_BECH32.
constexpr auto bech32_values = [] {
    struct {
        int8_t v[256];
    } t{};
    for (auto &v : t.v) v = NOT_BECH32;
    for (int i = 0; i < 32; i++) {
        t.v[static_cast<unsigned char>(bech32_charset[i])] = static_cast<int8_t>(i);
        // Upper case is the same word: a whole name in capitals is valid (QR codes use them).
        char c = bech32_charset[i];
        if (c >= 'a' && c <= 'z') t.v[static_cast<unsigned char>(c - 'a' + 'A')] = static_cast<int8_t>(i);
    }
    return t;
}();

// Feeds one 5-bit value into the 30-bit BCH checksum state. The top five bits are shifted out, and
// each one that was set folds its generator constant back in. The mask before the shift keeps the
// state within 30 bits.
uint32_t polymod_step(uint32_t chk, uint32_t value) {
    static constexpr uint32_t generator[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
    uint32_t top = chk >> 25;
    chk = (chk & 0x1ffffff) << 5 ^ value;
    for (int i = 0; i < 5; i++)
        if (top >> i & 1) chk ^= generator[i];
    return chk;
}

// The checksum state after the prefix (lower case), which both directions start from.
uint32_t prefix_polymod(std::string_view prefix) {
    uint32_t chk = 1;
    // Each prefix character goes in twice, first its high bits and then, after a zero, its low
    // five: "n" (110) gives 3 and later 14. The checksum therefore covers the prefix, and the same
    // data under another prefix does not verify.
    for (char c : prefix) chk = polymod_step(chk, static_cast<unsigned char>(c) >> 5);
    chk = polymod_step(chk, 0);
    for (char c : prefix) chk = polymod_step(chk, static_cast<unsigned char>(c) & 31);
    return chk;
}

// Writes prefix, "1", the data as 5-bit words and the checksum into out (lower case). False when
// the result would pass max_len characters or out_cap - 1; out is then untouched.
bool bech32_encode(std::string_view prefix, const unsigned char *data, size_t len, char *out, size_t out_cap,
                   size_t max_len, size_t &out_len) {
    // Rounds up to whole words: 32 bytes are 256 bits, so (256 + 4) / 5 = 52 words. With "npub",
    // the separator and the checksum that is 63 characters, and the NUL makes 64.
    const size_t words = (len * 8 + 4) / 5;
    const size_t total = prefix.size() + 1 + words + CHECKSUM_WORDS;
    if (len > MAX_DATA || total > max_len || total + 1 > out_cap) return false;

    SecretBytes<MAX_WORDS> w;
    size_t n = 0;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < len; i++) {
        // At most 4 bits are left over from the byte before, so 12 bits hold all that is still
        // needed. The mask drops bits already written out.
        acc = (acc << 8 | data[i]) & 0xfff;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            w.data[n++] = static_cast<unsigned char>(acc >> bits & 31);
        }
    }
    // Left-over bits move to the top of a last word and are padded with zeros below. A 32-byte key
    // leaves 1 bit after 51 words, so its 52nd word is 0 or 16.
    if (bits > 0) w.data[n++] = static_cast<unsigned char>(acc << (5 - bits) & 31);

    uint32_t chk = prefix_polymod(prefix);
    for (size_t i = 0; i < n; i++) chk = polymod_step(chk, w.data[i]);
    // Six zero words make room for the checksum. The state that results, XORed with 1, is what
    // brings the decoder's final state to exactly 1 when it reads the same words back.
    for (size_t i = 0; i < CHECKSUM_WORDS; i++) chk = polymod_step(chk, 0);
    chk ^= 1;

    size_t o = 0;
    std::memcpy(out, prefix.data(), prefix.size());
    o += prefix.size();
    out[o++] = '1';
    for (size_t i = 0; i < n; i++) out[o++] = bech32_charset[w.data[i]];
    // The 30-bit checksum goes out as six words, highest first, with shifts of 25, 20, 15, 10, 5
    // and 0.
    for (size_t i = 0; i < CHECKSUM_WORDS; i++) out[o++] = bech32_charset[chk >> (5 * (5 - i)) & 31];
    out[o] = '\0';
    out_len = o;
    return true;
}

// Splits and checks a name: prefix (lower-cased, at most MAX_PREFIX characters) into prefix_out,
// the data bytes into data (data_cap bytes at most). False for any fault: length, characters, mixed
// case, no separator, checksum, or padding bits that are more than 4 or not zero.
bool bech32_decode(std::string_view text, char (&prefix_out)[MAX_PREFIX + 1], unsigned char *data, size_t data_cap,
                   size_t &data_len) {
    if (text.size() > NOSTR_BECH32_MAX_LENGTH) return false;
    bool lower = false, upper = false;
    for (char c : text) {
        // Bytes of 128 and up fail here whether char is signed (below 33) or unsigned (above 126).
        // Spaces and control characters fail too, so a name must be trimmed before it is passed
        // in.
        if (c < 33 || c > 126) return false;
        lower |= c >= 'a' && c <= 'z';
        upper |= c >= 'A' && c <= 'Z';
    }
    if (lower && upper) return false;
    // The last "1" separates, since the data part cannot contain one while a prefix may.
    const size_t sep = text.rfind('1');
    if (sep == std::string_view::npos || sep == 0 || sep > MAX_PREFIX) return false;
    if (text.size() - sep - 1 < CHECKSUM_WORDS) return false;

    char prefix[MAX_PREFIX + 1];
    for (size_t i = 0; i < sep; i++) {
        char c = text[i];
        // The checksum is defined over the lower-case prefix, so a name in capitals must be folded
        // before the state is computed. Folding also lets callers compare with plain strcmp.
        prefix[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    prefix[sep] = '\0';

    uint32_t chk = prefix_polymod(std::string_view(prefix, sep));
    const size_t words = text.size() - sep - 1 - CHECKSUM_WORDS;
    // Decoded bytes collect here, not in the caller's buffer, because the checksum is only known
    // after the last character. The size fits the longest text, whatever data_cap is.
    SecretBytes<MAX_DATA + 1> bytes;
    size_t n = 0;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = sep + 1; i < text.size(); i++) {
        int8_t v = bech32_values.v[static_cast<unsigned char>(text[i])];
        if (v == NOT_BECH32) return false;
        chk = polymod_step(chk, static_cast<uint32_t>(v));
        // Checksum words are still looked up and fed into the state above; they are only kept out
        // of the bytes.
        if (i - sep - 1 >= words) continue; // checksum words carry no data
        acc = (acc << 5 | static_cast<uint32_t>(v)) & 0xfff;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            bytes.data[n++] = static_cast<unsigned char>(acc >> bits & 0xff);
        }
    }
    // Fewer than 8 bits remain here. 52 words are 260 bits: 32 bytes and 4 padding bits, which
    // must be zero. Five or more would mean a whole superfluous word, so one byte string has just
    // one accepted spelling.
    const bool padding_ok = bits <= 4 && (acc & ((1u << bits) - 1)) == 0;
    if (chk != 1 || !padding_ok || n > data_cap) return false;
    std::memcpy(data, bytes.data, n);
    data_len = n;
    std::memcpy(prefix_out, prefix, sep + 1);
    return true;
}

// The three prefixes whose data is a bare 32-byte value with no TLV records. The comparison is
// case-sensitive: "NPUB" is refused as an argument, though a text in capitals decodes.
bool is_key_prefix(const char *prefix) {
    return std::strcmp(prefix, "npub") == 0 || std::strcmp(prefix, "nsec") == 0 || std::strcmp(prefix, "note") == 0;
}

// An empty value passes, as the loop is not entered; an naddr identifier may be empty.
bool valid_utf8(const unsigned char *p, size_t len) {
    while (len > 0) {
        utf8proc_int32_t cp;
        utf8proc_ssize_t n = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(len), &cp);
        // U+0000 is UTF-8, but no relay URL or "d" tag holds it, and C strings would end there.
        if (n <= 0 || cp == 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// The length must fit one byte, as the cast would turn 256 into 0. Callers pass 32, 4 or a size
// already checked against NOSTR_NIP19_MAX_VALUE.
void put_tlv(std::vector<unsigned char> &out, unsigned char type, const unsigned char *value, size_t len) {
    out.push_back(type);
    out.push_back(static_cast<unsigned char>(len));
    out.insert(out.end(), value, value + len);
}

bool lower_hex64(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

} // namespace

const char *nostr_nip19_prefix(nostr_nip19_type type) {
    switch (type) {
    case NOSTR_NIP19_NPUB: return "npub";
    case NOSTR_NIP19_NSEC: return "nsec";
    case NOSTR_NIP19_NOTE: return "note";
    case NOSTR_NIP19_NPROFILE: return "nprofile";
    case NOSTR_NIP19_NEVENT: return "nevent";
    case NOSTR_NIP19_NADDR: return "naddr";
    }
    // Reached for a value outside the enum. The result is still a string, so strcmp and
    // string_view can take it.
    return "";
}

int nostr_nip19_encode_key(const char *prefix, const unsigned char *bytes32, char *out) {
    if (!prefix || !bytes32 || !out || !is_key_prefix(prefix)) return NOSTR_ERROR_INVALID_INPUT;
    size_t len = 0;
    // The capacity is assumed, not measured: out must really have NOSTR_NIP19_KEY_SIZE bytes, and
    // a four-letter prefix uses all of them.
    return bech32_encode(prefix, bytes32, 32, out, NOSTR_NIP19_KEY_SIZE, NOSTR_BECH32_MAX_LENGTH, len)
               ? NOSTR_SUCCESS
               : NOSTR_ERROR_INVALID_INPUT;
}

int nostr_nip19_decode_key(const char *prefix, const char *text, unsigned char *bytes32) {
    if (!prefix || !text || !bytes32 || !is_key_prefix(prefix)) return NOSTR_ERROR_INVALID_INPUT;
    char found[MAX_PREFIX + 1];
    SecretBytes<33> bytes;
    size_t len = 0;
    // One byte of room more than a key: a longer data part fails on its size, not by truncation.
    if (!bech32_decode(text, found, bytes.data, sizeof bytes.data, len)) return NOSTR_ERROR_INVALID_INPUT;
    // The prefix must match as well as the checksum, so a valid nsec is refused where an npub was
    // asked for. 53 words decode to 33 bytes and fail on the length.
    if (std::strcmp(found, prefix) != 0 || len != 32) return NOSTR_ERROR_INVALID_INPUT;
    std::memcpy(bytes32, bytes.data, 32);
    return NOSTR_SUCCESS;
}

int nostr_nip19_encode(const nostr_nip19_entity &e, std::string &out) {
    std::vector<unsigned char> data;
    switch (e.type) {
    case NOSTR_NIP19_NPUB:
    case NOSTR_NIP19_NSEC:
    case NOSTR_NIP19_NOTE: {
        char text[NOSTR_NIP19_KEY_SIZE];
        if (nostr_nip19_encode_key(nostr_nip19_prefix(e.type), e.bytes, text) != NOSTR_SUCCESS)
            return NOSTR_ERROR_INVALID_INPUT;
        out = text;
        // The name may be that of a private key, so the stack copy is wiped once out has it.
        secure_wipe(text, sizeof text);
        return NOSTR_SUCCESS;
    }
    case NOSTR_NIP19_NPROFILE:
    case NOSTR_NIP19_NEVENT: put_tlv(data, TLV_SPECIAL, e.bytes, 32); break;
    case NOSTR_NIP19_NADDR:
        // An naddr has no event id; identifier, author and kind together name the event, so the
        // last two are checked before anything is built.
        if (!e.has_author || !e.has_kind || e.identifier.size() > NOSTR_NIP19_MAX_VALUE) return NOSTR_ERROR_INVALID_INPUT;
        put_tlv(data, TLV_SPECIAL, reinterpret_cast<const unsigned char *>(e.identifier.data()), e.identifier.size());
        break;
    default: return NOSTR_ERROR_INVALID_INPUT;
    }
    for (const std::string &relay : e.relays) {
        if (relay.size() > NOSTR_NIP19_MAX_VALUE) return NOSTR_ERROR_INVALID_INPUT;
        put_tlv(data, TLV_RELAY, reinterpret_cast<const unsigned char *>(relay.data()), relay.size());
    }
    // An author or kind set on an nprofile is left out without an error.
    if (e.type != NOSTR_NIP19_NPROFILE) {
        if (e.has_author) put_tlv(data, TLV_AUTHOR, e.author, 32);
        if (e.has_kind) {
            // Big-endian: kind 30023 is 0x7547 and becomes 03 04 00 00 75 47 with its type and
            // length.
            const unsigned char kind[4] = {static_cast<unsigned char>(e.kind >> 24), static_cast<unsigned char>(e.kind >> 16),
                                           static_cast<unsigned char>(e.kind >> 8), static_cast<unsigned char>(e.kind)};
            put_tlv(data, TLV_KIND, kind, 4);
        }
    }
    std::string text(NOSTR_BECH32_MAX_LENGTH + 1, '\0');
    size_t len = 0;
    // The whole name is limited, not only its values: an nprofile can carry 11 relays of 255
    // bytes, but a twelfth makes 5004 characters and fails. The result is built in text, so out
    // keeps its old value then.
    if (!bech32_encode(nostr_nip19_prefix(e.type), data.data(), data.size(), text.data(), text.size(),
                       NOSTR_BECH32_MAX_LENGTH, len))
        return NOSTR_ERROR_INVALID_INPUT;
    text.resize(len);
    out = std::move(text);
    return NOSTR_SUCCESS;
}

int nostr_nip19_decode(std::string_view text, nostr_nip19_entity &out) {
    char prefix[MAX_PREFIX + 1];
    SecretBytes<MAX_DATA> data;
    size_t len = 0;
    if (!bech32_decode(text, prefix, data.data, sizeof data.data, len)) return NOSTR_ERROR_INVALID_INPUT;

    // Clears whatever the caller's entity held, since relays are appended below and the has_ flags
    // decide whether a record counts as a repeat.
    out = nostr_nip19_entity{};
    static constexpr nostr_nip19_type types[] = {NOSTR_NIP19_NPUB,     NOSTR_NIP19_NSEC,   NOSTR_NIP19_NOTE,
                                                 NOSTR_NIP19_NPROFILE, NOSTR_NIP19_NEVENT, NOSTR_NIP19_NADDR};
    bool known = false;
    for (nostr_nip19_type t : types)
        if (std::strcmp(prefix, nostr_nip19_prefix(t)) == 0) {
            out.type = t;
            known = true;
        }
    if (!known) return NOSTR_ERROR_INVALID_INPUT;
    if (out.type == NOSTR_NIP19_NPUB || out.type == NOSTR_NIP19_NSEC || out.type == NOSTR_NIP19_NOTE) {
        if (len != 32) return NOSTR_ERROR_INVALID_INPUT;
        std::memcpy(out.bytes, data.data, 32);
        return NOSTR_SUCCESS;
    }

    bool has_special = false;
    for (size_t i = 0; i < len;) {
        // A record needs its type and length bytes. After a 34-byte special record, one stray byte
        // leaves len - i at 1 and fails.
        if (len - i < 2) return NOSTR_ERROR_INVALID_INPUT;
        const unsigned char type = data.data[i], size = data.data[i + 1];
        const unsigned char *value = data.data + i + 2;
        // Compares with what is left, which cannot wrap since at least 2 bytes remain. With len
        // 34, i 0 and size 32, exactly 32 are left and the value fits.
        if (len - i - 2 < size) return NOSTR_ERROR_INVALID_INPUT;
        // Advances before the switch, so each break below, including those that skip a record,
        // moves on to the next one.
        i += 2 + size;
        switch (type) {
        case TLV_SPECIAL:
            // A repeat is skipped before its size or text is checked, so a malformed second value
            // does not fail the name. Author and kind follow the same order.
            if (has_special) break;
            has_special = true;
            if (out.type == NOSTR_NIP19_NADDR) {
                if (!valid_utf8(value, size)) return NOSTR_ERROR_INVALID_INPUT;
                out.identifier.assign(reinterpret_cast<const char *>(value), size);
            } else {
                if (size != 32) return NOSTR_ERROR_INVALID_INPUT;
                std::memcpy(out.bytes, value, 32);
            }
            break;
        case TLV_RELAY:
            if (!valid_utf8(value, size)) return NOSTR_ERROR_INVALID_INPUT;
            out.relays.emplace_back(reinterpret_cast<const char *>(value), size);
            break;
        case TLV_AUTHOR:
            // nprofile has no author: the type is one it does not know, and skipped.
            if (out.type == NOSTR_NIP19_NPROFILE || out.has_author) break;
            if (size != 32) return NOSTR_ERROR_INVALID_INPUT;
            std::memcpy(out.author, value, 32);
            out.has_author = true;
            break;
        case TLV_KIND:
            if (out.type == NOSTR_NIP19_NPROFILE || out.has_kind) break;
            if (size != 4) return NOSTR_ERROR_INVALID_INPUT;
            // The bytes are widened to uint32_t first; as a plain int, a first byte of 128 or more
            // would overflow when shifted by 24.
            out.kind = uint32_t{value[0]} << 24 | uint32_t{value[1]} << 16 | uint32_t{value[2]} << 8 | value[3];
            out.has_kind = true;
            break;
        default: break; // NIP-19: unknown types are skipped
        }
    }
    if (!has_special) return NOSTR_ERROR_INVALID_INPUT;
    if (out.type == NOSTR_NIP19_NADDR && (!out.has_author || !out.has_kind)) return NOSTR_ERROR_INVALID_INPUT;
    return NOSTR_SUCCESS;
}

int nostr_pubkey_from_text(std::string_view text, std::string &hex_out) {
    if (lower_hex64(text)) {
        hex_out.assign(text);
        return NOSTR_SUCCESS;
    }
    // An npub has 63 characters, so 64 that are not lower-case hex, such as hex in capitals, stop
    // here. An embedded NUL is refused because the decoder takes a C string and would ignore what
    // follows it.
    if (text.size() >= NOSTR_NIP19_KEY_SIZE || text.find('\0') != std::string_view::npos) return NOSTR_ERROR_INVALID_INPUT;
    // Zero-filled, so the copy of at most 63 characters is always terminated.
    char name[NOSTR_NIP19_KEY_SIZE] = {};
    std::memcpy(name, text.data(), text.size());
    unsigned char key[32];
    if (nostr_nip19_decode_key("npub", name, key) != NOSTR_SUCCESS) return NOSTR_ERROR_INVALID_INPUT;
    char hex[65];
    nostr_bytes_to_hex(key, 32, hex);
    hex_out = hex;
    return NOSTR_SUCCESS;
}
