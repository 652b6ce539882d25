// pellmire-admin entry: options, the configuration file, opening the store, and the command.
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <sys/stat.h>

#include "admin.h"
#include "app/config.h"
#include "base/log.h"
#include "nip19.h"
#include "nostr_common.h"
#include "nostr/pubkey_text.h"
#include "relay/moderation_lists.h"

namespace {

// Printed word for word by --help, so the layout inside the raw string is what the user sees.
// Nothing is generated from it: command names, argument counts and option ownership are decided in
// parse_options and in the two predicates is_moderation_command and is_members_command, so a new
// command or option has to be added in both places.
const char *kUsage = R"(Usage: pellmire-admin [OPTIONS] COMMAND [ARGUMENTS]

Export, import, inspect, sync and moderate the relay's event store.

Commands:
  export [--since T] [--until T] [--kind K]... [--author PUBKEY]...
      Write the stored events to standard output, oldest first, one JSON event a line.
      --since/--until: created_at bounds (unix seconds, inclusive); --kind and --author
      (PUBKEY in hex or as an npub) may be repeated, and an event matches any of them.
      Expired events are left out.
  import [FILE]
      Check each line of FILE (standard input when absent or "-") as the relay checks an
      EVENT (id, signature, kind rules, deletions, [policy] and [limits]) and store the
      valid ones. Invalid and refused lines are reported on standard error with their line
      number and skipped; duplicates are counted. Ends with one summary line. It may
      run beside the relay: each waits for the other's commits.
  sync URL [--filter JSON] [--direction down|up|both]
      Reconcile the stored events that the filter (default {}) matches with the relay at
      URL (ws:// or wss://) by NIP-77, then download what the store lacks (down, the
      default), upload what the relay lacks (up), or both. Downloaded events are checked
      and stored as import stores them; it may run beside the relay. Ends with one summary
      line: "rounds R, have H, need N, fetched F, sent S, refused X". Against a relay
      without NIP-77, down pages through the relay's events by time instead.
  stats
      Show the database size, the number of events and of authors, and events per kind.
  upgrade
      Bring a database made by an earlier schema to the current one (stop the relay first);
      the search index is built from the stored events, with progress on standard error.
  reindex
      Rebuild the search index for the kinds of [search] kinds (after changing them), in one
      transaction, with progress on standard error; it may run beside the relay.
  create
      Make the schema's tables in a database that has none (a new SQLite file, or an empty
      PostgreSQL database).
  copy SQLITE_FILE
      Copy every event of the SQLite database SQLITE_FILE into the configured database (a
      PostgreSQL one, say), through its rules, with a progress line and a summary.

Moderation (a running relay on the same database applies each change within a second):
  ban PUBKEY [--reason R]       Refuse the pubkey's (hex or npub) events and delete its stored ones
  unban PUBKEY
  allow PUBKEY [--reason R]     Once any pubkey is allowed, only allowed ones may publish
  unallow PUBKEY
  ban-event ID [--reason R]     Refuse the event and delete it when stored
  unban-event ID
  allow-kind K                  Once any kind is allowed, only allowed kinds are accepted
  disallow-kind K
  block-ip ADDRESS [--reason R] Refuse connections from an address or range ("10.0.0.0/8")
  unblock-ip ADDRESS
  set-info name|description|icon VALUE
                                The relay information document's field, over [info]
  lists                         Print every list entry and setting
  delete --filter JSON          Delete the stored events that match a filter (or an array of
                                filters; limit plays no part) and print how many

