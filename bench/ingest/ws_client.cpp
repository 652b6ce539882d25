/*
 * Speaks the client side of a WebSocket over one non-blocking loopback socket. open connects and
 * shakes hands against a single deadline. After that, outgoing frames gather in out_ and leave
 * through flush, which has to be called again while wants_write is true, and incoming bytes gather
 * in in_ or raw_ until whole frames can be parsed. Reading can queue pongs, so a flush belongs
 * after each receive. Once a receiving method has returned false, the connection is finished.
 */
#include "ws_client.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "nostr_secp256k1.h"
#include "utils.h"

// The descriptor held so far is closed before the other is taken over, and release leaves -1 in
// other, so its destructor does not close the same number again. The self check keeps a self-move
// from closing what it should keep.
UniqueFd &UniqueFd::operator=(UniqueFd &&other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) close(fd_);
}

int UniqueFd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

namespace {

constexpr unsigned char kContinuation = 0x0, kText = 0x1, kClose = 0x8, kPing = 0x9;
constexpr size_t kMaxMessage = 16 * 1024 * 1024;

// A passed deadline gives 0, which makes poll return at once; a negative value would make it wait
// without end. Fractions are cut off, so 1.9 ms left gives 1.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The time left is computed anew for each poll, so interrupting signals cannot stretch the wait
// past the deadline. True can also mean an error or hang-up, which poll reports unasked; the
// caller's next call on the socket finds it.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, remaining_ms(deadline));
        if (n > 0) return true;
        if (n == 0 || errno != EINTR) return false;
    }
}

} // namespace

std::unique_ptr<WsClient> WsClient::open(uint16_t port, int timeout_ms, std::string &error) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return nullptr;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        error = std::string("connect: ") + std::strerror(errno);
        return nullptr;
    }
    // A non-blocking connect usually ends in EINPROGRESS and its outcome comes later: the socket
    // turns writable, and SO_ERROR then holds 0 or the reason of the failure.
    int so_error = 0;
    socklen_t so_len = sizeof so_error;
    if (!wait_for(fd.get(), POLLOUT, deadline) ||
        getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0 || so_error != 0) {
        error = std::string("connect: ") + (so_error ? std::strerror(so_error) : "timed out");
        return nullptr;
    }
    // Small replies must leave at once, not wait for Nagle's timer.
    int one = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    unsigned char nonce[16];
    char key[32];
    // The 16 random bytes serve twice: as base64, 24 characters and a terminator in key, they are
    // the handshake key, and their first four seed the frame masks.
    if (!nostr_secp256k1_get_random_bytes(nonce, sizeof nonce) ||
        base64_encode(nonce, sizeof nonce, key, sizeof key) == 0) {
        error = "no random bytes for the handshake";
        return nullptr;
    }
    std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                          "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: nostr-relay-protocol\r\n\r\n";
    std::unique_ptr<WsClient> client(new WsClient(std::move(fd)));
    std::memcpy(&client->mask_state_, nonce, sizeof client->mask_state_);
    // xorshift maps 0 to 0, so a zero seed would mask each frame with zeros.
    if (client->mask_state_ == 0) client->mask_state_ = 1;
    client->out_ = std::move(request);
    while (client->wants_write()) {
        // flush also returns true when the socket is full, so wants_write decides whether there is
        // something left to wait for.
        if (!client->flush() || (client->wants_write() && !wait_for(client->fd(), POLLOUT, deadline))) {
            error = "handshake: cannot send the request";
            return nullptr;
        }
    }
    client->out_.clear();
    client->out_sent_ = 0;

    std::string response;
    size_t end;
    // The blank line can be split between two reads, so the search runs over all the text
    // collected so far. The size bound below ends the loop for a peer that keeps sending without
    // one.
    while ((end = response.find("\r\n\r\n")) == std::string::npos) {
        if (!wait_for(client->fd(), POLLIN, deadline)) {
            error = "handshake: no response in time";
            return nullptr;
        }
        char buffer[4096];
        ssize_t n = recv(client->fd(), buffer, sizeof buffer, 0);
        if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) {
            error = "handshake: connection closed";
            return nullptr;
        }
        if (n > 0) response.append(buffer, static_cast<size_t>(n));
        if (response.size() > 65536) {
            error = "handshake: response too long";
            return nullptr;
        }
    }
    if (response.compare(0, 12, "HTTP/1.1 101") != 0) {
        error = "handshake: " + response.substr(0, response.find("\r\n"));
        return nullptr;
    }
    // Frames may follow the response in the same read.
    client->in_ = response.substr(end + 4);
    return client;
}

