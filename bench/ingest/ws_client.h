// A small RFC 6455 client over a loopback TCP socket, for driving the relay under load from one
// thread with poll(): it masks every frame it sends, as a client must, and joins fragments.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

/** Owns a file descriptor; closes it once. */
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept;
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd();
    int get() const { return fd_; }
    int release();

private:
    int fd_ = -1;
};

class WsClient {
public:
    /** Connects to 127.0.0.1:port and completes the opening handshake for the relay's
     *  subprotocol within timeout_ms; then the socket is non-blocking. Null with a reason in error. */
    static std::unique_ptr<WsClient> open(uint16_t port, int timeout_ms, std::string &error);

    int fd() const { return fd_.get(); }
    /** Frames payload as one masked text message behind what is already queued. */
    void queue_text(std::string_view payload);
    /** True while queued bytes wait for the socket. */
    bool wants_write() const { return out_sent_ < out_.size(); }
    /** Sends what the socket takes now. False on a socket error. */
    bool flush();
    /** Reads what has arrived and calls on_text for each complete text message, in order; answers
     *  pings. False when the peer closed, sent a close frame or broke the framing. */
    bool receive(const std::function<void(std::string_view)> &on_text);

    /** As receive, but a complete text message that begins with prefix is only counted in
     *  counted, where it lies in the read buffer: neither copied nor handed on. Every other text
     *  message goes to on_other. For a client that must keep up with many messages and needs
     *  none of their text. */
    bool receive_counting(std::string_view prefix, long &counted, const std::function<void(std::string_view)> &on_other);

private:
    explicit WsClient(UniqueFd fd) : fd_(std::move(fd)) {}
    bool parse_frames(const std::function<void(std::string_view)> &on_text);
    void queue_frame(unsigned char opcode, std::string_view payload);

    UniqueFd fd_;
    std::string out_;
    size_t out_sent_ = 0;
    std::string in_;
    size_t in_used_ = 0;
    std::string message_; // fragments of a message not yet complete
    bool in_message_ = false;
    uint32_t mask_state_ = 0x9e3779b9;
    std::unique_ptr<char[]> raw_; // receive_counting's buffer, read into in place
    size_t raw_size_ = 0, raw_used_ = 0;
};
