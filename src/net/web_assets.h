// The files the relay's page and console load, built into the binary from web/ so that the page
// works offline and no request leaves the relay's origin.
#pragma once
#include <string_view>

struct WebAsset {
    std::string_view path; // as requested, e.g. "/web/relay.js"
    std::string_view content_type;
    std::string_view body;
};

/** The asset served at path, or null. Any thread. */
const WebAsset *find_web_asset(std::string_view path);
