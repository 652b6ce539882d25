/*
 * Runs NIP-44 version 2 encryption against the published vector file and some cases of its own.
 * The tests follow the stages of the scheme: one party's private key and the other's public key
 * give a conversation key, that key and a nonce give the message keys, and the encrypt and decrypt
 * helpers use a conversation key to go between text and base64 payload. The fixture owns the
 * parsed file, so the cJSON pointers in the tests are borrowed from it and must not outlive it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto_test_util.h"
#include "nip44.h"
#include "nostr_common.h"
#include "utils.h"
#include "vector_file.h"

namespace {

// A missing member gives null, and cJSON takes null as input and hands it on. A wrong name
// therefore ends in a loop that runs zero times, which the counts after the loops are there to
// catch.
const cJSON *section(const cJSON *root, const char *validity, const char *name) {
    const cJSON *v2 = cJSON_GetObjectItemCaseSensitive(root, "v2");
    return cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(v2, validity), name);
}

std::string encrypt(const std::vector<unsigned char> &key, const std::vector<unsigned char> &nonce, const std::string &text,
                    int *status = nullptr) {
    std::string payload(nostr_nip44_payload_size(text.size()), '\0');
    int rc = nostr_nip44_encrypt(key.data(), nonce.data(), reinterpret_cast<const unsigned char *>(text.data()),
                                 text.size(), payload.data(), payload.size());
    if (status) *status = rc;
    // For empty text the payload size is 0 and the call fails. Leaving here matters then, since
    // pop_back on an empty string is undefined.
    if (rc != NOSTR_SUCCESS) return "";
    payload.pop_back(); // the terminator
    return payload;
}

// text is written on success alone, so a caller can preset it and check that a refusal left it as
// it was.
int decrypt(const std::vector<unsigned char> &key, const std::string &payload, std::string &text) {
    // Four base64 characters carry at most three bytes, so this is more room than the plaintext
    // needs, and a refusal can't come from the buffer. The extra byte keeps the vector from being
    // empty.
    std::vector<unsigned char> out(payload.size() * 3 / 4 + 1);
    size_t len = 0;
    int rc = nostr_nip44_decrypt(key.data(), payload.c_str(), out.data(), out.size(), &len);
    if (rc == NOSTR_SUCCESS) text.assign(reinterpret_cast<const char *>(out.data()), len);
    return rc;
}

std::string sha256_hex(const std::string &s) {
    unsigned char digest[32];
    EXPECT_EQ(nostr_sha256(reinterpret_cast<const unsigned char *>(s.data()), s.size(), digest), 0);
    return to_hex(digest, 32);
}

class Nip44 : public CurveTest {
protected:
    void SetUp() override {
        // A failed ASSERT in SetUp makes gtest skip the test body, so the tests can use root
        // without a null check.
        CurveTest::SetUp();
        root = load_vector_file("nip44.vectors.json");
        ASSERT_TRUE(root);
    }
    JsonPtr root;
};

} // namespace

TEST_F(Nip44, ConversationKeys) {
    const cJSON *c = nullptr;
    int count = 0;
    cJSON_ArrayForEach(c, section(root.get(), "valid", "get_conversation_key")) {
        unsigned char key[32];
        ASSERT_EQ(nostr_nip44_conversation_key(from_hex(json_string(c, "sec1")).data(), from_hex(json_string(c, "pub2")).data(), key),
                  NOSTR_SUCCESS);
        EXPECT_EQ(to_hex(key, 32), json_string(c, "conversation_key"));
        count++;
    }
    EXPECT_EQ(count, 35);
    count = 0;
    cJSON_ArrayForEach(c, section(root.get(), "invalid", "get_conversation_key")) {
        unsigned char key[32];
        EXPECT_EQ(nostr_nip44_conversation_key(from_hex(json_string(c, "sec1")).data(), from_hex(json_string(c, "pub2")).data(), key),
                  NOSTR_ERROR_INVALID_INPUT)
            << json_string(c, "note");
        count++;
    }
    EXPECT_EQ(count, 8);
}

// Padded lengths go up in steps. Above 65536 the next power of two is 131072 and a step is an
// eighth of it, 16384, so 65537 needs five steps: 81920.
TEST_F(Nip44, MessageKeysAndPaddedLengths) {
    const cJSON *mk = section(root.get(), "valid", "get_message_keys");
    const auto conversation = from_hex(json_string(mk, "conversation_key"));
    const cJSON *c = nullptr;
    cJSON_ArrayForEach(c, cJSON_GetObjectItemCaseSensitive(mk, "keys")) {
        // One call fills all three, 32 + 12 + 32 bytes. Comparing them one by one shows a split at
        // the wrong place.
        unsigned char chacha_key[32], chacha_nonce[12], hmac_key[32];
        ASSERT_EQ(nostr_nip44_message_keys(conversation.data(), from_hex(json_string(c, "nonce")).data(), chacha_key, chacha_nonce,
                                           hmac_key),
                  NOSTR_SUCCESS);
        EXPECT_EQ(to_hex(chacha_key, 32), json_string(c, "chacha_key"));
        EXPECT_EQ(to_hex(chacha_nonce, 12), json_string(c, "chacha_nonce"));
        EXPECT_EQ(to_hex(hmac_key, 32), json_string(c, "hmac_key"));
    }
    cJSON_ArrayForEach(c, section(root.get(), "valid", "calc_padded_len")) {
        // valueint is clamped to the range of an int, while a double holds whole numbers exactly
        // up to 2^53.
        const auto len = static_cast<uint64_t>(cJSON_GetArrayItem(c, 0)->valuedouble);
        EXPECT_EQ(nostr_nip44_padded_length(len), static_cast<uint64_t>(cJSON_GetArrayItem(c, 1)->valuedouble)) << len;
    }
    // Past the u16 prefix, and at the ends of the range.
    EXPECT_EQ(nostr_nip44_padded_length(65537), 81920u);
    // The longest plaintext pads to 2^32, one more than 32 bits hold, so the result must be 64
    // bits wide. A length outside the range gives 0.
    EXPECT_EQ(nostr_nip44_padded_length(NOSTR_NIP44_MAX_PLAINTEXT), uint64_t{1} << 32);
    EXPECT_EQ(nostr_nip44_padded_length(0), 0u);
    EXPECT_EQ(nostr_nip44_padded_length(NOSTR_NIP44_MAX_PLAINTEXT + 1), 0u);
}

// Both sides of each conversation: the sender's key gives the published payload, the receiver's
// key reads it back.
TEST_F(Nip44, EncryptDecryptVectors) {
    const cJSON *c = nullptr;
    int count = 0;
    cJSON_ArrayForEach(c, section(root.get(), "valid", "encrypt_decrypt")) {
        const auto sec1 = from_hex(json_string(c, "sec1")), sec2 = from_hex(json_string(c, "sec2"));
        // Either private key with the other side's public key must lead to the same conversation
        // key, which is why key12 can encrypt what key21 decrypts.
        unsigned char pub1[32], pub2[32], key12[32], key21[32];
        ASSERT_EQ(nostr_ec_public_key_from_private_key(sec1.data(), pub1), 0);
        ASSERT_EQ(nostr_ec_public_key_from_private_key(sec2.data(), pub2), 0);
        ASSERT_EQ(nostr_nip44_conversation_key(sec1.data(), pub2, key12), NOSTR_SUCCESS);
        ASSERT_EQ(nostr_nip44_conversation_key(sec2.data(), pub1, key21), NOSTR_SUCCESS);
        EXPECT_EQ(to_hex(key12, 32), json_string(c, "conversation_key"));
        EXPECT_EQ(to_hex(key21, 32), json_string(c, "conversation_key"));

        const std::string plaintext = json_string(c, "plaintext"), payload = json_string(c, "payload");
        // The braces hold two pointers, which the vector takes as a range and not as two elements.
        // The nonce comes from the file, because a random one would give a different payload on
        // each run.
        EXPECT_EQ(encrypt({key12, key12 + 32}, from_hex(json_string(c, "nonce")), plaintext), payload);
        std::string back;
        ASSERT_EQ(decrypt({key21, key21 + 32}, payload, back), NOSTR_SUCCESS);
        EXPECT_EQ(back, plaintext);
        count++;
    }
    EXPECT_EQ(count, 10);
}

TEST_F(Nip44, LongMessagesAndTheExtendedPrefix) {
    struct Long {
        std::string key, nonce, plaintext, plaintext_sha256, payload_sha256;
    };
    std::vector<Long> cases;
    const cJSON *c = nullptr;
    cJSON_ArrayForEach(c, section(root.get(), "valid", "encrypt_decrypt_long_msg")) {
        std::string text;
        for (int i = 0; i < cJSON_GetObjectItemCaseSensitive(c, "repeat")->valueint; i++) text += json_string(c, "pattern");
        cases.push_back({json_string(c, "conversation_key"), json_string(c, "nonce"), text, json_string(c, "plaintext_sha256"),
                         json_string(c, "payload_sha256")});
    }
    EXPECT_EQ(cases.size(), 3u);
    // The NIP's table across the 6-byte prefix (not in the vector file, which predates it).
    const std::string key = "c41c775356fd92eadc63ff5a0dc1da211b268cbea22316767095b2871ea1412d";
    const std::string nonce = "0000000000000000000000000000000000000000000000000000000000000001";
    // 65535 is the largest length two bytes hold, so it keeps the short prefix, and 65536 is the
    // first to need the long one. 65537 also moves on to the next padding step.
    cases.push_back({key, nonce, std::string(65535, 'a'), "6e1bebca6a8229364a162a72ef064826c4cd7457bf54f190ef782bd9deff3e42",
                     "6d8c2810d1e870fbaa1f0a0937126cca837a15f9260e27060c331d70a3c0bc84"});
    cases.push_back({key, nonce, std::string(65536, 'a'), "bf718b6f653bebc184e1479f1935b8da974d701b893afcf49e701f3e2f9f9c5a",
                     "b7b4edb36ba92e267d322d56d9aebc22e7fa96ff52e3c12adc07f07a43cbc616"});
    cases.push_back({key, nonce, std::string(65537, 'a'), "008ffc88d3c96a9f307524eb361e47c5222a887fc45fa0c1fb8d429c5c23b430",
                     "eeb7c7c5373894ea2c1547cfd3ccb15d5a0b2d619da852e5c79df792dcc9e435"});
    for (const Long &l : cases) {
        SCOPED_TRACE(l.plaintext.size());
        // A mismatch here means the text was built wrong, and then the payload hash below says
        // nothing about the encryption.
        EXPECT_EQ(sha256_hex(l.plaintext), l.plaintext_sha256);
        const std::string payload = encrypt(from_hex(l.key), from_hex(l.nonce), l.plaintext);
        EXPECT_EQ(sha256_hex(payload), l.payload_sha256);
        std::string back;
        ASSERT_EQ(decrypt(from_hex(l.key), payload, back), NOSTR_SUCCESS);
        // Compared as a bool, so a failure doesn't print tens of thousands of characters.
        EXPECT_TRUE(back == l.plaintext);
    }
}

TEST_F(Nip44, InvalidPayloadsAreRefused) {
    const cJSON *c = nullptr;
    int count = 0;
    cJSON_ArrayForEach(c, section(root.get(), "invalid", "decrypt")) {
        const std::string note = json_string(c, "note");
        // A wrong MAC or padding is found only with the key; everything else before it.
        const bool keyed = note == "invalid MAC" || note == "invalid padding";
        std::string back = "unchanged";
        EXPECT_EQ(decrypt(from_hex(json_string(c, "conversation_key")), json_string(c, "payload"), back),
                  keyed ? NOSTR_ERROR_NIP44_DECRYPT_FAILED : NOSTR_ERROR_NIP44_INVALID_FORMAT)
            << note;
        EXPECT_EQ(back, "unchanged");
        count++;
    }
    EXPECT_EQ(count, 12);

    // Base64 the shared decoder would take but a payload must not be: unpadded, or padding inside.
    const auto key = from_hex("c41c775356fd92eadc63ff5a0dc1da211b268cbea22316767095b2871ea1412d");
    const auto nonce = from_hex("0000000000000000000000000000000000000000000000000000000000000001");
    // 65 bytes pad to 96. With the version byte, a 32-byte nonce, a 2-byte length and a 32-byte
    // MAC that makes 163, or 54 groups of three and one byte over, hence the two equals signs that
    // the cases below cut off or move.
    const std::string text(65, 'a');
    const std::string good = encrypt(key, nonce, text);
    ASSERT_EQ(good.substr(good.size() - 2), "=="); // 163 bytes: one byte in the last group
    std::string back;
    // The second case swaps four characters for four equals signs, so the length stays a multiple
    // of four and just their place is wrong.
    for (const std::string &bad : {good.substr(0, good.size() - 2), good.substr(0, 8) + "====" + good.substr(12),
                                   good.substr(0, good.size() - 2) + "=A", good + " "}) {
        EXPECT_EQ(decrypt(key, bad, back), NOSTR_ERROR_NIP44_INVALID_FORMAT) << bad;
    }
    // The unaltered payload must still decrypt, or the refusals above could be due to the key or
    // the nonce.
    ASSERT_EQ(decrypt(key, good, back), NOSTR_SUCCESS);
    EXPECT_EQ(back, text);
}

TEST_F(Nip44, LengthsAndBuffers) {
    const auto key = from_hex("c41c775356fd92eadc63ff5a0dc1da211b268cbea22316767095b2871ea1412d");
    const auto nonce = from_hex("0000000000000000000000000000000000000000000000000000000000000001");
    int status = 0;
    encrypt(key, nonce, "", &status);
    EXPECT_EQ(status, NOSTR_ERROR_NIP44_INVALID_FORMAT) << "empty plaintext";
    char small[8];
    const unsigned char byte = 'a';
    // There is one real byte behind this length, so it must be refused before the text is read.
    // The expected code also shows that the length is checked before the size of the output.
    EXPECT_EQ(nostr_nip44_encrypt(key.data(), nonce.data(), &byte, size_t{1} << 32, small, sizeof small),
              NOSTR_ERROR_NIP44_INVALID_FORMAT)
        << "longer than a u32 holds";
    EXPECT_EQ(nostr_nip44_payload_size(0), 0u);

    const std::string text = "hello";
    // Filled with a marker and offered one byte short, so that even a partial write would show.
    std::string payload(nostr_nip44_payload_size(text.size()), '#');
    EXPECT_EQ(nostr_nip44_encrypt(key.data(), nonce.data(), reinterpret_cast<const unsigned char *>(text.data()), text.size(),
                                  payload.data(), payload.size() - 1),
              NOSTR_ERROR_NIP44_BUFFER_TOO_SMALL);
    EXPECT_EQ(payload, std::string(payload.size(), '#'));
    payload = encrypt(key, nonce, text);
    unsigned char out[5];
    size_t len = 99;
    // Room is measured against the five bytes of text and not the 32 they are padded to: 4 is
    // refused and leaves len at 99, while 5 is enough.
    EXPECT_EQ(nostr_nip44_decrypt(key.data(), payload.c_str(), out, 4, &len), NOSTR_ERROR_NIP44_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 99u);
    ASSERT_EQ(nostr_nip44_decrypt(key.data(), payload.c_str(), out, 5, &len), NOSTR_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), len), text);

    // A fresh nonce each time when none is given; both decrypt.
    std::string a(payload.size() + 1, '\0'), b(payload.size() + 1, '\0');
    ASSERT_EQ(nostr_nip44_encrypt(key.data(), nullptr, reinterpret_cast<const unsigned char *>(text.data()), text.size(),
                                  a.data(), a.size()),
              NOSTR_SUCCESS);
    ASSERT_EQ(nostr_nip44_encrypt(key.data(), nullptr, reinterpret_cast<const unsigned char *>(text.data()), text.size(),
                                  b.data(), b.size()),
              NOSTR_SUCCESS);
    EXPECT_NE(a, b);
    std::string back;
    // c_str() drops the terminator that a still counts in its size.
    ASSERT_EQ(decrypt(key, a.c_str(), back), NOSTR_SUCCESS);
    EXPECT_EQ(back, text);
}
