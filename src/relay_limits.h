// Every limit the relay enforces, in one place, so that what it advertises is what it does.
#pragma once
#include <cstddef>

inline constexpr size_t kMaxMessageLength = 131072;       // bytes of one client message
inline constexpr size_t kMaxSubscriptions = 200;          // open subscriptions per connection
inline constexpr size_t kMaxFilters = 200;                // filters per REQ or COUNT
inline constexpr int kMaxLimit = 500;                     // most stored events one filter returns
inline constexpr int kDefaultLimit = 500;                 // when a filter names no limit
inline constexpr size_t kMaxEventTags = 2000;             // tags per event
inline constexpr size_t kMaxQueuedBytes = 8 * 1024 * 1024; // unsent bytes before a connection is cut off