Members, invites and roles (a running relay on the same database applies each change within a
second; changes publish the relay's signed member list, additions, removals and roles):
  relay-key                     Print the relay's pubkey (hex, then npub), making its key file
                                ([relay] key_file) when missing
  invite [--uses N] [--expires D]
                                Make an invite code (N uses, default 1; valid for D: 7d, 12h,
                                30m or seconds; default: no expiry) and print it
  invites                       Print every invite code: uses left, expiry, valid/used/expired
  revoke-invite CODE
  members                       Print every member and its roles
  add-member PUBKEY             (allow and unallow do the same unless [policy] access is "open")
  remove-member PUBKEY
  roles                         Print every role
  create-role ID [--label L] [--description D] [--color HUE] [--order N]
  edit-role ID [--label L] [--description D] [--color HUE] [--order N]
  delete-role ID
  assign-role PUBKEY ID         The role must exist; a pubkey that is no member becomes one
  unassign-role PUBKEY ID

Options:
  -c, --config FILE    Configuration file (default: pellmire.toml when present); its
                       [database] path, [policy] and [limits] apply
  -d, --database PATH  Database file (default: [database] path, else db/pellmire.db);
                       it must exist and hold the tables of db/schema.sql; or a
                       postgresql:// URL (default with [database] backend = "postgresql":
                       its url), whose database holds those of db/schema-postgresql.sql
  -h, --help           Show this help message

Exit status: 0 on success, also when import skipped lines (the summary counts them);
1 on bad usage, a configuration error, a database that cannot be opened, or a read,
write or database error part way through (import: what was committed stays stored).
)";

// Returns false in every case, so that parse_options can report a problem and give up in one
// return statement; main then turns that false into exit status 1.
bool usage_error(const std::string &message) {
    admin_error(message);
    std::fputs("Try 'pellmire-admin --help'.\n", stderr);
    return false;
}

