#include "net/request_headers.h"

#include <string>

#include <libwebsockets.h>

#include "base/address.h"
#include "relay/settings.h"

namespace {

// X-Real-IP is one of the library's own tokens when it was built with its uncommon headers (as
// Debian's is), and then never reaches the custom-header store; otherwise it is a custom header,
// which the library keeps only when built with LWS_WITH_CUSTOM_HEADERS.
std::string real_ip_header(struct lws *wsi) {
#if defined(LWS_WITH_HTTP_UNCOMMON_HEADERS)
    return header_value(wsi, WSI_TOKEN_HTTP_X_REAL_IP);
#elif defined(LWS_WITH_CUSTOM_HEADERS)
    constexpr char kName[] = "x-real-ip:";
    const int length = lws_hdr_custom_length(wsi, kName, sizeof kName - 1);
    if (length <= 0 || length > 4096) return {};
    std::string value(static_cast<size_t>(length) + 1, '\0');
    if (lws_hdr_custom_copy(wsi, value.data(), length + 1, kName, sizeof kName - 1) < 0) return {};
    value.resize(static_cast<size_t>(length));
    return value;
#else
#error "libwebsockets keeps no X-Real-IP header: build it with LWS_WITH_HTTP_UNCOMMON_HEADERS or LWS_WITH_CUSTOM_HEADERS"
#endif
}

} // namespace

std::string header_value(struct lws *wsi, enum lws_token_indexes token) {
    int length = lws_hdr_total_length(wsi, token);
    if (length <= 0) return {};
    std::string value(static_cast<size_t>(length) + 1, '\0');
    if (lws_hdr_copy(wsi, value.data(), length + 1, token) < 0) return {};
    value.resize(static_cast<size_t>(length));
    return value;
}

std::string request_host(struct lws *wsi) { return header_value(wsi, WSI_TOKEN_HOST); }

std::string request_client_address(struct lws *wsi) {
    char peer[64] = "";
    lws_get_peer_simple(wsi, peer, sizeof peer);
    if (network_settings().trusted_proxies.empty() || !in_any_range(peer, network_settings().trusted_proxies)) return client_address(peer, {}, {}, {});
    return client_address(peer, header_value(wsi, WSI_TOKEN_X_FORWARDED_FOR), real_ip_header(wsi),
                          network_settings().trusted_proxies);
}

