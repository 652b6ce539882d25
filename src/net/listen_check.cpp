/*
 * Repeats a listener's bind on a short-lived socket, so that the system's errno can be read at
 * once and turned into one line of advice for the operator.
 */
#include "net/listen_check.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

std::string listen_failure(const std::string &bind_address, int port) {
    sockaddr_storage address;
    // The zeroed sin6_addr is ::, the any address, which an empty bind_address leaves as it is.
    std::memset(&address, 0, sizeof address);
    auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
    socklen_t length = sizeof(sockaddr_in6);
    if (!bind_address.empty() && inet_pton(AF_INET, bind_address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        // The length must fit the family: an IPv4 address is tried first, and anything else is
        // handled as IPv6.
        length = sizeof(sockaddr_in);
    } else {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        if (!bind_address.empty() && inet_pton(AF_INET6, bind_address.c_str(), &v6->sin6_addr) != 1)
            return "Cannot listen on " + bind_address + ": not a numeric address";
    }
    const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("Cannot make a listening socket: ") + std::strerror(errno);
    const int one = 1;
    // Without this option, old connections in TIME_WAIT could make the bind fail with EADDRINUSE
    // although no process listens.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const int rc = bind(fd, reinterpret_cast<sockaddr *>(&address), length);
    // Kept before close, which may change errno.
    const int saved = errno;
    close(fd);
    if (rc == 0) return "";
    const std::string where = (bind_address.empty() ? "every interface" : bind_address) + " port " + std::to_string(port);
    std::string line = "Cannot listen on " + where + ": " + std::strerror(saved);
    // Only these three causes get advice; others end with the system's own text.
    if (saved == EADDRINUSE)
        line += " (another process listens there: find it with ss -ltnp 'sport = :" + std::to_string(port) +
                "', stop it, or choose another port with -p or [network] port)";
    else if (saved == EACCES)
        line += " (ports below 1024 need root or CAP_NET_BIND_SERVICE: use a higher port behind a proxy)";
    else if (saved == EADDRNOTAVAIL)
        line += " (no interface of this machine has that address: fix [network] bind)";
    return line;
}
