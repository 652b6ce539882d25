/*
 * Checks how the relay's signing key is created in a file, read back and refused, how events
 * signed with it verify, and which role and invite values are turned down. The key tests share a
 * fixture that starts the nostr library and makes a fresh temporary directory, so load_relay_key
 * meets a real file with real permission bits. Each of them lets the call create the file or
 * writes the bytes and mode itself, then looks at the key, the created flag and the error text.
 * The membership test at the end needs no key and runs without the fixture.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "nostr_common.h"
#include "nostr/event_check.h"
#include "relay/relay_key.h"
#include "store/membership.h"

namespace {

class RelayKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(nostr_init(), NOSTR_SUCCESS);
        // mkdtemp writes the chosen name over the six X's, so this must be a writable array and
        // not a pointer to a literal; dir is copied from it only after the call.
        char pattern[] = "/tmp/pellmire-key-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/relay.key";
    }
    void TearDown() override {
        // rmdir removes only an empty directory, so the key file has to go first.
        unlink(path.c_str());
        rmdir(dir.c_str());
        nostr_cleanup();
    }
    void write(const std::string &bytes, mode_t mode) {
        // A case before may have left the file with mode 0400, which an ordinary user cannot open
        // for writing. Unlinking needs rights on the directory only, so each write starts with a
        // new file.
        unlink(path.c_str());
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // the mode changes and before the key is read.
        std::ofstream(path, std::ios::binary) << bytes;
        // Set by chmod because the mode given at creation would be cut by the umask, and 0640 or
        // 0602 might not arrive as written.
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }
    std::string dir, path;
};

// The pubkey of the secret 1 (the generator's x).
const std::string kOneHex = std::string(63, '0') + "1";
const std::string kOnePubkey = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

} // namespace

TEST_F(RelayKeyTest, AMissingFileIsMadeOnceAndReadBackTheSame) {
    RelayKey made, read;
    bool created = false;
    std::string error;
    ASSERT_TRUE(load_relay_key(path, made, created, error)) << error;
    EXPECT_TRUE(created);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // 64 hexadecimal digits and a newline, the first form in the next test's table.
    EXPECT_EQ(st.st_size, 65);
    ASSERT_TRUE(load_relay_key(path, read, created, error)) << error;
    // The flag is still true from the first call, so the second call has to clear it and not
    // merely leave it alone.
    EXPECT_FALSE(created);
    EXPECT_EQ(read.pubkey, made.pubkey);
    EXPECT_EQ(made.pubkey.size(), 64u);
}

TEST_F(RelayKeyTest, EachFormOfTheFileIsReadOrRefusedWithoutTheKeyInTheError) {
    // The secret 1 as 32 big-endian bytes: 31 zero bytes, then a 1.
    std::string raw(31, '\0');
    raw.push_back('\1');
    struct Case {
        const char *name;
        std::string bytes;
        mode_t mode;
        std::string refusal; // "" when read as the secret 1
    };
    // One line ending after the digits is accepted, a second is not. "63 digits" drops a leading
    // zero but keeps the newline, so the file is still 64 bytes long and its length alone does not
    // decide. A valid secret lies between 1 and the curve's order less one, which rules out both
    // all zeros and all f's.
    const std::vector<Case> cases = {
        {"hex and a newline", kOneHex + "\n", 0600, ""},
        {"hex alone", kOneHex, 0400, ""},
        {"hex and CRLF", kOneHex + "\r\n", 0600, ""},
        {"raw bytes", raw, 0600, ""},
        {"readable by the group", kOneHex + "\n", 0640, "group or others may read or write it"},
        {"writable by others", kOneHex + "\n", 0602, "group or others may read or write it"},
        {"63 digits", kOneHex.substr(1) + "\n", 0600, "not 32 bytes, nor 64 hexadecimal digits"},
        {"two lines", kOneHex + "\n\n", 0600, "not 32 bytes, nor 64 hexadecimal digits"},
        {"not hex", std::string(64, 'g'), 0600, "not 32 bytes, nor 64 hexadecimal digits"},
        {"zero", std::string(64, '0'), 0600, "the 32 bytes are not a valid secp256k1 key"},
        {"past the order", std::string(64, 'f'), 0600, "the 32 bytes are not a valid secp256k1 key"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write(c.bytes, c.mode);
        RelayKey key;
        // The key and the flag start with values a call must not confuse: a refusal has to leave
        // the key as it was, yet set created to false.
        key.pubkey = "untouched";
        bool created = true;
        std::string error;
        const bool ok = load_relay_key(path, key, created, error);
        EXPECT_FALSE(created);
        if (c.refusal.empty()) {
            ASSERT_TRUE(ok) << error;
            EXPECT_EQ(key.pubkey, kOnePubkey);
            continue;
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(key.pubkey, "untouched");
        EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
        EXPECT_NE(error.find(path), std::string::npos) << error;
        // Several refused files, such as those with a wrong mode, hold these very digits, so a
        // message that quoted the file would fail here.
        EXPECT_EQ(error.find(kOneHex), std::string::npos);
    }
}

TEST_F(RelayKeyTest, SignedEventsVerifyAndEachSignatureIsFresh) {
    write(kOneHex, 0600);
    RelayKey key;
    bool created = false;
    std::string error;
    ASSERT_TRUE(load_relay_key(path, key, created, error)) << error;
    // Both calls get the same arguments. An event's id is a hash of its pubkey, time, kind, tags
    // and content, so the ids must agree while the signatures may differ.
    EventPtr first = sign_relay_event(key, 13534, {{"-"}, {"member", std::string(64, 'a'), "admin"}}, "", 1000);
    EventPtr second = sign_relay_event(key, 13534, {{"-"}, {"member", std::string(64, 'a'), "admin"}}, "", 1000);
    ASSERT_TRUE(first && second);
    for (const EventPtr &event : {first, second}) {
        unsigned char digest[32];
        EXPECT_EQ(event->pubkey, kOnePubkey);
        // The digest starts uninitialised and is handed on to the signature check, so this step
        // comes first and stops the test if it fails.
        ASSERT_TRUE(record_id_matches(*event, digest));
        EXPECT_TRUE(record_signature_valid(*event, digest));
        // Kinds from 10000 to 19999 are replaceable, and 13534 is one of them.
        EXPECT_EQ(event->kind_class, KindClass::Replaceable);
    }
    EXPECT_EQ(first->id, second->id);
    EXPECT_NE(first->sig, second->sig); // fresh auxiliary randomness
    // A key that was never loaded gives a null event, not one with a bad signature.
    EXPECT_EQ(sign_relay_event(RelayKey{}, 1, {}, "", 1), nullptr);
}

TEST(MembershipValues, RoleIdsFieldsAndInviteCodes) {
    // 64 characters pass and 65 do not. The accented letter is refused because its UTF-8 bytes are
    // not ASCII letters.
    const std::vector<std::pair<std::string, std::string>> ids = {
        {"moderator", ""},
        {"a.b-c_D9", ""},
        {std::string(64, 'r'), ""},
        {"", "invalid: a role id may not be empty"},
        {std::string(65, 'r'), "invalid: a role id has at most 64 characters"},
        {"tab\there", "invalid: a role id holds letters, digits, '-', '_' and '.' only"},
        {"new\nline", "invalid: a role id holds letters, digits, '-', '_' and '.' only"},
        {"sp ace", "invalid: a role id holds letters, digits, '-', '_' and '.' only"},
        {"caf\xc3\xa9", "invalid: a role id holds letters, digits, '-', '_' and '.' only"},
    };
    for (const auto &[id, refusal] : ids) EXPECT_EQ(role_id_refusal(id), refusal) << id;

    // The values are id, label, description, color and order. A newline is allowed in a
    // description, empty fields pass, 360 is still a hue, and an order may be negative.
    const std::vector<std::pair<Role, std::string>> roles = {
        {{"r", "Label", "two\nlines", "360", "-3"}, ""},
        {{"r", "", "", "", ""}, ""},
        {{"r", "bell\a", "", "", ""}, "invalid: a role's label has at most 256 bytes and no control characters"},
        {{"r", "", "nul\x01", "", ""}, "invalid: a role's description has at most 4096 bytes and no control characters"},
        {{"r", "", "", "361", ""}, "invalid: a role's color is a hue from 0 to 360"},
        {{"r", "", "", "12.5", ""}, "invalid: a role's color is a hue from 0 to 360"},
        {{"r", "", "", "", "first"}, "invalid: a role's order is a whole number"},
    };
    for (const auto &[role, refusal] : roles) EXPECT_EQ(role_fields_refusal(role), refusal) << role.label << role.color;

    // Codes of 11 and 33 characters pass, with '-' and '_' allowed; a space, a semicolon, an empty
    // code or 65 characters do not.
    for (const char *code : {"abcdef12-0123456789abcdef01234567", "Code_with-8"}) EXPECT_TRUE(invite_code_valid(code)) << code;
    for (const char *code : {"short", "has space in it", "semi;colon;code", ""}) EXPECT_FALSE(invite_code_valid(code)) << code;
    EXPECT_FALSE(invite_code_valid(std::string(65, 'a')));
}
