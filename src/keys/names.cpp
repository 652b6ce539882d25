// encode and decode: NIP-19 names of keys, ids, profiles, events and addresses.
#include <charconv>
#include <cstring>

#include <cJSON.h>
#include <sodium.h>

#include "base/handles.h"
#include "keys.h"
#include "nip19.h"
#include "utils.h"

namespace {

const char *kEncodeUsage = R"(Usage: pellmire-keys encode TYPE [ARGUMENTS]

Prints the NIP-19 name of a key, an id or a pointer:
  encode npub PUBKEY           a public key (64 hex digits)
  encode note ID               an event id (64 hex digits)
  encode nsec [--key-file F | --key K]
                               a private key (hex or nsec), from standard input unless
                               --key-file or --key names it (--key warns: others can see it)
  encode nprofile --pubkey PUBKEY [--relay URL]...
  encode nevent --id ID [--relay URL]... [--author PUBKEY] [--kind N]
  encode naddr --identifier D --author PUBKEY --kind N [--relay URL]...
PUBKEY may be hex or an npub. --relay may be repeated; relays and the identifier (the "d"
tag, empty for a replaceable event) are at most 255 bytes; a kind is 0 to 4294967295. A name
is at most 5000 characters.
)";

const char *kDecodeUsage = R"(Usage: pellmire-keys decode [NAME]

Prints what a NIP-19 name (npub, nsec, note, nprofile, nevent, naddr; a "nostr:" prefix is
allowed) holds, as one JSON object:
  {"type":"npub","data":"<hex>"}              also nsec and note
  {"type":"nprofile","data":{"pubkey":"<hex>","relays":[...]}}
  {"type":"nevent","data":{"id":"<hex>","relays":[...],"author":"<hex>","kind":1}}
  {"type":"naddr","data":{"identifier":"...","pubkey":"<hex>","kind":30023,"relays":[...]}}
(author and kind of an nevent only when it has them). NAME is read from standard input when
absent; give an nsec that way, since arguments can be seen by other users.
The name's checksum, its length (at most 5000 characters), the sizes of the values and the
presence of the required ones are checked; value types it does not know are skipped.
)";

// Takes a string made up of decimal digits alone. from_chars accepts no sign or leading space for
// an unsigned type, and the end test refuses leftovers: "30023" gives 30023, "12x" stops at the x
// and fails, and "4294967296" is out of range for 32 bits.
bool parse_kind(const char *text, uint32_t &out) {
    std::string_view s = text;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// Length and digits are checked before decoding, so uppercase hex and npub names are refused
// without touching out. The copy gives the decoder a NUL-terminated string, which a string_view
// does not promise.
bool hex32(const std::string &what, std::string_view text, unsigned char *out) {
    std::string copy(text);
    bool lower = copy.size() == 64 && copy.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (!lower || nostr_hex_to_bytes(copy.c_str(), out, 32) != 0) {
        fail(what + " needs 64 lowercase hexadecimal digits, not '" + copy + "'");
        return false;
    }
    return true;
}

std::string hex_of(const unsigned char *bytes32) {
    char hex[65];
    nostr_bytes_to_hex(bytes32, 32, hex);
    return hex;
}

} // namespace