// Takes the whole text or nothing: from_chars stops at the first character that is no digit, so
// "12x" leaves end before the x and fails. A leading space or plus sign fails too, a minus sign is
// read, and a number beyond int64_t sets ec. After a failure out may already hold the digits read,
// so callers must not use it.
bool parse_integer(std::string_view text, int64_t &out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Filled by parse_options and then only read by main. The has_ and _options flags record that an
// option was given at all, because whether it fits the command can be checked only once the
// command is known.
struct Options {
    std::string command;
    // Empty means that -c was not given; main then looks for pellmire.toml in the working
    // directory.
    std::string config_path;
    std::string database_path;
    std::string import_path; // empty or "-": standard input; for copy, the SQLite file
    std::vector<std::string> arguments; // after the command
    std::string reason, filter;
    bool has_reason = false, has_filter = false;
    // Set by --since, --until, --kind and --author alike, so that one check after the loop can
    // refuse them with any other command.
    bool export_options = false;
    ScanOptions export_filter;
    bool sync_options = false;
    SyncOptions sync;
    // Keyed by the option's full spelling, dashes included, which is also how run_members looks it
    // up. A repeated option overwrites its earlier value, whereas --kind and --author collect
    // theirs.
    std::map<std::string, std::string> member_options; // --uses, --expires, --label, ...
    bool help = false;
};

// Options may come before or after the command; export's own options only with export.
bool parse_options(int argc, char **argv, Options &o) {
    // The words that are no options, in the order given: the first one is the command and the rest
    // are its arguments. In "--kind 1 export" the 1 is consumed as a value, so export is still the
    // first word here.
    std::vector<std::string> positional;
    for (int i = 1; i < argc; i++) {
        std::string_view arg = argv[i];
        // Moves i on to the option's value, so the loop does not look at that word again. The
        // value is taken whatever it looks like, which is how "--since -5" can pass a negative
        // number; only the end of the command line counts as a missing value.
        auto value = [&](std::string &out) {
            if (i + 1 >= argc) return usage_error(std::string(arg) + " requires a value");
            out = argv[++i];
            return true;
        };
        std::string text;
        if (arg == "-h" || arg == "--help") {
            // Stops reading at once, so no command is needed and later words are not checked. An
            // error in a word before -h still wins, since the loop has already returned by then.
            o.help = true;
            return true;
        } else if (arg == "-c" || arg == "--config") {
            if (!value(o.config_path)) return false;
        } else if (arg == "-d" || arg == "--database") {
            if (!value(o.database_path)) return false;
        } else if (arg == "--since" || arg == "--until") {
            bool since = arg == "--since";
            if (!value(text)) return false;
            // A reference into the filter, so the parsed number lands in the right bound directly.
            // The matching has_ flag is set only after the parse succeeds, which keeps a bound of
            // 0 distinct from no bound.
            int64_t &bound = since ? o.export_filter.since : o.export_filter.until;
            if (!parse_integer(text, bound)) return usage_error(std::string(arg) + " needs unix seconds, not '" + text + "'");
            (since ? o.export_filter.has_since : o.export_filter.has_until) = true;
            o.export_options = true;
        } else if (arg == "--kind") {
            if (!value(text)) return false;
            int64_t kind = 0;
            // The number is parsed as 64 bits wide first, so that 70000 or -1 is refused by the
            // range test instead of wrapping into some other kind.
            if (!parse_integer(text, kind) || kind < 0 || kind > 65535)
                return usage_error("--kind needs a kind from 0 to 65535, not '" + text + "'");
            o.export_filter.kinds.push_back(kind);
            o.export_options = true;
        } else if (arg == "--author") {
            if (!value(text)) return false;
            std::string hex;
            // Accepts hex or npub and hands on the converted hex string, so the export filter
            // holds a single form whichever one was typed.
            if (nostr_pubkey_from_text(text, hex) != NOSTR_SUCCESS)
                return usage_error("--author needs a pubkey: " + pubkey_text_problem(text));
            o.export_filter.authors.push_back(hex);
            o.export_options = true;
        } else if (arg == "--reason") {
            if (!value(o.reason)) return false;
            o.has_reason = true;
        } else if (arg == "--filter") {
            // sync's filter, or delete's
            if (!value(o.filter)) return false;
            // Kept twice because the consumers differ: run_sync reads it from the SyncOptions,
            // while run_moderation gets o.filter for delete. has_filter tells an absent filter
            // from an empty one.
            o.sync.filter = o.filter;
            o.has_filter = true;
        } else if (arg == "--direction") {
            if (!value(text)) return false;
            if (text == "down") o.sync.direction = SyncDirection::Down;
            else if (text == "up") o.sync.direction = SyncDirection::Up;
            else if (text == "both") o.sync.direction = SyncDirection::Both;
            else return usage_error("--direction needs down, up or both, not '" + text + "'");
            o.sync_options = true;
        } else if (arg == "--uses" || arg == "--expires" || arg == "--label" || arg == "--description" ||
                   arg == "--color" || arg == "--order") {
            if (!value(text)) return false;
            o.member_options[std::string(arg)] = text;
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" has size 1 and does not come here; it becomes a positional word, which is
            // what lets "import -" name standard input.
            return usage_error("unknown option " + std::string(arg));
        } else {
            positional.emplace_back(arg);
        }
    }
    if (positional.empty()) return usage_error("no command given");
    o.command = positional[0];
    // Both predicates are evaluated once here and steer the checks below: member commands take
    // their argument count from members_command_arguments, the others from the table further down.
    const bool moderation = is_moderation_command(o.command);
    const bool members = is_members_command(o.command);
    if (o.command != "export" && o.command != "import" && o.command != "stats" && o.command != "upgrade" &&
        o.command != "sync" && o.command != "create" && o.command != "copy" && o.command != "reindex" && !moderation &&
        !members)
        return usage_error("unknown command '" + o.command + "'");
    // Refuses a member option given with a foreign command instead of ignoring it: "--uses 3
    // create-role x" fails with "--uses belongs to invite". The map is sorted, so with several
    // misplaced options the alphabetically first one is reported.
    for (const auto &[option, _] : o.member_options) {
        const bool invite = option == "--uses" || option == "--expires";
        if (invite ? o.command != "invite" : o.command != "create-role" && o.command != "edit-role")
            return usage_error(option + (invite ? " belongs to invite" : " belongs to create-role and edit-role"));
    }
    if (o.export_options && o.command != "export")
        return usage_error("--since, --until, --kind and --author belong to export");
    // Only --direction sets this flag. --filter has its own check below because delete takes it as
    // well.
    if (o.sync_options && o.command != "sync") return usage_error("--filter and --direction belong to sync");
    const bool takes_reason = o.command == "ban" || o.command == "allow" || o.command == "ban-event" || o.command == "block-ip";
    if (o.has_reason && !takes_reason) return usage_error("--reason belongs to ban, allow, ban-event and block-ip");
    if (o.has_filter && o.command != "delete" && o.command != "sync") return usage_error("--filter and --direction belong to sync (--filter to delete too)");
    // Without this test a bare "delete" would go on to run_moderation with an empty filter text.
    if (o.command == "delete" && !o.has_filter) return usage_error("delete needs --filter");
    o.arguments.assign(positional.begin() + 1, positional.end());
    if (members) {
        // The exact count, neither more nor fewer. run_members indexes its arguments without
        // looking at their number, so it relies on this check having passed.
        const size_t wanted = members_command_arguments(o.command);
        if (o.arguments.size() > wanted) return usage_error("unexpected argument '" + o.arguments[wanted] + "'");
        if (o.arguments.size() < wanted)
            return usage_error(o.command + " needs " + (wanted == 2 ? "a pubkey and a role id" : "a value"));
        return true;
    }
    // An upper limit on the arguments, with the lower one tested separately below. The conditions
    // are tried in order: import gives 1, set-info gives 2, stats gives 0 because it is no
    // moderation command, lists and delete give 0 by name, and what remains, such as ban, gives 1.
    size_t wanted = o.command == "import" || o.command == "sync" || o.command == "copy" ? 1
                    : o.command == "set-info"                    ? 2
                    : !moderation || o.command == "lists" || o.command == "delete" ? 0
                                                                                   : 1;
    // arguments[wanted] is the first word too many, and it exists because the size is larger than
    // wanted. For "stats now" wanted is 0 and the message names 'now'.
    if (o.arguments.size() > wanted) return usage_error("unexpected argument '" + o.arguments[wanted] + "'");
    if (o.command == "sync" && o.arguments.empty()) return usage_error("sync needs the relay's URL");
    if (o.command == "copy" && o.arguments.empty()) return usage_error("copy needs the SQLite file to copy from");
    // Moderation commands must have their full count. import is left out of the lower limit on
    // purpose, as its file may be absent, and sync and copy were tested above with messages of
    // their own.
    if (moderation && o.arguments.size() < wanted) return usage_error(o.command + " needs " + (wanted == 2 ? "a name and a value" : "a value"));
    // copy borrows import_path for its source database; main passes it to open_store for copy and
    // to fopen for import.
    if ((o.command == "import" || o.command == "copy") && !o.arguments.empty()) o.import_path = o.arguments[0];
    if (o.command == "sync") o.sync.url = o.arguments[0];
    return true;
}

// Closes what main opened on every path.
struct OpenFile {
    std::FILE *file = nullptr;
    ~OpenFile() {
        if (file && file != stdin) std::fclose(file);
    }
};

} // namespace

