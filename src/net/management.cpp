/*
 * Turns a signed JSON-RPC request into a change or a listing of the relay's moderation data, and
 * its outcome into JSON text. management_answer first checks the signature, then the JSON, then
 * the signer's right to the method, and records the authorization event before anything that
 * changes. Only then does it dispatch by name: to the membership module, to the table of list
 * methods, or to the table of relay settings. Changes to lists and settings are written to the
 * store first and then loaded into the running relay. The store pointer is shared by the service
 * threads and must be attached before they run.
 */
#include "net/management.h"

#include <functional>
#include <map>
#include <optional>
#include <set>

#include <cJSON.h>

#include "relay/settings.h"
#include "base/handles.h"
#include "base/log.h"
#include "net/management_members.h"
#include "relay/http_auth.h"
#include "relay/moderation_lists.h"
#include "store/event_store.h"

namespace {

EventStore *g_store = nullptr; // written by the main thread while no service thread runs; read by them

// Takes ownership of result, which goes into the document and is freed with it. Both members are
// always added: a null result and the error "x" give {"result":null,"error":"x"}.
std::string answer_text(cJSON *result, const std::string &error) {
    JsonPtr doc(cJSON_CreateObject());
    cJSON_AddItemToObject(doc.get(), "result", result ? result : cJSON_CreateNull());
    if (error.empty())
        cJSON_AddNullToObject(doc.get(), "error");
    else
        cJSON_AddStringToObject(doc.get(), "error", error.c_str());
    JsonTextPtr text(cJSON_PrintUnformatted(doc.get()));
    // Printing returns null when memory runs out, and the body is then empty.
    return text ? std::string(text.get()) : std::string();
}

ManagementAnswer failure(unsigned status, const std::string &error) { return {status, answer_text(nullptr, error)}; }

// What one method needs of its parameters: the list it changes (or lists), whether it adds, and
// the member name of a listed entry.
struct ListMethod {
    ModerationList list;
    enum class Action { Add, Remove, List } action;
    const char *member; // "pubkey", "id", "ip"; null: kinds, listed as numbers
};

// Each list has an adding, a removing and a listing method, told apart by the action alone, so a
// new list needs only rows here and a value check in moderation_value. The map is built on the
// first call and not changed afterwards, so threads can read it without a lock.
const std::map<std::string, ListMethod> &list_methods() {
    using A = ListMethod::Action;
    static const std::map<std::string, ListMethod> methods = {
        {"banpubkey", {ModerationList::BannedPubkey, A::Add, "pubkey"}},
        {"unbanpubkey", {ModerationList::BannedPubkey, A::Remove, "pubkey"}},
        {"listbannedpubkeys", {ModerationList::BannedPubkey, A::List, "pubkey"}},
        {"allowpubkey", {ModerationList::AllowedPubkey, A::Add, "pubkey"}},
        {"unallowpubkey", {ModerationList::AllowedPubkey, A::Remove, "pubkey"}},
        {"listallowedpubkeys", {ModerationList::AllowedPubkey, A::List, "pubkey"}},
        {"banevent", {ModerationList::BannedEvent, A::Add, "id"}},
        // An event allowed again is one no longer banned; what the ban deleted stays deleted.
        {"allowevent", {ModerationList::BannedEvent, A::Remove, "id"}},
        {"listbannedevents", {ModerationList::BannedEvent, A::List, "id"}},
        {"allowkind", {ModerationList::AllowedKind, A::Add, nullptr}},
        {"disallowkind", {ModerationList::AllowedKind, A::Remove, nullptr}},
        {"listallowedkinds", {ModerationList::AllowedKind, A::List, nullptr}},
        {"blockip", {ModerationList::BlockedIp, A::Add, "ip"}},
        {"unblockip", {ModerationList::BlockedIp, A::Remove, "ip"}},
        {"listblockedips", {ModerationList::BlockedIp, A::List, "ip"}},
    };
    return methods;
}

// Maps a method to the key under which the store keeps the setting.
const std::map<std::string, std::string> &setting_methods() {
    static const std::map<std::string, std::string> methods = {
        {"changerelayname", "name"}, {"changerelaydescription", "description"}, {"changerelayicon", "icon"}};
    return methods;
}

// Expects that management_answer has checked the signer and recorded the authorization. params may
// be null; cJSON then returns null items, which the type checks below refuse.
ManagementAnswer run_list_method(const std::string &name, const ListMethod &m, const cJSON *params) {
    std::string error;
    if (m.action == ListMethod::Action::List) {
        ModerationState state;
        if (!g_store->read_moderation(state, error)) return failure(500, "error: " + error);
        cJSON *result = cJSON_CreateArray();
        for (const ModerationEntry &entry : state.list(m.list)) {
            if (!m.member) {
                // Kinds are kept as decimal text and answered as bare numbers, while the other
                // lists give an object per entry.
                cJSON_AddItemToArray(result, cJSON_CreateNumber(std::stod(entry.value)));
                continue;
            }
            cJSON *item = cJSON_CreateObject();
            cJSON_AddStringToObject(item, m.member, entry.value.c_str());
            if (!entry.reason.empty()) cJSON_AddStringToObject(item, "reason", entry.reason.c_str());
            cJSON_AddItemToArray(result, item);
        }
        return {200, answer_text(result, "")};
    }
    const cJSON *first = cJSON_GetArrayItem(params, 0);
    std::string value;
    // The cast drops any fraction and the comparison notices it: 30023 becomes "30023", while 1.5
    // turns into 1, differs, and leaves value empty.
    if (!m.member && cJSON_IsNumber(first) && first->valuedouble == static_cast<double>(static_cast<int64_t>(first->valuedouble)))
        value = std::to_string(static_cast<int64_t>(first->valuedouble));
    else if (m.member && cJSON_IsString(first))
        value = first->valuestring;
    // A missing parameter, one of the wrong type and one that moderation_value rejects all end as
    // nullopt, and so in the same 400. From here on the stored form is used, not the client's
    // spelling.
    std::optional<std::string> stored = value.empty() ? std::nullopt : moderation_value(m.list, value);
    if (!stored) {
        const char *what = !m.member ? "a kind from 0 to 65535"
                           : std::string_view(m.member) == "ip" ? "an IPv4 or IPv6 address or range"
                                                                : "64 hexadecimal characters";
        return failure(400, "invalid: " + name + " needs " + what + " as its first parameter");
    }
    // The reason is optional, and anything but a string counts as none.
    const cJSON *second = cJSON_GetArrayItem(params, 1);
    std::string reason = cJSON_IsString(second) ? second->valuestring : "";
    if (!g_store->change_moderation(m.list, *stored, m.action == ListMethod::Action::Add, reason, error))
        return failure(500, "error: " + error);
    log_info(("Management: " + name + " " + *stored).c_str());
    // Loads the changed lists into this relay before the answer goes out, so that a client told of
    // success finds the change in force.
    refresh_moderation(*g_store, true);
    // The caller owns the connections: it closes the newly blocked ones (management.h).
    return {200, answer_text(cJSON_CreateTrue(), ""), m.list == ModerationList::BlockedIp};
}

} // namespace

