#include <cstdio>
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
#include "store/moderation.h"

namespace {

struct ListCommand {
    ModerationList list;
    bool add;
    const char *done; // what the line says, before the value
};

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
    return !f.ids.empty() || !f.authors.empty() || !f.kinds.empty() || !f.tags.empty() || f.has_since || f.has_until ||
           f.matches_nothing;
}

int run_delete(EventStore &store, const std::string &text) {
    JsonPtr json(cJSON_Parse(text.c_str()));
    if (!json || !(cJSON_IsObject(json.get()) || cJSON_IsArray(json.get()))) {
        admin_error("--filter needs a JSON filter object or an array of them");
        return 1;
    }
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
    for (const cJSON *object : objects) {
        filters.push_back(parse_filter(object));
        if (!filter_has_condition(filters.back())) {
            admin_error("a filter without ids, authors, kinds, tags, since or until would delete every event");
            return 1;
        }
    }
    int64_t deleted = 0;
    std::string error;
    bool ok = store.delete_matching(filters, deleted, error);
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

bool is_moderation_command(const std::string &command) {
    return list_commands().contains(command) || command == "lists" || command == "set-info" || command == "delete";
}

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
    std::optional<std::string> value = moderation_value(c.list, text);
    if (!value) {
        const char *what = c.list == ModerationList::AllowedKind ? "a kind from 0 to 65535"
                           : c.list == ModerationList::BlockedIp ? "an IPv4 or IPv6 address or range"
                           : c.list == ModerationList::BannedEvent ? "an event id of 64 hex characters"
                                                                   : "a pubkey (64 hex characters or an npub)";
        admin_error(command + " needs " + what + ", not '" + args[0] + "'");
        return 1;
    }
    // What a ban names is deleted here, before and after the ban (the first pass before any
    // writer, this one's or the relay's, starts on it), so that the count can be told.
    const bool deletes = c.add && (c.list == ModerationList::BannedPubkey || c.list == ModerationList::BannedEvent);
    Filter banned;
    (c.list == ModerationList::BannedPubkey ? banned.authors : banned.ids).push_back(*value);
    int64_t deleted = 0, more = 0;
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
        if (!store.delete_matching({banned}, more, error)) {
            admin_error("banned, but cannot delete its stored events yet (the relay will): " + error);
            return 1;
        }
        deleted += more;
        line += "; deleted " + std::to_string(deleted) + (deleted == 1 ? " stored event" : " stored events");
    }
    std::printf("%s\n", line.c_str());
    return 0;
}
