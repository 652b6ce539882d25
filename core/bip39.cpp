// BIP-39 mnemonic sentences (English list): from entropy, validation, and the PBKDF2 seed.
#include <cstdint>
#include <cstring>

#include <utf8proc.h>

#include "internal.h"
#include "utils.h"

namespace {

constexpr size_t WORD_SLOT = 9; // eight letters at most, and the terminator
constexpr size_t WORD_COUNT = 2048;
constexpr size_t MAX_WORDS = 24;
constexpr size_t VALIDATE_BUFFER = 1024;
constexpr int SEED_ITERATIONS = 2048;

const char BIP39_WORDLIST[WORD_COUNT][WORD_SLOT] = {
#include "bip39_wordlist.inc"
};

// 12, 15, 18, 21 or 24 for an allowed entropy length in bytes, 0 otherwise.
size_t words_for_entropy(size_t len) {
    return len >= 16 && len <= 32 && len % 4 == 0 ? len * 3 / 4 : 0;
}

bool allowed_word_count(size_t words) {
    return words >= 12 && words <= MAX_WORDS && words % 3 == 0;
}

// All ones when a == b, else zero, without a data-dependent branch.
uint32_t equal_mask(uint32_t a, uint32_t b) {
    uint32_t x = a ^ b;
    return ((x | (0u - x)) >> 31) - 1u;
}

// The words stand for the secret, so the whole list is read for every word in both directions: which
// entry was wanted does not show in the memory access pattern.
void select_word(uint32_t index, char word[WORD_SLOT]) {
    std::memset(word, 0, WORD_SLOT);
    for (uint32_t i = 0; i < WORD_COUNT; i++) {
        auto mask = static_cast<char>(equal_mask(i, index));
        for (size_t j = 0; j < WORD_SLOT; j++) word[j] = static_cast<char>(word[j] | (BIP39_WORDLIST[i][j] & mask));
    }
}

// The list index of a word (exact, case-sensitive), or -1.
int find_word(const char *word, size_t len) {
    if (len == 0 || len >= WORD_SLOT) return -1;
    char slot[WORD_SLOT] = {};
    std::memcpy(slot, word, len);
    uint32_t found = 0, index = 0;
    for (uint32_t i = 0; i < WORD_COUNT; i++) {
        uint32_t mask = 0u - static_cast<uint32_t>(constant_time_equal(slot, BIP39_WORDLIST[i], WORD_SLOT));
        found |= mask;
        index |= i & mask;
    }
    secure_wipe(slot, sizeof slot);
    return found ? static_cast<int>(index) : -1;
}

// The 11-bit group number g of a big-endian bit string; bits must have two readable bytes past it.
uint32_t read_group(const unsigned char *bits, size_t g) {
    size_t bit = 11 * g;
    const unsigned char *p = bits + bit / 8;
    uint32_t window = static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
    return (window >> (24 - 11 - bit % 8)) & 0x7FF;
}

void write_group(unsigned char *bits, size_t g, uint32_t value) {
    for (size_t b = 0; b < 11; b++) {
        size_t bit = 11 * g + b;
        auto set = static_cast<unsigned char>((value >> (10 - b)) & 1);
        bits[bit / 8] = static_cast<unsigned char>(bits[bit / 8] | set << (7 - bit % 8));
    }
}

// The bytes that enter PBKDF2 for a text: its NFKD form, as BIP-39 asks. ASCII is its own NFKD form and
// is used in place; so is a text that is not valid UTF-8, which still yields a seed. A normalised form
// lives in storage. -1 only when memory runs out.
int nfkd_bytes(const char *text, SecretBuffer &storage, const unsigned char **out, size_t *out_len) {
    auto bytes = reinterpret_cast<const unsigned char *>(text);
    size_t len = std::strlen(text);
    *out = bytes;
    *out_len = len;
    bool ascii = true;
    for (size_t i = 0; i < len; i++) ascii &= bytes[i] < 0x80;
    if (ascii) return 0;

    const auto options = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT);
    auto ulen = static_cast<utf8proc_ssize_t>(len);
    utf8proc_ssize_t points = utf8proc_decompose(bytes, ulen, nullptr, 0, options);
    if (points < 0) return 0;
    // Decomposed code points first, then re-encoded in place as UTF-8 with a terminator behind them.
    if (!storage.reset(static_cast<size_t>(points) * sizeof(utf8proc_int32_t) + 1)) return -1;
    auto *codepoints = reinterpret_cast<utf8proc_int32_t *>(storage.data());
    if (utf8proc_decompose(bytes, ulen, codepoints, points, options) != points) return 0;
    utf8proc_ssize_t encoded = utf8proc_reencode(codepoints, points, options);
    if (encoded < 0) return 0;
    *out = storage.data();
    *out_len = static_cast<size_t>(encoded);
    return 0;
}

} // namespace

