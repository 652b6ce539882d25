// sign and verify: NIP-01 ids and BIP-340 signatures of events, with the relay's own checks.
#include <cstring>
#include <ctime>

#include <cJSON.h>
#include <sodium.h>

#include "base/handles.h"
#include "keys.h"
#include "nostr/event_check.h"
#include "nostr/event_record.h"
#include "utils.h"

namespace {

const char *kSignUsage = R"(Usage: pellmire-keys sign [--key-file F | --key K]

Reads an event (a JSON object) on standard input, sets its pubkey, id and sig (BIP-340, with
fresh auxiliary randomness), and prints it as one line of JSON with the seven NIP-01 members.
kind is required; created_at defaults to now, tags to [] and content to ""; other members are
dropped. The event must then pass the relay's checks (kind 0 to 65535, tags of strings).
The private key (nsec or 64 hex digits) is read from F (mode 0600 or stricter), else from
the first line of standard input, the event following it; --key K warns that others can see it.
Exit status 1 when the key or the event is refused.
)";

const char *kVerifyUsage = R"(Usage: pellmire-keys verify

Reads an event (a JSON object) on standard input and prints "valid" when its members are in
NIP-01's form, its id is the hash of its serialization and its sig a valid signature by its
pubkey; otherwise "invalid: <why>", with exit status 1.
)";

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

// One JSON value and nothing after it but white space; null otherwise.
JsonPtr parse_one(std::string_view text) {
    const char *end = nullptr;
    JsonPtr value(cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, false));
    // The rest is measured by text's own length, since cJSON sets end just past the value and does
    // not object to what follows. For "{} x" two bytes are consumed and the rest trims to "x", so
    // the result is null; for "{}" and a newline the rest trims to nothing and the object is
    // returned.
    if (!value || !end || !trim(std::string_view(end, static_cast<size_t>(text.data() + text.size() - end))).empty()) return nullptr;
    return value;
}

// Why an event is refused, as the relay says it, or "" when it holds.
std::string event_problem(const cJSON *event, std::string_view text) {
    // A null event lands here too, since cJSON_IsObject is false for null.
    if (!cJSON_IsObject(event)) return "invalid: not a JSON object";
    // The source text is scanned, not the tree: cJSON strings end at their first NUL, so a parsed
    // string cannot show that one was there.
    if (json_text_holds_nul(text)) return "invalid: a string holds U+0000, which the relay cannot keep";
    EventRecord record;
    RecordResult r = make_event_record(event, record);
    if (r.status == RecordStatus::NoId) return "invalid: no id";
    if (r.status == RecordStatus::Malformed)
        return "invalid: pubkey, created_at, kind, tags or content is missing or of the wrong type";
    if (r.status == RecordStatus::Invalid) return r.reason;
    unsigned char digest[32];
    // Order matters: digest is unset until record_id_matches fills it, and the signature is then
    // checked against that same digest.
    if (!record_id_matches(record, digest)) return "invalid: the id is not the hash of the event";
    if (!record_signature_valid(record, digest)) return "invalid: the signature is not the pubkey's";
    return "";
}

} // namespace

