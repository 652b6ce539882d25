// One WebSocket connection from pellmire-admin to a relay, through libwebsockets' client (TLS for
// wss:// with the system's trusted certificates). Blocking calls on the thread that opened it:
// the tool does one thing at a time.
#pragma once
#include <deque>
#include <memory>
#include <string>

struct lws;
struct lws_context;

class RelayLink {
public:
    /** Connects to url ("ws://host[:port][/path]" or "wss://...") within timeout_ms. Returns null,
     *  with a line in error, when the URL is not one of those or the connection fails. */
    static std::unique_ptr<RelayLink> open(const std::string &url, int timeout_ms, std::string &error);
    ~RelayLink();
    RelayLink(const RelayLink &) = delete;
    RelayLink &operator=(const RelayLink &) = delete;

    /** Queues text as one message; it goes out during the next receive() (or flush()). */
    void send(std::string text);
    /** Sends what is queued, waiting up to timeout_ms. False once the connection is gone. */
    bool flush(int timeout_ms);
    /** The next message from the relay, waiting up to timeout_ms (sending what is queued
     *  meanwhile). Returns false when none came: error says whether the time ran out ("") or the
     *  connection is gone (its reason). */
    bool receive(std::string &text, int timeout_ms, std::string &error);

    // The library's callback reaches these.
    struct State;

private:
    RelayLink() = default;
    void service_until(int timeout_ms, bool (*done)(const State &));

    lws_context *context_ = nullptr;
    std::unique_ptr<State> state_;
};
