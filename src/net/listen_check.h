// Why the relay cannot listen where it was told to. The library's own failure to make its
// listener says neither the port nor the cause (its errno is gone by the time it returns).
#pragma once
#include <string>

/** Tries, on a socket of its own, to bind bind_address (numeric; "" for every interface, IPv6
 *  and IPv4) and port as the library would (SO_REUSEADDR). Returns "" when that bind succeeds;
 *  otherwise one line naming address, port, the system's reason and the fix for the common
 *  reasons (a port in use, a port below 1024, an address this machine does not have). Leaves no
 *  socket open. Any thread; the main thread calls it when the relay's listener fails. */
std::string listen_failure(const std::string &bind_address, int port);
