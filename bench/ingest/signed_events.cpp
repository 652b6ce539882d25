/*
 * Builds a chain of signed notes in memory and times signature checks over them.
 * make_signed_events makes the keys first, then takes each event through a fixed order: JSON
 * without id and sig, serialization, SHA-256 digest, signature over the digest, and then the two
 * remaining members and the message text. raw_verify_rate works on the binary digest, key and
 * signature kept beside the text, so no JSON or hex work enters its figure.
 */
#include "signed_events.h"

#include <chrono>
#include <cstring>
#include <ctime>

#include <cJSON.h>

#include "nostr/event_check.h"
#include "base/handles.h"
#include "nostr_secp256k1.h"
#include "utils.h"

namespace {

// One character more than the digits need leaves room for a C terminator, and resize cuts it off:
// 32 bytes take a 65-character buffer and give 64 characters.
std::string hex_of(const unsigned char *bytes, size_t len) {
    std::string hex(2 * len + 1, '\0');
    nostr_bytes_to_hex(bytes, len, hex.data());
    hex.resize(2 * len);
    return hex;
}

struct Author {
    unsigned char secret[32];
    unsigned char pubkey[32];
    std::string pubkey_hex;
};

// Zero and values from the group order upwards are no valid secp256k1 secret key, so a rejected
// draw is repeated, up to eight draws in all. A failing random source ends it at once.
bool make_author(Author &author) {
    for (int attempt = 0; attempt < 8; attempt++) {
        if (!nostr_secp256k1_get_random_bytes(author.secret, sizeof author.secret)) return false;
        if (nostr_ec_public_key_from_private_key(author.secret, author.pubkey) == 0) {
            author.pubkey_hex = hex_of(author.pubkey, sizeof author.pubkey);
            return true;
        }
    }
    return false;
}

// A note of about the size people write (the whole message is some 560 bytes), with the tags most
// notes carry: a topic, a mention and a reply to an earlier event.
JsonPtr unsigned_event(size_t index, const Author &author, const Author &mentioned, const std::string &reply_to,
                       long long created_at) {
    JsonPtr event(cJSON_CreateObject());
    if (!event) return nullptr;
    cJSON_AddStringToObject(event.get(), "pubkey", author.pubkey_hex.c_str());
    cJSON_AddNumberToObject(event.get(), "created_at", static_cast<double>(created_at));
    cJSON_AddNumberToObject(event.get(), "kind", 1);
    cJSON *tags = cJSON_AddArrayToObject(event.get(), "tags");
    // The benchmark's final check expects three stored tags for each accepted event, so a row
    // added or removed here has to be matched there.
    const char *rows[][2] = {{"t", "pellmire-bench"}, {"p", mentioned.pubkey_hex.c_str()}, {"e", reply_to.c_str()}};
    for (const auto &row : rows) {
        cJSON *tag = cJSON_CreateArray();
        cJSON_AddItemToArray(tag, cJSON_CreateString(row[0]));
        cJSON_AddItemToArray(tag, cJSON_CreateString(row[1]));
        cJSON_AddItemToArray(tags, tag);
    }
    std::string content = "Ingest benchmark note " + std::to_string(index) +
                          ": a short text of the length a person types into a client before sending it.";
    cJSON_AddStringToObject(event.get(), "content", content.c_str());
    return event;
}

} // namespace

bool make_signed_events(size_t count, size_t authors, std::vector<SignedEvent> &out, std::string &error) {
    std::vector<Author> keys(authors == 0 ? 1 : authors);
    for (Author &author : keys)
        if (!make_author(author)) {
            error = "cannot make a key";
            return false;
        }
    out.clear();
    out.reserve(count);
    const long long now = static_cast<long long>(std::time(nullptr));
    // The first event replies to a made-up id; every later one to the event before it.
    std::string previous_id(64, 'a');
    std::string serialized;
    for (size_t i = 0; i < count; i++) {
        // Keys go round robin and the mention goes to the next one: with 64 keys, event 63 is by
        // key 63 and mentions key 0.
        const Author &author = keys[i % keys.size()];
        const Author &mentioned = keys[(i + 1) % keys.size()];
        JsonPtr event = unsigned_event(i, author, mentioned, previous_id, now);
        SignedEvent signed_event;
        serialized.clear();
        // The digest covers the members as they stand here; changing one of them later would leave
        // the event with a wrong id and signature.
        if (!event || !serialize_event_for_id(event.get(), serialized) ||
            nostr_sha256(reinterpret_cast<const unsigned char *>(serialized.data()), serialized.size(),
                         signed_event.digest) != 0 ||
            nostr_schnorr_sign(author.secret, signed_event.digest, signed_event.sig) != 0) {
            error = "cannot sign event " + std::to_string(i);
            return false;
        }
        std::memcpy(signed_event.pubkey, author.pubkey, sizeof signed_event.pubkey);
        signed_event.id = hex_of(signed_event.digest, sizeof signed_event.digest);
        cJSON_AddStringToObject(event.get(), "id", signed_event.id.c_str());
        cJSON_AddStringToObject(event.get(), "sig", hex_of(signed_event.sig, sizeof signed_event.sig).c_str());
        JsonTextPtr text(cJSON_PrintUnformatted(event.get()));
        if (!text) {
            error = "out of memory";
            return false;
        }
        signed_event.message = "[\"EVENT\"," + std::string(text.get()) + "]";
        // Copied before the move below, which may leave signed_event.id empty.
        previous_id = signed_event.id;
        out.push_back(std::move(signed_event));
    }
    return true;
}

// min_seconds must be above 0, or the loop does not run and the rate is 0/0. The clock is read
// after a whole batch, so count and time cover the same work: 1024 verifies in 0.0512 s give 20000
// per second.
double raw_verify_rate(const std::vector<SignedEvent> &events, double min_seconds) {
    if (events.empty()) return 0;
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    size_t verified = 0;
    double elapsed = 0;
    // Checking the clock once per 256 verifies keeps its cost out of the figure.
    while (elapsed < min_seconds) {
        for (int i = 0; i < 256; i++, verified++) {
            const SignedEvent &e = events[verified % events.size()];
            nostr_secp256k1_xonly_pubkey key;
            if (!nostr_secp256k1_xonly_pubkey_parse(&key, e.pubkey) ||
                nostr_secp256k1_schnorrsig_verify(e.sig, e.digest, &key) != 1)
                return 0;
        }
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    }
    return static_cast<double>(verified) / elapsed;
}
