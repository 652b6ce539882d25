/*
 * Carries out the admin commands that edit the moderation lists, change a relay setting, print
 * both, or delete stored events by filter. is_moderation_command tells which names run_moderation
 * takes; run_moderation hands delete and lists to their own functions and looks the list edits up
 * in one table. A filter or list value is checked before the store is touched, so a malformed one
 * changes nothing. Results go to stdout and errors through admin_error to stderr, with 0 returned
 * on success and 1 on failure.
 */
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <cJSON.h>

#include "admin.h"
#include "base/handles.h"
#include "nip19.h"
#include "nostr_common.h"
#include "nostr/filter_parse.h"
#include "nostr/pubkey_text.h"
#include "store/moderation.h"

namespace {

// One row of the command table: which list is edited, and whether the value is put in or taken
// out. Rows are filled by position, so the field order matters.
struct ListCommand {
    ModerationList list;
    bool add;
    const char *done; // what the line says, before the value
};

// Built on the first call and kept for the whole run, so references into it stay valid.
// is_moderation_command reads the same table, so a new row is at once an accepted command.
const std::map<std::string, ListCommand> &list_commands() {
    static const std::map<std::string, ListCommand> commands = {
        {"ban", {ModerationList::BannedPubkey, true, "banned"}},
        {"unban", {ModerationList::BannedPubkey, false, "unbanned"}},
        {"allow", {ModerationList::AllowedPubkey, true, "allowed"}},
        {"unallow", {ModerationList::AllowedPubkey, false, "no longer allowed"}},
        {"ban-event", {ModerationList::BannedEvent, true, "banned event"}},
        {"unban-event", {ModerationList::BannedEvent, false, "unbanned event"}},
        {"allow-kind", {ModerationList::AllowedKind, true, "allowed kind"}},
        {"disallow-kind", {ModerationList::AllowedKind, false, "no longer allowed kind"}},
        {"block-ip", {ModerationList::BlockedIp, true, "blocked"}},
        {"unblock-ip", {ModerationList::BlockedIp, false, "unblocked"}},
    };
    return commands;
}

// A filter that names nothing would match every stored event: refused, so that a slip of the
// keyboard does not empty the relay.
bool filter_has_condition(const Filter &f) {
    // A limit does not count as a condition, so {"limit":5} is refused. matches_nothing does
    // count, because such a filter can delete nothing.
    return !f.ids.empty() || !f.authors.empty() || !f.kinds.empty() || !f.tags.empty() || f.has_since || f.has_until ||
           f.matches_nothing;
}

// True for exactly 64 characters of 0-9 and a-f. Uppercase fails, since NIP-01 writes ids and
// pubkeys in lowercase.
bool lower_hex64(const char *text) {
    if (std::strlen(text) != 64) return false;
    for (const char *c = text; *c; c++)
        if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f'))) return false;
    return true;
}

// A filter the relay would read as matching nothing because of a wrong type or value: deleting
// with it would delete 0 events and say nothing of the slip. What is wrong, or "".
std::string filter_problem(const cJSON *object) {
    // Returns at the first problem, so one slip is told at a time. A key not named below is passed
    // over here; if nothing else is set, filter_has_condition refuses the filter later.
    for (const cJSON *member = object->child; member; member = member->next) {
        const std::string name = member->string ? member->string : "";
        const bool hex_list = name == "ids" || name == "authors";
        // Tag conditions are '#' and one more character, such as "#e". Their items only have to be
        // strings, while ids and authors also get the hex checks below.
        if (hex_list || (name.size() == 2 && name[0] == '#')) {
            if (!cJSON_IsArray(member)) return "'" + name + "' must be an array of strings";
            for (const cJSON *item = member->child; item; item = item->next) {
                if (!cJSON_IsString(item)) return "'" + name + "' must be an array of strings";
                if (name == "authors" && !lower_hex64(item->valuestring)) {
                    // An empty problem means the text does name a pubkey, only not in the form a
                    // filter takes. That separates an npub from plain garbage.
                    const std::string problem = pubkey_text_problem(item->valuestring);
                    if (problem.empty()) return "'authors' holds an npub: a filter takes hex pubkeys (pellmire-keys decode gives the hex)";
                    return "'authors' holds something that is not a pubkey: " + problem;
                }
                if (name == "ids" && !lower_hex64(item->valuestring))
                    return "'ids' holds '" + std::string(item->valuestring) + "', not an event id of 64 lowercase hex characters";
            }
        } else if (name == "kinds") {
            if (!cJSON_IsArray(member)) return "'kinds' must be an array of integers";
            // cJSON keeps numbers as doubles. The round trip through int64_t drops a fraction, so
            // 1.5 becomes 1, differs and is refused, while 1.0 passes.
            for (const cJSON *item = member->child; item; item = item->next)
                if (!cJSON_IsNumber(item) || item->valuedouble != static_cast<double>(static_cast<int64_t>(item->valuedouble)) ||
                    item->valuedouble < 0 || item->valuedouble > 65535)
                    return "'kinds' must be an array of integers from 0 to 65535";
        } else if (name == "since" || name == "until") {
            // A quoted time such as "1700000000" is a JSON string, not a number, and is refused
            // here.
            if (!cJSON_IsNumber(member) || member->valuedouble != static_cast<double>(static_cast<int64_t>(member->valuedouble)))
                return "'" + name + "' must be an integer (unix seconds)";
        }
    }
    return "";
}

int run_delete(EventStore &store, const std::string &text) {
    const char *end = nullptr;
    // The last argument makes cJSON refuse anything after the JSON value, so a filter followed by
    // stray text is an error instead of being cut to its valid start.
    JsonPtr json(cJSON_ParseWithOpts(text.c_str(), &end, true));
    if (!json) {
        // cJSON leaves end at the byte where reading stopped.
        const size_t at = end ? static_cast<size_t>(end - text.c_str()) : 0;
        // Positions are told from 1: a stop at offset 7 is reported as character 8, with up to 20
        // bytes of the text from there.
        admin_error("--filter is not valid JSON: it stops being JSON near character " + std::to_string(at + 1) + " of " +
                    std::to_string(text.size()) + " (near '" + text.substr(at, 20) + "'); quote the whole filter for the shell, "
                    "as in --filter '{\"kinds\":[1]}'");
        return 1;
    }
    if (!(cJSON_IsObject(json.get()) || cJSON_IsArray(json.get()))) {
        admin_error("--filter needs a JSON filter object or an array of them");
        return 1;
    }
    // These pointers borrow from json, which must live until the last filter is parsed. A single
    // object and an array of objects take the same path from here.
    std::vector<const cJSON *> objects;
    if (cJSON_IsObject(json.get())) {
        objects.push_back(json.get());
    } else {
        for (const cJSON *item = json->child; item; item = item->next) {
            if (!cJSON_IsObject(item)) {
                admin_error("--filter needs a JSON filter object or an array of them");
                return 1;
            }
            objects.push_back(item);
        }
    }
    std::vector<Filter> filters;
    // The filters are all checked before the store is called, so one bad filter in an array stops
    // the whole deletion. filter_problem has to come first: a wrong type parsed as matching
    // nothing would get past filter_has_condition.
    for (const cJSON *object : objects) {
        if (std::string problem = filter_problem(object); !problem.empty()) {
            admin_error("--filter: " + problem);
            return 1;
        }
        filters.push_back(parse_filter(object));
        if (!filter_has_condition(filters.back())) {
            admin_error("a filter without ids, authors, kinds, tags, since or until would delete every event");
            return 1;
        }
    }
    int64_t deleted = 0;
    std::string error;
    bool ok = store.delete_matching(filters, deleted, error);
    // Printed before ok is looked at, so a deletion that failed still shows the count the store
    // gave.
    std::printf("deleted %lld events\n", static_cast<long long>(deleted));
    if (!ok) {
        admin_error("cannot delete events: " + error);
        return 1;
    }
    return 0;
}

int run_lists(EventStore &store) {
    ModerationState state;
    std::string error;
    if (!store.read_moderation(state, error)) {
        admin_error("cannot read the lists: " + error);
        return 1;
    }
    // The index doubles as the ModerationList value, so state.lists has to follow the order of
    // that enum.
    for (size_t i = 0; i < kModerationLists; i++)
        for (const ModerationEntry &entry : state.lists[i]) {
            std::string line = std::string(moderation_list_name(static_cast<ModerationList>(i))) + " " + entry.value;
            if (!entry.reason.empty()) line += " " + entry.reason;
            std::printf("%s\n", line.c_str());
        }
    for (const auto &[name, value] : state.settings) std::printf("setting %s %s\n", name.c_str(), value.c_str());
    return 0;
}

} // namespace

