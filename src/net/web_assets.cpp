/*
 * Looks a requested path up in a fixed table of the stylesheet and the two scripts; a path must
 * match exactly, and the returned pointer stays valid until the process exits.
 */
#include "net/web_assets.h"

#include <array>

// Generated from web/ at build time (see CMakeLists.txt).
extern const char kWebRelayCss[];
extern const char kWebRelayJs[];
extern const char kWebConsoleJs[];

const WebAsset *find_web_asset(std::string_view path) {
    static const std::array<WebAsset, 3> assets = {{
        {"/web/relay.css", "text/css; charset=utf-8", kWebRelayCss},
        {"/web/relay.js", "text/javascript; charset=utf-8", kWebRelayJs},
        {"/web/console.js", "text/javascript; charset=utf-8", kWebConsoleJs},
    }};
    for (const WebAsset &asset : assets)
        if (asset.path == path) return &asset;
    return nullptr;
}
