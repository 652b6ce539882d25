// generate and from-mnemonic: BIP-39 sentences and the NIP-06 key of an account,
// m/44'/1237'/<account>'/0/0.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <sodium.h>

#include "keys.h"
#include "nip19.h"
#include "utils.h"

namespace {

// Makes a new mnemonic, or reads an existing one, and prints the Nostr keys derived from it. Both
// commands parse their options and end in print_keys, which goes from mnemonic and passphrase to a
// seed, from the seed to a root key, and along a fixed path to the account's key. A generated
// mnemonic is printed with its keys, while one that was read is first tidied and validated and is
// not printed back. Secrets are kept in SecretText or in arrays wiped after use.
constexpr uint32_t HARDENED = 0x80000000u;

const char *kGenerateUsage = R"(Usage: pellmire-keys generate [--words 12|24] [--account N]

Makes a new BIP-39 mnemonic from the system's random source and prints it with the key of
its account N (NIP-06: m/44'/1237'/N'/0/0, no passphrase), as:
  mnemonic: <words>
  nsec: nsec1...
  npub: npub1...
  private_key: <64 hex digits>
  public_key: <64 hex digits>
Keep the mnemonic and the private key secret: anyone who has either has the key.

Options:
  --words 12|24   length of the mnemonic (default 12)
  --account N     account number, 0 to 2147483647 (default 0)
)";

const char *kFromMnemonicUsage = R"(Usage: pellmire-keys from-mnemonic [--account N] [--passphrase-file F | --passphrase P]

Reads a BIP-39 mnemonic (English list, 12 to 24 words, any white space between them) on
standard input, checks its checksum, and prints the key of account N as generate does
(without the mnemonic). The mnemonic and passphrase are normalised to NFKD for the seed.

Options:
  --account N          account number, 0 to 2147483647 (default 0)
  --passphrase-file F  the BIP-39 passphrase, from a file of mode 0600 (one trailing newline
                       is not part of it)
  --passphrase P       the passphrase as an argument: other users can see it (a warning says so)
)";

bool parse_account(const std::string &command, const char *text, uint32_t &out) {
    std::string_view s = text;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Requires the whole argument to be digits: "12x" stops early, while "-1" and "+1" do not
    // parse as unsigned. The upper bound keeps the top bit free for the hardened mark, so
    // 2147483647 passes and 2147483648 is refused. On refusal out is left unchanged.
    if (ec != std::errc() || end != s.data() + s.size() || s.empty() || v >= HARDENED) {
        usage_error(command, "--account needs a number from 0 to 2147483647, not '" + std::string(s) + "'");
        return false;
    }
    out = static_cast<uint32_t>(v);
    return true;
}

// Derives account's key from a (checked) mnemonic and prints it; the mnemonic line first when
// show_mnemonic. Every secret it made is wiped before it returns.
int print_keys(const char *mnemonic, const char *passphrase, uint32_t account, bool show_mnemonic) {
    unsigned char seed[64];
    nostr_hd_key root{}, key{};
    // The first three steps are hardened, marked by the top bit: 44 becomes 0x8000002C and 1237
    // becomes 0x800004D5. OR acts as addition here because parse_account keeps account below that
    // bit.
    const uint32_t path[5] = {44 | HARDENED, 1237 | HARDENED, account | HARDENED, 0, 0};
    unsigned char pub[32];
    char nsec[NOSTR_NIP19_KEY_SIZE], npub[NOSTR_NIP19_KEY_SIZE], priv_hex[65], pub_hex[65];
    int status = 1;
    if (nostr_bip39_mnemonic_to_seed(mnemonic, passphrase, seed, sizeof seed) != 0) {
        fail("cannot make the seed (out of memory)");
    } else if (nostr_bip32_key_from_seed(seed, sizeof seed, &root) != 0 || nostr_bip32_derive_path(&root, path, 5, &key) != 0 ||
               nostr_ec_public_key_from_private_key(key.private_key, pub) != 0) {
        // BIP-32 skips such a key; the odds are below 2^-127.
        fail("this account's key cannot be derived; use another account");
    } else if (nostr_nip19_encode_key("nsec", key.private_key, nsec) != 0 || nostr_nip19_encode_key("npub", pub, npub) != 0) {
        fail("cannot encode the key");
    } else {
        nostr_bytes_to_hex(key.private_key, 32, priv_hex);
        nostr_bytes_to_hex(pub, 32, pub_hex);
        SecretText out;
        bool ok = true;
        struct Line {
            const char *label, *value;
        };
        const Line lines[] = {{"mnemonic: ", mnemonic}, {"nsec: ", nsec}, {"npub: ", npub}, {"private_key: ", priv_hex}, {"public_key: ", pub_hex}};
        for (const Line &l : lines) {
            // Compares pointers, not text: it recognises the mnemonic's line because that entry
            // holds the very pointer passed in.
            if (l.value == mnemonic && !show_mnemonic) continue;
            // Once an append fails, ok stops all later ones. The lines are gathered before
            // writing, so running out of memory prints no partial set of keys.
            ok = ok && out.append(l.label, std::strlen(l.label)) && out.append(l.value, std::strlen(l.value)) && out.append("\n", 1);
        }
        if (!ok) fail("out of memory");
        else if (write_out(out.view())) status = 0;
    }
    // Every branch above falls through to this point; an early return added there would leave the
    // seed and private key on the stack. The public values pub, npub and pub_hex need no wiping.
    sodium_memzero(seed, sizeof seed);
    sodium_memzero(&root, sizeof root);
    sodium_memzero(&key, sizeof key);
    sodium_memzero(nsec, sizeof nsec);
    sodium_memzero(priv_hex, sizeof priv_hex);
    return status;
}

} // namespace