// Works in two stages: the loop puts option values into e and bare arguments into positional, then
// the branches on type check that what the type requires was given and set e.type. e.bytes holds
// the key or id to be named; an naddr uses e.author instead.
int run_encode(int argc, char **argv) {
    if (wants_help(argc, argv)) return write_out(kEncodeUsage) ? 0 : 1;
    if (argc < 2) return usage_error("encode", "encode needs a TYPE: npub, nsec, note, nprofile, nevent or naddr");
    const std::string type = argv[1];
    nostr_nip19_entity e;
    KeySource key_source;
    std::vector<std::string> positional;
    // Set by the option that gives a pointer type its main value: --pubkey, --id or --identifier.
    // A flag is needed because an empty identifier is a legitimate value and could not be told
    // from an absent one.
    bool has_special = false;
    for (int i = 2; i < argc; i++) {
        std::string_view arg = argv[i];
        // Key options are tried first and just for nsec; with another type, --key falls through to
        // the unknown option error. When one is taken, i already stands on its value and the
        // loop's increment moves past it.
        if (type == "nsec") {
            int took = take_key_option("encode", argc, argv, i, key_source);
            if (took < 0) return 1;
            if (took > 0) continue;
        }
        const bool takes_value = arg == "--pubkey" || arg == "--id" || arg == "--relay" || arg == "--author" ||
                                 arg == "--kind" || arg == "--identifier";
        // Checked once for the branches below, so that their ++i stays inside argv.
        if (takes_value && i + 1 >= argc) return usage_error("encode", std::string(arg) + " requires a value");
        if (arg == "--relay" && type != "npub" && type != "note" && type != "nsec") {
            // Relays accumulate in the order given; the other options here keep the last value
            // when repeated.
            e.relays.emplace_back(argv[++i]);
        } else if (arg == "--pubkey" && type == "nprofile") {
            if (!parse_public_key("--pubkey", argv[++i], e.bytes)) return 1;
            has_special = true;
        } else if (arg == "--id" && type == "nevent") {
            if (!hex32("--id", argv[++i], e.bytes)) return 1;
            has_special = true;
        } else if (arg == "--identifier" && type == "naddr") {
            e.identifier = argv[++i];
            has_special = true;
        } else if (arg == "--author" && (type == "nevent" || type == "naddr")) {
            if (!parse_public_key("--author", argv[++i], e.author)) return 1;
            e.has_author = true;
        } else if (arg == "--kind" && (type == "nevent" || type == "naddr")) {
            if (!parse_kind(argv[++i], e.kind)) return usage_error("encode", "--kind needs a number from 0 to 4294967295");
            e.has_kind = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" is too short to count as an option and becomes a bare argument.
            return usage_error("encode", "unknown option " + std::string(arg) + " for " + type);
        } else {
            positional.emplace_back(arg);
        }
    }
    // Also the index of the first surplus argument: "encode npub A B" wants 1 and holds 2, so
    // positional[1] names B in the error.
    const size_t wanted_positional = type == "npub" || type == "note" ? 1 : 0;
    if (positional.size() > wanted_positional) return usage_error("encode", "unexpected argument '" + positional[wanted_positional] + "'");
    if (positional.size() < wanted_positional) return usage_error("encode", "encode " + type + " needs its value as an argument");

    if (type == "npub" || type == "note") {
        e.type = type == "npub" ? NOSTR_NIP19_NPUB : NOSTR_NIP19_NOTE;
        if (!hex32(type == "npub" ? "npub" : "note", positional[0], e.bytes)) return 1;
    } else if (type == "nsec") {
        e.type = NOSTR_NIP19_NSEC;
        if (!read_private_key(key_source, e.bytes, nullptr)) return 1;
    } else if (type == "nprofile" || type == "nevent" || type == "naddr") {
        e.type = type == "nprofile" ? NOSTR_NIP19_NPROFILE : type == "nevent" ? NOSTR_NIP19_NEVENT : NOSTR_NIP19_NADDR;
        if (!has_special)
            return usage_error("encode", type == "nprofile" ? "nprofile needs --pubkey" : type == "nevent" ? "nevent needs --id" : "naddr needs --identifier");
        if (e.type == NOSTR_NIP19_NADDR && (!e.has_author || !e.has_kind)) return usage_error("encode", "naddr needs --author and --kind");
    } else {
        // Reached by "encode foo" alone; "encode foo bar" has already failed above, as an unknown
        // type wants no bare arguments.
        return usage_error("encode", "unknown type '" + type + "' (npub, nsec, note, nprofile, nevent or naddr)");
    }

    std::string text;
    int rc = nostr_nip19_encode(e, text);
    // Wiped before rc is looked at, so that the failure return is covered as well; bytes may be a
    // private key.
    sodium_memzero(e.bytes, sizeof e.bytes);
    if (rc != 0) {
        wipe(text);
        return fail("cannot encode: a relay or the identifier is longer than 255 bytes, or the name would pass 5000 characters");
    }
    text += '\n';
    bool ok = write_out(text);
    wipe(text);
    return ok ? 0 : 1;
}