int nostr_bip39_mnemonic_from_bytes(const unsigned char *bytes, size_t len, char *mnemonic) {
    if (!bytes || !mnemonic) return -1;
    size_t words = words_for_entropy(len);
    if (words == 0) return -1;

    SecretBytes<32> digest;
    if (nostr_sha256(bytes, len, digest.data) != 0) return -1;
    // Entropy, then the checksum byte whose top len/4 bits count; the zero bytes behind let the
    // last 11-bit group be read with the same three-byte window as the others.
    SecretBytes<32 + 1 + 2> bits{};
    std::memcpy(bits.data, bytes, len);
    bits.data[len] = digest.data[0];

    char word[WORD_SLOT];
    size_t pos = 0;
    for (size_t g = 0; g < words; g++) {
        if (g) mnemonic[pos++] = ' ';
        select_word(read_group(bits.data, g), word);
        size_t word_len = std::strlen(word);
        std::memcpy(mnemonic + pos, word, word_len);
        pos += word_len;
    }
    mnemonic[pos] = '\0';
    secure_wipe(word, sizeof word);
    return 0;
}

int nostr_bip39_mnemonic_validate(const char *mnemonic) {
    if (!mnemonic) return -1;
    SecretBytes<VALIDATE_BUFFER> copy;
    std::strncpy(reinterpret_cast<char *>(copy.data), mnemonic, VALIDATE_BUFFER - 1);
    copy.data[VALIDATE_BUFFER - 1] = '\0';
    const char *text = reinterpret_cast<const char *>(copy.data);

    // Only the first MAX_WORDS indices are kept: a longer sentence is refused by its count anyway,
    // once every word has been found.
    SecretBytes<MAX_WORDS * 11 / 8 + 2> bits{};
    size_t count = 0;
    for (size_t i = 0; text[i];) {
        if (text[i] == ' ') {
            i++;
            continue;
        }
        size_t start = i;
        while (text[i] && text[i] != ' ') i++;
        int index = find_word(text + start, i - start);
        if (index < 0) return -1;
        if (count < MAX_WORDS) write_group(bits.data, count, static_cast<uint32_t>(index));
        count++;
    }
    if (!allowed_word_count(count)) return -1;

    // The last word carries count/3 checksum bits: the top bits of SHA-256 of the entropy before them.
    size_t checksum_bits = count / 3;
    size_t entropy_len = checksum_bits * 4;
    SecretBytes<32> digest;
    if (nostr_sha256(bits.data, entropy_len, digest.data) != 0) return -1;
    unsigned char expected = static_cast<unsigned char>(digest.data[0] >> (8 - checksum_bits));
    unsigned char carried = static_cast<unsigned char>(bits.data[entropy_len] >> (8 - checksum_bits));
    return constant_time_equal(&expected, &carried, 1) ? 0 : -1;
}

int nostr_bip39_mnemonic_to_seed(const char *mnemonic, const char *passphrase, unsigned char *seed, size_t seed_len) {
    if (!seed || seed_len != 64) return -1;
    if (!mnemonic) return -1;
    if (!passphrase) passphrase = "";

    SecretBuffer sentence_storage, passphrase_storage;
    const unsigned char *sentence, *phrase;
    size_t sentence_len, phrase_len;
    if (nfkd_bytes(mnemonic, sentence_storage, &sentence, &sentence_len) != 0) return -1;
    if (nfkd_bytes(passphrase, passphrase_storage, &phrase, &phrase_len) != 0) return -1;

    static const char SALT_PREFIX[] = "mnemonic";
    constexpr size_t prefix_len = sizeof SALT_PREFIX - 1;
    SecretBuffer salt(prefix_len + phrase_len);
    if (!salt.ok()) return -1;
    std::memcpy(salt.data(), SALT_PREFIX, prefix_len);
    if (phrase_len) std::memcpy(salt.data() + prefix_len, phrase, phrase_len);
    return nostr_pbkdf2_hmac_sha512(sentence, sentence_len, salt.data(), salt.size(), SEED_ITERATIONS, seed, seed_len);
}