void WsClient::queue_frame(unsigned char opcode, std::string_view payload) {
    // Storage is reused once all of it has been sent; until then a new frame goes behind the
    // unsent bytes and out_sent_ stays valid.
    if (out_sent_ == out_.size()) {
        out_.clear();
        out_sent_ = 0;
    }
    out_.push_back(static_cast<char>(0x80 | opcode));
    const size_t len = payload.size();
    // The second byte holds the mask bit and a length up to 125; 126 and 127 there announce a
    // 16-bit or 64-bit length, high byte first. A payload of 560 bytes gives 126, then 0x02 and
    // 0x30 (2 * 256 + 48).
    if (len < 126) {
        out_.push_back(static_cast<char>(0x80 | len));
    } else if (len <= 0xffff) {
        out_.push_back(static_cast<char>(0x80 | 126));
        out_.push_back(static_cast<char>(len >> 8));
        out_.push_back(static_cast<char>(len & 0xff));
    } else {
        out_.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<char>((len >> shift) & 0xff));
    }
    // xorshift32, seeded from the system's randomness: a fresh key for each frame.
    mask_state_ ^= mask_state_ << 13;
    mask_state_ ^= mask_state_ >> 17;
    mask_state_ ^= mask_state_ << 5;
    unsigned char mask[4];
    std::memcpy(mask, &mask_state_, sizeof mask);
    out_.append(reinterpret_cast<const char *>(mask), sizeof mask);
    const size_t start = out_.size();
    out_.append(payload);
    // Masking is done on the copy in out_, so the caller's payload stays as it was.
    for (size_t i = 0; i < len; i++) out_[start + i] = static_cast<char>(out_[start + i] ^ mask[i & 3]);
}

void WsClient::queue_text(std::string_view payload) { queue_frame(kText, payload); }