int main(int argc, char **argv) {
    log_set_enabled(false);
    Options options;
    // The message is already on standard error at this point, so only the exit status is left to
    // give.
    if (!parse_options(argc, argv, options)) return 1;
    if (options.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    struct stat st;
    // A path given with -c is used even when no such file exists, so load_config gets to refuse
    // it. The default name is used only when stat finds it; otherwise the string stays empty and
    // the settings keep their built-in values.
    std::string config_file = !options.config_path.empty() ? options.config_path
                              : stat("pellmire.toml", &st) == 0 ? "pellmire.toml"
                                                                : "";
    if (!config_file.empty()) {
        std::string error;
        if (!load_config(config_file, error, nullptr)) {
            admin_error("invalid configuration: " + error);
            return 1;
        }
    }
    // The database: -d, else [database]; a URL names a PostgreSQL one.
    std::string database = !options.database_path.empty()                              ? options.database_path
                           : g_database_backend_setting == DatabaseBackend::Postgresql ? g_database_url_setting
                                                                                       : g_database_path_setting;
    const bool postgresql = is_postgresql_url(database);
    // On a connection of its own, before the store opens: the store works on the current schema only.
    if (options.command == "upgrade") return postgresql ? run_upgrade_postgresql(database) : run_upgrade(database);
    // Returns before open_store like upgrade, since a database without tables is exactly what this
    // command is given.
    if (options.command == "create") return run_create(postgresql, database);
    if (options.command == "reindex") {
        return postgresql ? run_reindex_postgresql(database) : run_reindex(database);
    }

    // Needs the core library for the key but no event store, so it is answered here and works when
    // no database can be opened. Being an early return, it pairs its own nostr_init and
    // nostr_cleanup.
    if (options.command == "relay-key") {
        if (nostr_init() != NOSTR_SUCCESS) {
            admin_error("cannot start the core library");
            return 1;
        }
        int status = run_relay_key();
        nostr_cleanup();
        return status;
    }

    // Opened before the library and the store, so that a mistyped file name ends the run with
    // nothing to undo.
    OpenFile input;
    std::string input_name = "<stdin>";
    if (options.command == "import") {
        if (options.import_path.empty() || options.import_path == "-") {
            input.file = stdin;
        } else {
            input_name = options.import_path;
            input.file = std::fopen(input_name.c_str(), "r");
            if (!input.file) {
                admin_error("cannot open " + input_name + ": " + std::strerror(errno));
                return 1;
            }
        }
    }
    // From here on each return has to call nostr_cleanup first, after any open store has been
    // stopped and released.
    if (nostr_init() != NOSTR_SUCCESS) {
        admin_error("cannot start the core library");
        return 1;
    }
    std::unique_ptr<EventStore> store = open_store(database);
    if (!store) {
        nostr_cleanup();
        return 1;
    }
    // The lists apply to import as to the relay.
    refresh_moderation(*store, true);
    // Stays null except for copy. If it cannot be opened, the target store is already running and
    // has to be stopped before leaving.
    std::unique_ptr<EventStore> source;
    if (options.command == "copy") {
        source = open_store(options.import_path);
        if (!source) {
            store->stop();
            store.reset();
            nostr_cleanup();
            return 1;
        }
    }
    // The order of the tests matters: allow and unallow are moderation commands too, so the
    // membership case must be tried first or they would always reach run_moderation. The final
    // else is stats alone, because parse_options refuses unknown names and upgrade, create,
    // reindex and relay-key have returned above.
    int status = 0;
    // Once the relay is not open, the allowed pubkeys are its members.
    if ((options.command == "allow" || options.command == "unallow") && g_policy.access != Access::Open)
        status = run_members(*store, options.command == "allow" ? "add-member" : "remove-member", options.arguments,
                             options.member_options);
    else if (is_members_command(options.command))
        status = run_members(*store, options.command, options.arguments, options.member_options);
    else if (is_moderation_command(options.command))
        status = run_moderation(*store, options.command, options.arguments, options.reason, options.filter);
    else if (options.command == "export")
        status = run_export(*store, options.export_filter);
    else if (options.command == "import")
        status = run_import(*store, input.file, input_name);
    else if (options.command == "copy")
        status = run_copy(*source, *store);
    else if (options.command == "sync")
        status = run_sync(*store, options.sync);
    else
        status = run_stats(*store);
    // Both stores are released by hand, before nostr_cleanup. Left to their destructors they would
    // go only when main returns, which is after the library has been shut down.
    if (source) source->stop();
    source.reset();
    store->stop();
    store.reset();
    nostr_cleanup();
    return status;
}
