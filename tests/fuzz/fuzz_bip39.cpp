// BIP-39 sentences: nostr_bip39_mnemonic_validate on any text (its first 1023 bytes are read,
// never more), and sentences made from entropy taken from the input, which must validate, also
// with runs of spaces between their words. The sentence buffer has exactly the size the header
// promises is enough.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "utils.h"

namespace {

void check_bip39(const std::string &text, const uint8_t *data, size_t size) {
    (void)nostr_bip39_mnemonic_validate(text.c_str());
    // The first byte picks 16, 20, 24, 28 or 32 bytes of entropy; the next ones are the entropy.
    if (size < 1) return;
    const size_t entropy_len = 16 + 4 * (data[0] % 5);
    if (size < 1 + entropy_len) return;
    const size_t words = entropy_len * 3 / 4;
    std::vector<char> sentence(9 * words);
    fuzz::require(nostr_bip39_mnemonic_from_bytes(data + 1, entropy_len, sentence.data()) == 0,
                  "a sentence is made from 16 to 32 bytes");
    fuzz::require(nostr_bip39_mnemonic_validate(sentence.data()) == 0, "a made sentence validates", sentence.data());
    // Runs of spaces between words are allowed.
    std::string spaced = "  ";
    for (const char *p = sentence.data(); *p; p++) spaced += *p == ' ' ? std::string("   ") : std::string(1, *p);
    fuzz::require(nostr_bip39_mnemonic_validate(spaced.c_str()) == 0, "extra spaces do not matter", spaced);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    check_bip39(text, data, size);
    return 0;
}