int run_decode(int argc, char **argv) {
    if (wants_help(argc, argv)) return write_out(kDecodeUsage) ? 0 : 1;
    if (argc > 2) return usage_error("decode", "unexpected argument '" + std::string(argv[2]) + "'");
    SecretText input;
    // Both sources end in input, so the steps after need not care which was used, and name does
    // not point into argv[1], which may be wiped below.
    if (argc == 2) {
        if (!input.append(argv[1], std::strlen(argv[1]))) return fail("out of memory");
    } else if (!read_stdin(input)) {
        return 1;
    }
    std::string_view name = trim(input.view());
    // Comes after trimming, so white space ahead of "nostr:" does not hide the 6-character prefix;
    // the match is case-sensitive.
    if (name.starts_with("nostr:")) name.remove_prefix(6);
    nostr_nip19_entity e;
    if (nostr_nip19_decode(name, e) != 0) return fail("not a valid NIP-19 name (npub, nsec, note, nprofile, nevent or naddr)");
    // Waits for the decoded type, because until then the argument is not known to hold a private
    // key.
    if (argc == 2 && e.type == NOSTR_NIP19_NSEC) {
        warn("a private key given as an argument can be seen by other users of this machine; pass it on standard input");
        // The process list shows the arguments as they are now.
        sodium_memzero(argv[1], std::strlen(argv[1]));
    }

    JsonPtr out(cJSON_CreateObject());
    cJSON_AddStringToObject(out.get(), "type", nostr_nip19_prefix(e.type));
    // Adds the array even when there are no relays, so readers find "relays":[] and not a missing
    // member.
    auto relays = [&](cJSON *data) {
        cJSON *list = cJSON_AddArrayToObject(data, "relays");
        for (const std::string &r : e.relays) cJSON_AddItemToArray(list, cJSON_CreateString(r.c_str()));
    };
    cJSON *data = nullptr;
    switch (e.type) {
    case NOSTR_NIP19_NPUB:
    case NOSTR_NIP19_NSEC:
    case NOSTR_NIP19_NOTE: cJSON_AddStringToObject(out.get(), "data", hex_of(e.bytes).c_str()); break;
    case NOSTR_NIP19_NPROFILE:
        data = cJSON_AddObjectToObject(out.get(), "data");
        cJSON_AddStringToObject(data, "pubkey", hex_of(e.bytes).c_str());
        relays(data);
        break;
    case NOSTR_NIP19_NEVENT:
        data = cJSON_AddObjectToObject(out.get(), "data");
        cJSON_AddStringToObject(data, "id", hex_of(e.bytes).c_str());
        relays(data);
        if (e.has_author) cJSON_AddStringToObject(data, "author", hex_of(e.author).c_str());
        // A 32-bit kind fits a double exactly, so it is printed without rounding.
        if (e.has_kind) cJSON_AddNumberToObject(data, "kind", e.kind);
        break;
    case NOSTR_NIP19_NADDR:
        data = cJSON_AddObjectToObject(out.get(), "data");
        cJSON_AddStringToObject(data, "identifier", e.identifier.c_str());
        // For an naddr the pubkey comes from e.author, not e.bytes. Author and kind are required
        // in this type, so they are written without the has_author and has_kind tests that an
        // nevent needs.
        cJSON_AddStringToObject(data, "pubkey", hex_of(e.author).c_str());
        cJSON_AddNumberToObject(data, "kind", e.kind);
        relays(data);
        break;
    }
    sodium_memzero(e.bytes, sizeof e.bytes);
    JsonTextPtr text(cJSON_PrintUnformatted(out.get()));
    if (!text) return fail("out of memory");
    std::string line = std::string(text.get()) + "\n";
    const bool ok = write_out(line);
    // An nsec's hex went through these.
    wipe(line);
    // line was copied from text, so this wipe has to come after it was built; freeing the text
    // alone would leave the digits in the heap.
    sodium_memzero(text.get(), std::strlen(text.get()));
    cJSON *item = cJSON_GetObjectItemCaseSensitive(out.get(), "data");
    // The tree holds its own copy of the digits. data is a string for npub, nsec and note, and an
    // object for the pointer types, which the test passes over.
    if (cJSON_IsString(item)) sodium_memzero(item->valuestring, std::strlen(item->valuestring));
    return ok ? 0 : 1;
}