int run_generate(int argc, char **argv) {
    if (wants_help(argc, argv)) return write_out(kGenerateUsage) ? 0 : 1;
    size_t entropy_len = 16;
    uint32_t account = 0;
    for (int i = 1; i < argc; i++) {
        std::string_view arg = argv[i];
        if ((arg == "--words" || arg == "--account") && i + 1 >= argc) return usage_error("generate", std::string(arg) + " requires a value");
        if (arg == "--words") {
            std::string_view w = argv[++i];
            if (w != "12" && w != "24") return usage_error("generate", "--words needs 12 or 24, not '" + std::string(w) + "'");
            // BIP-39 adds one checksum bit per 32 bits of entropy and spends 11 bits on a word:
            // 128 + 4 = 132 bits make 12 words, 256 + 8 = 264 make 24.
            entropy_len = w == "12" ? 16 : 32;
        } else if (arg == "--account") {
            if (!parse_account("generate", argv[++i], account)) return 1;
        } else {
            return usage_error("generate", "unexpected argument '" + std::string(arg) + "'");
        }
    }
    unsigned char entropy[32];
    // English BIP-39 words have at most 8 letters, so 9 bytes a word covers each with its
    // following space or, for the last, the NUL: 216 bytes for 24 words.
    char mnemonic[24 * 9];
    if (nostr_random_bytes(entropy, entropy_len) != 0) return fail("cannot read the system's random source");
    int status = nostr_bip39_mnemonic_from_bytes(entropy, entropy_len, mnemonic) == 0 ? print_keys(mnemonic, "", account, true)
                                                                                       : fail("cannot make the mnemonic");
    sodium_memzero(entropy, sizeof entropy);
    sodium_memzero(mnemonic, sizeof mnemonic);
    return status;
}

int run_from_mnemonic(int argc, char **argv) {
    if (wants_help(argc, argv)) return write_out(kFromMnemonicUsage) ? 0 : 1;
    uint32_t account = 0;
    SecretText passphrase;
    for (int i = 1; i < argc; i++) {
        std::string_view arg = argv[i];
        if ((arg == "--account" || arg == "--passphrase" || arg == "--passphrase-file") && i + 1 >= argc)
            return usage_error("from-mnemonic", std::string(arg) + " requires a value");
        if (arg == "--account") {
            if (!parse_account("from-mnemonic", argv[++i], account)) return 1;
        } else if (arg == "--passphrase") {
            warn("a passphrase given with --passphrase can be seen by other users of this machine; prefer --passphrase-file");
            char *value = argv[++i];
            // Both passphrase options clear what an earlier one stored, so the last one given
            // wins.
            passphrase.clear();
            if (!passphrase.append(value, std::strlen(value))) return fail("out of memory");
            // Overwrites the argument in the process's own memory once it has been copied; the
            // copy has to come first.
            sodium_memzero(value, std::strlen(value));
        } else if (arg == "--passphrase-file") {
            passphrase.clear();
            if (!read_secret_file(argv[++i], passphrase)) return 1;
            std::string_view p = passphrase.view();
            // Removes one line ending at most: "abc" with CR LF loses 2 of its 5 bytes, while a
            // file ending in two newlines keeps the first. Other white space stays, since it
            // counts in the passphrase.
            size_t cut = p.ends_with("\r\n") ? 2 : p.ends_with("\n") ? 1 : 0;
            SecretText kept;
            // p points into passphrase's own buffer, so the shortened text must be copied to kept
            // before passphrase is cleared. SecretText can drop bytes only from its front, hence
            // the round trip.
            if (!kept.append(p.data(), p.size() - cut)) return fail("out of memory");
            passphrase.clear();
            if (!passphrase.append(kept.c_str(), kept.size())) return fail("out of memory");
        } else {
            return usage_error("from-mnemonic", "unexpected argument '" + std::string(arg) + "'");
        }
    }
    SecretText input, words;
    if (!read_stdin(input)) return 1;
    // Words separated by single spaces, as the checksum check reads them.
    std::string_view rest = input.view();
    for (;;) {
        // Trimming first means the text begins with a word, so runs of spaces or newlines never
        // produce an empty one.
        rest = trim(rest);
        if (rest.empty()) break;
        size_t end = rest.find_first_of(" \t\r\n\v\f");
        std::string_view word = rest.substr(0, end);
        // The separator goes in only when a word is already held, so "  a \n b " becomes "a b"
        // with no space at either end.
        if ((words.size() && !words.append(" ", 1)) || !words.append(word.data(), word.size())) return fail("out of memory");
        // No white space after the word means it was the last one; substr(0, npos) has already
        // taken it whole.
        if (end == std::string_view::npos) break;
        rest = rest.substr(end);
    }
    // Validation has to precede print_keys, which takes the mnemonic as checked: a seed can be
    // made from any text, so a mistyped word would otherwise yield a different key without an
    // error. Empty input is refused here too.
    if (nostr_bip39_mnemonic_validate(words.c_str()) != 0)
        return fail("the mnemonic is not 12, 15, 18, 21 or 24 words of the English BIP-39 list with a matching checksum");
    return print_keys(words.c_str(), passphrase.c_str(), account, false);
}
