// What the relay holds in all, for the caps that are the relay's and not a connection's: each
// service thread keeps its own part and publishes it here, and a check adds the others' parts to
// its own. A part is as fresh as its thread's last publish, at most one handled message old.
#pragma once
#include <cstddef>

enum class Total { SubscriptionBytes, NegentropyItems };

/** Sets the calling service thread's part of total (router_thread_index). Any service thread. */
void publish_total(Total total, size_t value);
/** The sum of the parts of every service thread but the calling one. Any thread. */
size_t total_elsewhere(Total total);