// A full socket is no error: true goes back with bytes still queued, and the caller waits for
// POLLOUT. MSG_NOSIGNAL makes a closed peer show as EPIPE, where SIGPIPE would by default end the
// process.
bool WsClient::flush() {
    while (out_sent_ < out_.size()) {
        ssize_t n = send(fd_.get(), out_.data() + out_sent_, out_.size() - out_sent_, MSG_NOSIGNAL);
        if (n > 0) {
            out_sent_ += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

bool WsClient::receive(const std::function<void(std::string_view)> &on_text) {
    for (;;) {
        char buffer[65536];
        ssize_t n = recv(fd_.get(), buffer, sizeof buffer, 0);
        if (n > 0) {
            in_.append(buffer, static_cast<size_t>(n));
            // A read that does not fill the buffer has drained the socket for now, which saves a
            // recv that would give EAGAIN. A close that follows is seen by the next call.
            if (static_cast<size_t>(n) < sizeof buffer) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // Whole frames that came before the close or error are still delivered.
        parse_frames(on_text);
        return false;
    }
    return parse_frames(on_text);
}

// Takes frames from in_used_ onwards and stops at the first partial one, which waits for more
// bytes. The view given to on_text points into in_, unmasked or message_, so it holds only during
// the callback.
bool WsClient::parse_frames(const std::function<void(std::string_view)> &on_text) {
    for (;;) {
        const size_t available = in_.size() - in_used_;
        const auto *p = reinterpret_cast<const unsigned char *>(in_.data() + in_used_);
        if (available < 2) break;
        const bool fin = p[0] & 0x80;
        const unsigned char opcode = p[0] & 0x0f;
        const bool masked = p[1] & 0x80;
        uint64_t len = p[1] & 0x7f;
        size_t header = 2;
        if (len == 126) {
            if (available < 4) break;
            len = (uint64_t{p[2]} << 8) | p[3];
            header = 4;
        } else if (len == 127) {
            if (available < 10) break;
            len = 0;
            for (int i = 0; i < 8; i++) len = (len << 8) | p[2 + i];
            header = 10;
        }
        // Checked before header + len is computed, as a 64-bit length sent by the peer could
        // overflow that sum.
        if (len > kMaxMessage) return false;
        const size_t mask_at = header;
        if (masked) header += 4;
        if (available < header + len) break;
        std::string_view payload(in_.data() + in_used_ + header, static_cast<size_t>(len));
        std::string unmasked;
        if (masked) {
            // Servers must not mask, but reading such a frame costs nothing.
            unmasked.assign(payload);
            for (size_t i = 0; i < unmasked.size(); i++) unmasked[i] = static_cast<char>(unmasked[i] ^ p[mask_at + (i & 3)]);
            payload = unmasked;
        }
        in_used_ += header + static_cast<size_t>(len);
        if (opcode == kClose) return false;
        if (opcode == kPing) {
            queue_frame(0xA, payload);
        } else if (opcode == kText || opcode == kContinuation) {
            // Fragments of two messages may not mix. Pings are handled above, so one between two
            // fragments leaves message_ alone.
            if (opcode == kText && in_message_) return false;
            if (opcode == kContinuation && !in_message_) return false;
            if (fin && !in_message_) {
                on_text(payload);
            } else {
                message_.append(payload);
                if (message_.size() > kMaxMessage) return false;
                in_message_ = !fin;
                if (fin) {
                    on_text(message_);
                    message_.clear();
                }
            }
        }
    }
    // Erasing moves the bytes that remain, so it waits until half of in_ is used up: 60 used bytes
    // of 100 are erased, 40 of 100 stay for now.
    if (in_used_ > 0 && in_used_ * 2 >= in_.size()) {
        in_.erase(0, in_used_);
        in_used_ = 0;
    }
    return true;
}

// message_ and in_message_ are shared with receive, so a fragmented message begun there can end
// here. The way back is closed: a partial frame may wait in raw_, where receive does not look, so
// a client that has started counting should stay with this method.
bool WsClient::receive_counting(std::string_view prefix, long &counted,
                                const std::function<void(std::string_view)> &on_other) {
    if (!raw_) {
        raw_size_ = 1 << 20;
        raw_.reset(new char[raw_size_]);
    }
    if (in_used_ < in_.size()) {
        // What receive left (or the handshake's read brought) comes first.
        const size_t n = in_.size() - in_used_;
        if (raw_used_ + n > raw_size_) return false;
        std::memcpy(raw_.get() + raw_used_, in_.data() + in_used_, n);
        raw_used_ += n;
        in_.clear();
        in_used_ = 0;
    }
    bool open = true;
    for (;;) {
        if (raw_used_ == raw_size_) {
            // One frame larger than the buffer: make room for it.
            std::unique_ptr<char[]> bigger(new char[2 * raw_size_]);
            std::memcpy(bigger.get(), raw_.get(), raw_used_);
            raw_ = std::move(bigger);
            raw_size_ *= 2;
        }
        const size_t space = raw_size_ - raw_used_;
        ssize_t n = recv(fd_.get(), raw_.get() + raw_used_, space, 0);
        if (n < 0 && errno == EINTR) continue;
        // A close or error is noted first and returned after the loop below, so that whole frames
        // already in the buffer still count.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) open = false;
        if (n > 0) raw_used_ += static_cast<size_t>(n);
        // Whole frames are taken where they lie; a partial one waits at the front for its rest.
        size_t at = 0;
        for (;;) {
            const size_t available = raw_used_ - at;
            const auto *p = reinterpret_cast<const unsigned char *>(raw_.get() + at);
            if (available < 2) break;
            const bool fin = p[0] & 0x80;
            const unsigned char opcode = p[0] & 0x0f;
            uint64_t len = p[1] & 0x7f;
            size_t header = 2;
            if (len == 126) {
                if (available < 4) break;
                len = (uint64_t{p[2]} << 8) | p[3];
                header = 4;
            } else if (len == 127) {
                if (available < 10) break;
                len = 0;
                for (int i = 0; i < 8; i++) len = (len << 8) | p[2 + i];
                header = 10;
            }
            if (len > kMaxMessage || (p[1] & 0x80)) return false; // servers do not mask
            if (available < header + len) break;
            std::string_view payload(raw_.get() + at + header, static_cast<size_t>(len));
            at += header + static_cast<size_t>(len);
            if (opcode == kClose) return false;
            if (opcode == kPing) {
                queue_frame(0xA, payload);
            } else if (opcode == kText && fin && !in_message_) {
                // substr stops at the payload's end, so a message shorter than prefix just
                // compares unequal.
                if (payload.substr(0, prefix.size()) == prefix)
                    counted++;
                else
                    on_other(payload);
            } else if (opcode == kText || opcode == kContinuation) {
                // A text frame inside an unfinished message makes both sides true, a continuation
                // without one makes both false; either breaks the framing.
                if ((opcode == kText) == in_message_) return false;
                message_.append(payload);
                if (message_.size() > kMaxMessage) return false;
                in_message_ = !fin;
                if (fin) {
                    if (std::string_view(message_).substr(0, prefix.size()) == prefix)
                        counted++;
                    else
                        on_other(message_);
                    message_.clear();
                }
            }
        }
        if (at > 0) {
            std::memmove(raw_.get(), raw_.get() + at, raw_used_ - at);
            raw_used_ -= at;
        }
        if (!open) return false;
        // A read that filled all the space may have left more in the socket, so only a shorter one
        // ends the call.
        if (n < 0 || static_cast<size_t>(n) < space) return true; // nothing more to read now
    }
}
