// The relay information document (NIP-11) served over HTTP on the WebSocket port.
#pragma once
#include <map>
#include <string>
#include <vector>

struct RelayInfo {
    std::string name = "Pellmire";
    std::string description = "A Nostr relay";
    std::string pubkey, contact, icon, banner, terms_of_service; // omitted when empty
    bool operator==(const RelayInfo &) const = default;
};

// Written by main before serving, and by the first service thread on a reload while the others
// wait (relay/settings.h); read by the service threads.
extern RelayInfo g_relay_info;
// Whether the store answers search filters (NIP-50 is listed then); written by main once the
// store has started, before serving; read-only after.
extern bool g_search_served;
/** g_relay_info with the relay settings kept in the store applied (relay_settings_in_force).
 *  Any thread. */
RelayInfo relay_info_in_force();

/** The document as compact JSON: the configured info, supported NIPs, version, limits in force.
 *  Any thread. */
std::string relay_information_document();

/** The retention rules in force, one line each ("kind 7: the newest 1000 of each author"), for
 *  the relay's page. Any thread. */
std::vector<std::string> retention_lines();