// Builds a fresh event from the input's members, hashes and signs it, then puts the finished
// object through event_problem before printing. Once read_private_key has succeeded, each return
// wipes key by hand, so a new early return must do the same.
int run_sign(int argc, char **argv) {
    if (wants_help(argc, argv)) return write_out(kSignUsage) ? 0 : 1;
    KeySource source;
    for (int i = 1; i < argc; i++) {
        int took = take_key_option("sign", argc, argv, i, source);
        if (took < 0) return 1;
        if (took == 0) return usage_error("sign", "unexpected argument '" + std::string(argv[i]) + "'");
    }
    unsigned char key[32];
    SecretText input;
    if (!read_private_key(source, key, &input)) return 1;
    unsigned char pub[32];
    char pub_hex[65];
    const bool have_pub = nostr_ec_public_key_from_private_key(key, pub) == 0;
    nostr_bytes_to_hex(pub, 32, pub_hex);

    JsonPtr given = parse_one(input.view());
    if (!have_pub) {
        sodium_memzero(key, sizeof key);
        return fail("cannot compute the public key");
    }
    if (!cJSON_IsObject(given.get())) {
        sodium_memzero(key, sizeof key);
        // The hint is added when the key came from standard input, where a missing key line would
        // make the event's first line be taken for the key.
        return fail("standard input is not a JSON object" + std::string(source.file.empty() && !source.has_inline ? " after the key line" : ""));
    }
    auto member = [&](const char *name) { return cJSON_GetObjectItemCaseSensitive(given.get(), name); };
    // cJSON prints members in the order they were added, so this sequence fixes the output's. id
    // and sig start as empty placeholders because their values depend on the rest.
    JsonPtr event(cJSON_CreateObject());
    cJSON_AddStringToObject(event.get(), "id", "");
    cJSON_AddStringToObject(event.get(), "pubkey", pub_hex);
    cJSON *created_at = member("created_at");
    // Deep copies, because given and event each free their own tree; an item linked into both
    // would be freed twice.
    if (created_at) cJSON_AddItemToObject(event.get(), "created_at", cJSON_Duplicate(created_at, 1));
    else cJSON_AddNumberToObject(event.get(), "created_at", static_cast<double>(now()));
    cJSON *kind = member("kind");
    if (!kind) {
        sodium_memzero(key, sizeof key);
        return fail("the event has no kind");
    }
    cJSON_AddItemToObject(event.get(), "kind", cJSON_Duplicate(kind, 1));
    cJSON *tags = member("tags");
    cJSON_AddItemToObject(event.get(), "tags", tags ? cJSON_Duplicate(tags, 1) : cJSON_CreateArray());
    cJSON *content = member("content");
    cJSON_AddItemToObject(event.get(), "content", content ? cJSON_Duplicate(content, 1) : cJSON_CreateString(""));
    cJSON_AddStringToObject(event.get(), "sig", "");

    EventRecord record;
    std::string serialized;
    unsigned char digest[32], aux[32], sig[64];
    // Stays 1 through the failures below; a completed write of the signed event is what sets it to
    // 0.
    int status = 1;
    // Members were copied with whatever type they had, so a kind given as a string is caught here,
    // before anything is signed.
    if (!read_signed_members(event.get(), record)) {
        fail("created_at and kind must be whole numbers, tags an array of arrays of strings, content a string");
    } else if (json_text_holds_nul(input.view())) {
        fail("a string holds U+0000, which the relay cannot keep");
    } else {
        serialize_record_for_signing(record, serialized);
        // The digest is both the event's id and the message signed. The conditions run left to
        // right, so nothing is signed with an aux that could not be filled.
        if (nostr_sha256(reinterpret_cast<const unsigned char *>(serialized.data()), serialized.size(), digest) != 0 ||
            nostr_random_bytes(aux, sizeof aux) != 0 || nostr_schnorr_sign_aux(key, digest, aux, sig) != 0) {
            fail("cannot sign");
        } else {
            // Two digits a byte and a closing NUL: 2 * 32 + 1 = 65 and 2 * 64 + 1 = 129.
            char id_hex[65], sig_hex[129];
            nostr_bytes_to_hex(digest, 32, id_hex);
            nostr_bytes_to_hex(sig, 64, sig_hex);
            cJSON_ReplaceItemInObjectCaseSensitive(event.get(), "id", cJSON_CreateString(id_hex));
            cJSON_ReplaceItemInObjectCaseSensitive(event.get(), "sig", cJSON_CreateString(sig_hex));
            // The relay's checks, so that what is printed is what a relay stores.
            std::string problem = event_problem(event.get(), input.view());
            JsonTextPtr text(cJSON_PrintUnformatted(event.get()));
            if (!problem.empty()) fail("the event cannot be signed as given: " + problem);
            else if (!text) fail("out of memory");
            else if (write_out(std::string(text.get()) + "\n")) status = 0;
        }
    }
    // Success and the failures above meet here instead of returning early, so one pair of wipes
    // serves them.
    sodium_memzero(key, sizeof key);
    sodium_memzero(aux, sizeof aux);
    return status;
}

// The verdict goes to standard output even when it is "invalid", since it is this command's
// result; a failed read gives no verdict.
int run_verify(int argc, char **argv) {
    if (wants_help(argc, argv)) return write_out(kVerifyUsage) ? 0 : 1;
    if (argc > 1) return usage_error("verify", "unexpected argument '" + std::string(argv[1]) + "'");
    SecretText input;
    if (!read_stdin(input)) return 1;
    JsonPtr event = parse_one(input.view());
    if (!event) {
        write_out("invalid: not JSON\n");
        return 1;
    }
    std::string problem = event_problem(event.get(), input.view());
    write_out(problem.empty() ? "valid\n" : problem + "\n");
    return problem.empty() ? 0 : 1;
}