void management_attach_store(EventStore *store) { g_store = store; }

ManagementAnswer management_answer(std::string_view authorization, std::string_view body, int64_t now) {
    if (g_admin_pubkeys.empty()) return {404, ""};
    HttpAuthor author;
    // Members holding the admin or moderator role sign requests too; what each may call is
    // checked once the method is known.
    std::set<std::string> signers = management_role_holders();
    // The union lets the pubkeys of the settings sign even when no member holds a role yet.
    signers.insert(g_admin_pubkeys.begin(), g_admin_pubkeys.end());
    // The check covers the method, the public URL, the body and the time, so body must be the
    // exact bytes received. An empty refusal means acceptance, and author then describes the
    // signing event.
    std::string refusal = http_auth_refusal(authorization, {"POST", network_settings().public_url, body, now}, signers, &author);
    if (!refusal.empty()) {
        log_warning(("Management request refused: " + refusal).c_str());
        return failure(401, "unauthorized: " + refusal);
    }
    // Parsed with its length because a string_view need not end in a zero byte. method and params
    // point into request, so it has to outlive their use.
    JsonPtr request(cJSON_ParseWithLength(body.data(), body.size()));
    const cJSON *method = request ? cJSON_GetObjectItemCaseSensitive(request.get(), "method") : nullptr;
    const cJSON *params = request ? cJSON_GetObjectItemCaseSensitive(request.get(), "params") : nullptr;
    // params may be left out, but if present must be an array; even an explicit null is refused.
    if (!cJSON_IsString(method) || (params && !cJSON_IsArray(params)))
        return failure(400, "invalid: the request must be {\"method\": <name>, \"params\": [...]}");
    const std::string name = method->valuestring;
    // A valid signature is not enough: a moderator who is no administrator passes the check above
    // but is refused allowkind here.
    if (!may_call(author.pubkey, name)) {
        log_warning(("Management request refused: the pubkey's roles do not allow " + name).c_str());
        return failure(401, "unauthorized: the pubkey's roles do not allow " + name);
    }
    if (!g_store) return failure(500, "error: the relay has no store");
    // Asked before the list table is used, because allowpubkey and its two companions are in that
    // table too and belong to the membership module when access is not open.
    const bool membership = is_membership_method(name);
    // A change is made once per authorization; asking the same question twice does no harm (and
    // a client asking twice within a second signs the same event again).
    auto listed = list_methods().find(name);
    // Whatever is not known to be a pure read counts as a change. listbannedpubkeys gives false,
    // changerelayname gives true, and so does an unknown name, which uses up its authorization
    // event before the final 400.
    const bool changes = name != "supportedmethods" &&
                         (membership ? !membership_method_reads_only(name)
                                     : listed == list_methods().end() || listed->second.action != ListMethod::Action::List);
    // Recorded in the store before the change, so that a request seen on the way (a log, a proxy)
    // is refused by every relay on the database and after a restart. Kept for twice the window,
    // which also covers clocks of processes that differ by less than the window.
    if (changes) {
        bool fresh = false;
        std::string error;
        if (!g_store->record_authorization(author.event_id, author.created_at, now - 2 * kHttpAuthWindowSeconds, fresh,
                                           error))
            return failure(500, "error: " + error);
        // fresh stays false when the event was recorded before, by this process or another one on
        // the same store.
        if (!fresh) {
            log_warning("Management request refused: the authorization event was used already");
            return failure(401, "unauthorized: the authorization event was used already");
        }
    }
    if (name == "supportedmethods") {
        cJSON *result = cJSON_CreateArray();
        for (const auto &[m, _] : list_methods()) cJSON_AddItemToArray(result, cJSON_CreateString(m.c_str()));
        for (const auto &[m, _] : setting_methods()) cJSON_AddItemToArray(result, cJSON_CreateString(m.c_str()));
        // The membership names leave out allowpubkey and its companions, which the list table has
        // already given, so no name appears twice.
        for (const std::string &m : membership_method_names()) cJSON_AddItemToArray(result, cJSON_CreateString(m.c_str()));
        return {200, answer_text(result, "")};
    }
    if (membership) {
        MethodAnswer answer = run_membership_method(*g_store, name, params, now);
        if (answer.status != 200) return failure(answer.status, answer.error);
        // answer_text takes over the result that the membership module created.
        return {200, answer_text(answer.result, "")};
    }
    if (auto found = list_methods().find(name); found != list_methods().end())
        return run_list_method(name, found->second, params);
    if (auto found = setting_methods().find(name); found != setting_methods().end()) {
        const cJSON *value = cJSON_GetArrayItem(params, 0);
        if (!cJSON_IsString(value)) return failure(400, "invalid: " + name + " needs a string as its parameter");
        std::string error;
        // Stored first and refreshed after, so a failed write leaves the settings in force as they
        // were.
        if (!g_store->set_relay_setting(found->second, value->valuestring, error)) return failure(500, "error: " + error);
        log_info(("Management: " + name).c_str());
        refresh_moderation(*g_store, true);
        return {200, answer_text(cJSON_CreateTrue(), "")};
    }
    return failure(400, "invalid: unsupported method " + name);
}
