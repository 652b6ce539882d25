// Bech32 names of keys, ids and pointers (npub, nsec, note; nprofile, nevent, naddr). No library
// start needed; nothing here prints. Status results are 0 (NOSTR_SUCCESS) or -1
// (NOSTR_ERROR_INVALID_INPUT). Any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Longest name read or written: far above what a pointer with a few relays needs, and short enough
// that a pasted text cannot make the decoder work hard.
constexpr size_t NOSTR_BECH32_MAX_LENGTH = 5000;
// Buffer size for a bare key or id name: "npub1", 52 data characters, 6 checksum characters, NUL.
constexpr size_t NOSTR_NIP19_KEY_SIZE = 64;
// A TLV value's length is one byte.
constexpr size_t NOSTR_NIP19_MAX_VALUE = 255;

enum nostr_nip19_type {
    NOSTR_NIP19_NPUB,
    NOSTR_NIP19_NSEC,
    NOSTR_NIP19_NOTE,
    NOSTR_NIP19_NPROFILE,
    NOSTR_NIP19_NEVENT,
    NOSTR_NIP19_NADDR,
};

/** What a name stands for. `bytes` is the key or id of npub, nsec, note, the pubkey of nprofile
 *  and the event id of nevent; naddr names its event by `identifier` (the "d" tag, may be empty),
 *  `author` and `kind`, which nevent may also carry. An nsec's bytes are a secret: wipe them. */
struct nostr_nip19_entity {
    nostr_nip19_type type = NOSTR_NIP19_NPUB;
    unsigned char bytes[32] = {};
    std::string identifier;
    std::vector<std::string> relays;
    bool has_author = false;
    unsigned char author[32] = {};
    bool has_kind = false;
    uint32_t kind = 0;
};

/** The prefix of a type ("npub", ...), never null. */
const char *nostr_nip19_prefix(nostr_nip19_type type);

/** Writes the bech32 name of 32 bytes under prefix "npub", "nsec" or "note" into out (at least
 *  NOSTR_NIP19_KEY_SIZE bytes), NUL-terminated. -1 for a null pointer or another prefix; out is
 *  then untouched. Scratch is wiped, so it may encode a private key. */
int nostr_nip19_encode_key(const char *prefix, const unsigned char *bytes32, char *out);

/** Decodes a bare name of the given prefix ("npub", "nsec", "note") into bytes32. The text may be
 *  all lower or all upper case. -1 for a null pointer, another prefix, a bad checksum, a data part
 *  that is not exactly 32 bytes with at most 4 zero padding bits, or any other bech32 fault;
 *  bytes32 is then untouched. Scratch is wiped. */
int nostr_nip19_decode_key(const char *prefix, const char *text, unsigned char *bytes32);

/** Writes the name of entity into out. nprofile carries bytes and relays; nevent bytes, relays,
 *  and author and kind when present; naddr identifier, relays, author and kind (both required).
 *  The special value comes first, then relays, author, kind. -1 when a required part is missing,
 *  a relay or the identifier is longer than NOSTR_NIP19_MAX_VALUE bytes, or the name would be
 *  longer than NOSTR_BECH32_MAX_LENGTH; out is then untouched. */
int nostr_nip19_encode(const nostr_nip19_entity &entity, std::string &out);

/** Decodes any of the six names (text of at most NOSTR_BECH32_MAX_LENGTH characters, all lower or
 *  all upper case, bech32 checksum) into out. TLV names: a value running past the end, a special
 *  value (type 0) that is missing or of the wrong size (32 bytes for nprofile and nevent), an
 *  author that is not 32 bytes, a kind that is not 4 bytes, naddr without author or kind, or a
 *  relay or identifier that is not UTF-8 or holds U+0000 make it fail; types it does not know are skipped, and of
 *  a repeated type other than relay the first counts. -1 on failure, out then unspecified. */
int nostr_nip19_decode(std::string_view text, nostr_nip19_entity &out);

/** A pubkey as 64 lowercase hex characters, or as an npub (either case): the 64-character hex
 *  form into hex_out. -1 for anything else, hex_out then untouched. */
int nostr_pubkey_from_text(std::string_view text, std::string &hex_out);
