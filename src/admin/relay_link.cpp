/*
 * Runs a WebSocket client connection on libwebsockets behind blocking calls. The calls and the
 * library's callback meet in State: send() puts text in outgoing, the callback writes it out,
 * joins received fragments into incoming and records why a connection ended. Nothing moves by
 * itself: service_until turns the library's loop, and open(), flush() and receive() each call it
 * with their own condition to wait for. A repeating timer wakes that loop so that deadlines are
 * noticed on a silent connection.
 */
#include "admin/relay_link.h"

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#include <libwebsockets.h>

// What the callback and the calls share; the opening thread's.
struct RelayLink::State {
    lws_sorted_usec_list_t tick{}; // first: the timer callback finds the state from it
    lws_context *context = nullptr;
    // Filled in by the library through connect.pwsi and set to null once the connection is lost.
    lws *wsi = nullptr;
    // established stays true after a loss, so gone is the flag that tells whether the link still
    // works.
    bool established = false, gone = false;
    std::string reason;                 // why it is gone
    std::deque<std::string> outgoing;   // oldest first
    std::deque<std::string> incoming;
    std::string partial;                // fragments of a message not yet whole
    bool oversized = false;             // the message being received is dropped
};

namespace {

// A relay's answers are events, each far below this; a peer that sends more is broken.
constexpr size_t kMaxIncoming = 16 * 1024 * 1024;
// Also about how late a wait may end: a 1000 ms timeout on a silent link is noticed within some 50
// ms.
constexpr lws_usec_t kTickUs = 50 * LWS_US_PER_MS;

// Wakes the service loop regularly, so that a wait ends on time when nothing arrives.
void on_tick(lws_sorted_usec_list_t *sul) {
    auto *state = reinterpret_cast<RelayLink::State *>(sul);
    // A libwebsockets timer fires once, so it is set again each time.
    lws_sul_schedule(state->context, 0, &state->tick, on_tick, kTickUs);
}

// Called by the library from within lws_service and the connect call, on the same thread, so State
// needs no lock. Returning -1 makes the library close the connection.
int callback(lws *wsi, enum lws_callback_reasons reason, void *, void *in, size_t len) {
    lws_context *context = lws_get_context(wsi);
    auto *state = context ? static_cast<RelayLink::State *>(lws_context_user(context)) : nullptr;
    if (!state) return 0;
    switch (reason) {
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
        state->established = true;
        if (!state->outgoing.empty()) lws_callback_on_writable(wsi);
        break;
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        state->gone = true;
        state->reason = in && len ? std::string(static_cast<const char *>(in), len) : "cannot connect";
        // Text without a length is read as a C string, replacing the "cannot connect" set above.
        if (in && !len) state->reason = static_cast<const char *>(in);
        state->wsi = nullptr;
        break;
    case LWS_CALLBACK_CLIENT_RECEIVE: {
        if (!state->oversized) {
            // Tested before appending, so partial never grows past the limit. The rest of such a
            // message is discarded up to its final fragment, and the connection stays usable for
            // the next one.
            if (state->partial.size() + len > kMaxIncoming) {
                state->oversized = true;
                state->partial.clear();
            } else {
                state->partial.append(static_cast<const char *>(in), len);
            }
        }
        if (lws_is_final_fragment(wsi)) {
            if (!state->oversized) state->incoming.push_back(std::move(state->partial));
            // Needed after the move too, which leaves the string in an unspecified state.
            state->partial.clear();
            state->oversized = false;
        }
        break;
    }
    case LWS_CALLBACK_CLIENT_WRITEABLE: {
        if (state->outgoing.empty()) break;
        std::string &text = state->outgoing.front();
        // lws_write puts the frame header in the LWS_PRE bytes ahead of the text, so they have to
        // belong to the buffer.
        std::vector<unsigned char> buffer(LWS_PRE + text.size());
        std::memcpy(buffer.data() + LWS_PRE, text.data(), text.size());
        if (lws_write(wsi, buffer.data() + LWS_PRE, text.size(), LWS_WRITE_TEXT) < static_cast<int>(text.size())) {
            state->gone = true;
            state->reason = "write failed";
            return -1;
        }
        state->outgoing.pop_front();
        // One message goes out per writeable callback; another callback is asked for while the
        // queue holds more.
        if (!state->outgoing.empty()) lws_callback_on_writable(wsi);
        break;
    }
    case LWS_CALLBACK_CLIENT_CLOSED:
    case LWS_CALLBACK_WSI_DESTROY:
        // A destroyed wsi counts only when it is the current one. After a connection error wsi is
        // already null, so the reason recorded there is kept.
        if (state->wsi == wsi || reason == LWS_CALLBACK_CLIENT_CLOSED) {
            if (!state->gone) state->reason = "the relay closed the connection";
            state->gone = true;
            state->wsi = nullptr;
        }
        break;
    default: break;
    }
    return 0;
}

lws_protocols kProtocols[] = {
    {"pellmire-sync", callback, 0, 65536, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

} // namespace

std::unique_ptr<RelayLink> RelayLink::open(const std::string &url, int timeout_ms, std::string &error) {
    // lws_parse_uri writes terminators into its input and returns pointers into it, so this copy
    // has to outlive host and path.
    std::vector<char> copy(url.begin(), url.end());
    copy.push_back('\0');
    const char *scheme = nullptr, *host = nullptr, *path = nullptr;
    int port = 0;
    if (lws_parse_uri(copy.data(), &scheme, &host, &port, &path) != 0 ||
        (std::strcmp(scheme, "ws") != 0 && std::strcmp(scheme, "wss") != 0) || !*host) {
        error = "not a ws:// or wss:// URL: " + url;
        return nullptr;
    }
    const bool tls = std::strcmp(scheme, "wss") == 0;
    const std::string full_path = std::string("/") + path;

    std::unique_ptr<RelayLink> link(new RelayLink());
    link->state_ = std::make_unique<State>();
    lws_set_log_level(0, nullptr);
    lws_context_creation_info info;
    std::memset(&info, 0, sizeof info);
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = kProtocols;
    // The callback gets State back through lws_context_user. State lives on the heap, so its
    // address holds when the link is handed to the caller.
    info.user = link->state_.get();
    info.options = tls ? LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT : 0;
    // The library's own default is a directory relative to its build; the system's trusted
    // certificates are where OpenSSL's users look for them (SSL_CERT_FILE, else Debian's bundle).
    const char *ca_file = std::getenv("SSL_CERT_FILE");
    if (!ca_file || !*ca_file) ca_file = "/etc/ssl/certs/ca-certificates.crt";
    if (tls && access(ca_file, R_OK) == 0) info.client_ssl_ca_filepath = ca_file;
    info.fd_limit_per_thread = 4;
    link->context_ = lws_create_context(&info);
    if (!link->context_) {
        error = "cannot start the WebSocket client";
        return nullptr;
    }
    link->state_->context = link->context_;
    lws_sul_schedule(link->context_, 0, &link->state_->tick, on_tick, kTickUs);

    lws_client_connect_info connect;
    std::memset(&connect, 0, sizeof connect);
    connect.context = link->context_;
    connect.address = host;
    connect.port = port;
    connect.path = full_path.c_str();
    connect.host = host;
    connect.origin = host;
    connect.ssl_connection = tls ? LCCSCF_USE_SSL : 0;
    connect.local_protocol_name = kProtocols[0].name;
    connect.pwsi = &link->state_->wsi;
    // The library may report a failure through the callback during this very call. Then gone is
    // set, the wait below ends at once and the error carries the recorded reason.
    if (!lws_client_connect_via_info(&connect) && !link->state_->gone) {
        error = "cannot connect to " + url;
        return nullptr;
    }
    link->service_until(timeout_ms, [](const State &s) { return s.established || s.gone; });
    if (!link->state_->established) {
        error = "cannot connect to " + url + ": " +
                (link->state_->gone ? link->state_->reason : std::string("no answer in time"));
        return nullptr;
    }
    return link;
}

// The timer sits inside State and the callback may still run while the context is destroyed, so
// state_ has to be alive here; it is freed after this body.
RelayLink::~RelayLink() {
    if (context_) {
        lws_sul_cancel(&state_->tick);
        lws_context_destroy(context_);
    }
}

void RelayLink::service_until(int timeout_ms, bool (*done)(const State &)) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done(*state_) && std::chrono::steady_clock::now() < deadline) {
        // send() only queues, so the write is asked for here, on each turn, once the connection is
        // established.
        if (state_->wsi && state_->established && !state_->outgoing.empty()) lws_callback_on_writable(state_->wsi);
        if (lws_service(context_, 0) < 0) break;
    }
}

void RelayLink::send(std::string text) { state_->outgoing.push_back(std::move(text)); }

// True means that the connection is still there; after a timeout some messages may still be
// queued.
bool RelayLink::flush(int timeout_ms) {
    service_until(timeout_ms, [](const State &s) { return s.outgoing.empty() || s.gone; });
    return !state_->gone;
}

bool RelayLink::receive(std::string &text, int timeout_ms, std::string &error) {
    service_until(timeout_ms, [](const State &s) { return !s.incoming.empty() || s.gone; });
    // Looked at before gone, so messages that arrived ahead of a close are still handed out, one
    // per call.
    if (!state_->incoming.empty()) {
        text = std::move(state_->incoming.front());
        state_->incoming.pop_front();
        return true;
    }
    error = state_->gone ? state_->reason : "";
    return false;
}
