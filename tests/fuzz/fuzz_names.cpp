// NIP-19 names and NIP-44 payloads from any text: the decoders must refuse or give what encodes
// back. A name that decodes is encoded again and must decode to the same values; a payload that
// decrypts under the fixed key must be a payload that key makes from its plaintext and nonce.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "nip19.h"
#include "nip44.h"
#include "nostr_common.h"
#include "utils.h"

namespace {

bool same(const nostr_nip19_entity &a, const nostr_nip19_entity &b) {
    return a.type == b.type && std::memcmp(a.bytes, b.bytes, 32) == 0 && a.identifier == b.identifier && a.relays == b.relays &&
           a.has_author == b.has_author && (!a.has_author || std::memcmp(a.author, b.author, 32) == 0) &&
           a.has_kind == b.has_kind && a.kind == b.kind;
}

void check_name(const std::string &text) {
    nostr_nip19_entity e;
    if (nostr_nip19_decode(text, e) != NOSTR_SUCCESS) return;
    fuzz::require(text.size() <= NOSTR_BECH32_MAX_LENGTH, "a decoded name is within the length limit", text);
    std::string again;
    fuzz::require(nostr_nip19_encode(e, again) == NOSTR_SUCCESS, "what decodes encodes", text);
    nostr_nip19_entity back;
    fuzz::require(nostr_nip19_decode(again, back) == NOSTR_SUCCESS && same(e, back), "an encoded name decodes to its values", text);
    if (e.type == NOSTR_NIP19_NPUB || e.type == NOSTR_NIP19_NSEC || e.type == NOSTR_NIP19_NOTE) {
        unsigned char key[32];
        fuzz::require(nostr_nip19_decode_key(nostr_nip19_prefix(e.type), text.c_str(), key) == NOSTR_SUCCESS &&
                          std::memcmp(key, e.bytes, 32) == 0,
                      "a bare name decodes alike both ways", text);
    }
}

void check_payload(const std::string &text) {
    static const unsigned char key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    std::vector<unsigned char> plain(text.size() * 3 / 4 + 1, 0xA5);
    size_t len = 0;
    const int rc = nostr_nip44_decrypt(key, text.c_str(), plain.data(), plain.size(), &len);
    if (rc != NOSTR_SUCCESS) {
        fuzz::require(rc == NOSTR_ERROR_NIP44_INVALID_FORMAT || rc == NOSTR_ERROR_NIP44_DECRYPT_FAILED, "a refusal says why", text);
        return;
    }
    // Only a payload this key made can get past the MAC; the fuzzer finds them in the corpus.
    std::vector<unsigned char> raw(text.size());
    fuzz::require(base64_decode(text.c_str(), raw.data()) > 33, "it has a nonce", text);
    std::string again(nostr_nip44_payload_size(len), '\0');
    fuzz::require(nostr_nip44_encrypt(key, raw.data() + 1, plain.data(), len, again.data(), again.size()) == NOSTR_SUCCESS &&
                      std::string(again.c_str()) == text,
                  "a payload that decrypts is the one its plaintext and nonce make", text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    check_name(text);
    // Payloads are C strings: the text up to its first NUL.
    check_payload(std::string(text.c_str()));
    return 0;
}
