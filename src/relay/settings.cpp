/*
 * Defines the settings records in force with their defaults; the network settings stay private to
 * this file, read by reference and replaced whole through their setter.
 */
#include "relay/settings.h"

#include <utility>

WritePolicy g_policy; // threads: see settings.h
TrustSettings g_trust;
InboxSettings g_inbox;
QuotaSettings g_quota;
MetricsSettings g_metrics_settings;
WebSettings g_web_settings;
std::set<std::string> g_admin_pubkeys;

namespace {
NetworkSettings g_network; // written before serving only (set_network_settings)
} // namespace

const NetworkSettings &network_settings() { return g_network; }

void set_network_settings(NetworkSettings settings) { g_network = std::move(settings); }