// Has to agree with run_moderation: a name in neither its branches nor the table would make
// list_commands().at throw.
bool is_moderation_command(const std::string &command) {
    return list_commands().contains(command) || command == "lists" || command == "set-info" || command == "delete";
}

// args must already hold what the command needs: two entries for set-info, one for a list command.
// Only delete reads filter, and only list commands read reason.
int run_moderation(EventStore &store, const std::string &command, const std::vector<std::string> &args,
                   const std::string &reason, const std::string &filter) {
    if (command == "delete") return run_delete(store, filter);
    if (command == "lists") return run_lists(store);
    std::string error;
    if (command == "set-info") {
        if (!store.set_relay_setting(args[0], args[1], error)) {
            admin_error("cannot set " + args[0] + ": " + error);
            return 1;
        }
        std::printf("set %s\n", args[0].c_str());
        return 0;
    }
    const ListCommand &c = list_commands().at(command);
    std::string text = args[0];
    // A pubkey may be given as an npub too, as everywhere in the tool.
    std::string hex;
    if ((c.list == ModerationList::BannedPubkey || c.list == ModerationList::AllowedPubkey) &&
        nostr_pubkey_from_text(text, hex) == NOSTR_SUCCESS)
        text = hex;
    // From here on the returned value is used, not the typed text: in the list, the deletion and
    // the printed line.
    std::optional<std::string> value = moderation_value(c.list, text);
    if (!value) {
        const char *what = c.list == ModerationList::AllowedKind ? "a kind from 0 to 65535"
                           : c.list == ModerationList::BlockedIp ? "an IPv4 or IPv6 address or range"
                           : c.list == ModerationList::BannedEvent ? "an event id of 64 hex characters"
                                                                   : "a pubkey (64 hex characters or an npub)";
        const bool pubkey_list = c.list == ModerationList::BannedPubkey || c.list == ModerationList::AllowedPubkey;
        admin_error(pubkey_list ? command + " needs a pubkey: " + pubkey_text_problem(args[0])
                                : command + " needs " + what + ", not '" + args[0] + "'");
        return 1;
    }
    // What a ban names is deleted here, before and after the ban (the first pass before any
    // writer, this one's or the relay's, starts on it), so that the count can be told.
    const bool deletes = c.add && (c.list == ModerationList::BannedPubkey || c.list == ModerationList::BannedEvent);
    // For lists other than banned pubkeys the value lands in ids, even an IP address. That has no
    // effect, as the filter is used only when deletes is true.
    Filter banned;
    (c.list == ModerationList::BannedPubkey ? banned.authors : banned.ids).push_back(*value);
    int64_t deleted = 0, more = 0;
    // A failure here returns before the list is changed, so no ban is recorded.
    if (deletes && !store.delete_matching({banned}, deleted, error)) {
        admin_error("cannot delete the stored events: " + error);
        return 1;
    }
    if (!store.change_moderation(c.list, *value, c.add, reason, error)) {
        admin_error("cannot change the " + std::string(moderation_list_name(c.list)) + " list: " + error);
        return 1;
    }
    std::string line = std::string(c.done) + " " + *value;
    if (deletes) {
        // Catches events stored between the first pass and the ban. The ban already stands if this
        // fails, so the message says so, but 1 is still returned.
        if (!store.delete_matching({banned}, more, error)) {
            admin_error("banned, but cannot delete its stored events yet (the relay will): " + error);
            return 1;
        }
        // Both passes count: 12 events before the ban and 1 after it print as "deleted 13 stored
        // events".
        deleted += more;
        line += "; deleted " + std::to_string(deleted) + (deleted == 1 ? " stored event" : " stored events");
    }
    std::printf("%s\n", line.c_str());
    return 0;
}
