// pellmire-keys entry: the command table and the overall usage.
#include <cstdio>
#include <cstring>
#include <string>

#include <sodium.h>

#include "keys.h"
#include "nostr_common.h"

namespace {

// Picks the command named by the first argument from a table and runs it between the start and
// cleanup of the crypto library. Help and version are answered before that, so they work even if
// the library cannot start. A command reports by its return value, which becomes the exit status.
const char *kUsage = R"(Usage: pellmire-keys COMMAND [OPTIONS]

Nostr keys, NIP-19 names, event signatures and NIP-44 encryption, on the relay's own library.

Commands:
  generate [--words 12|24] [--account N]
      A new mnemonic and its NIP-06 key: mnemonic, nsec, npub and hex.
  from-mnemonic [--account N] [--passphrase-file F | --passphrase P]
      The NIP-06 key of the mnemonic read on standard input.
  encode TYPE ...
      The NIP-19 name (npub, nsec, note, nprofile, nevent, naddr) of a key, id or pointer.
  decode [NAME]
      What a NIP-19 name holds, as JSON.
  sign [--key-file F | --key K]
      Sets pubkey, id and sig of the event read on standard input, and prints it.
  verify
      Whether the id and signature of the event read on standard input hold, and why not.
  encrypt --to PUBKEY [--key-file F | --key K]
      NIP-44 (version 2) payload of standard input for PUBKEY.
  decrypt --from PUBKEY [--key-file F | --key K]
      The plaintext of the NIP-44 payload read on standard input.

Secrets are never taken from the arguments unless asked: a private key comes from a file that
only its owner may read (--key-file, mode 0600) or from the first line of standard input;
--key and --passphrase work but warn, since other users can see arguments. A PUBKEY is hex or
an npub. 'pellmire-keys COMMAND --help' describes each command.

Options:
  -h, --help     Show this help message
  -V, --version  Show the version

Exit status: 0 on success; 1 on bad usage, input that is refused, a check that fails, or a
payload that does not decrypt.
)";

struct Command {
    const char *name;
    int (*run)(int argc, char **argv);
};

// Names are compared whole and case-sensitively, so abbreviations are not accepted. A new command
// needs an entry here and its own lines in kUsage, which is written by hand.
const Command kCommands[] = {
    {"generate", run_generate}, {"from-mnemonic", run_from_mnemonic}, {"encode", run_encode}, {"decode", run_decode},
    {"sign", run_sign},         {"verify", run_verify},               {"encrypt", run_encrypt}, {"decrypt", run_decrypt},
};

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage_error("", "no command given");
    const std::string first = argv[1];
    if (first == "-h" || first == "--help") return write_out(kUsage) ? 0 : 1;
    if (first == "-V" || first == "--version") return write_out("pellmire-keys " PELLMIRE_VERSION "\n") ? 0 : 1;
    for (const Command &c : kCommands) {
        if (first != c.name) continue;
        // sodium_init returns 1 when the library was already initialised, so only a negative
        // result is a failure.
        if (sodium_init() < 0 || nostr_init() != NOSTR_SUCCESS) return fail("cannot start the crypto library");
        // Shifts the arguments by one so that the command's name becomes its argv[0].
        // "pellmire-keys sign --key-file F" reaches run_sign with argc 3 and its options starting
        // at index 1, where the commands begin their loops.
        int status = c.run(argc - 1, argv + 1);
        // Reached only if the command returns, so commands should return a status rather than call
        // exit.
        nostr_cleanup();
        return status;
    }
    return usage_error("", "unknown command '" + first + "'");
}
