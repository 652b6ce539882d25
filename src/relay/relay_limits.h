// Every limit the relay enforces, in one place, so that what it advertises is what it does.
// The constants are the defaults; g_limits holds the values in force.
#pragma once
#include <cstddef>
#include <cstdint>

#include "store/filter.h"

inline constexpr size_t kMaxMessageLength = 131072;        // bytes of one client message
inline constexpr size_t kMaxSubscriptions = 200;           // open subscriptions per connection
inline constexpr size_t kMaxFilters = 200;                 // filters per REQ or COUNT
inline constexpr size_t kMaxEventTags = 2000;              // tags per event
inline constexpr size_t kMaxQueuedBytes = 8 * 1024 * 1024; // unsent bytes before a connection is cut off
inline constexpr size_t kReadPauseBytes = 1024 * 1024;     // unsent bytes at which a connection is not read

struct RelayLimits {
    size_t max_message_length = kMaxMessageLength;
    size_t max_subscriptions = kMaxSubscriptions;
    size_t max_filters = kMaxFilters;
    int max_limit = kMaxLimit;
    int default_limit = kDefaultLimit;
    size_t max_event_tags = kMaxEventTags;
    size_t max_queued_bytes = kMaxQueuedBytes;
    size_t read_pause_bytes = kReadPauseBytes; // reading resumes below half of it
    size_t max_filter_values = 1000;
    size_t max_connection_values = 20000;
    size_t max_subscription_id_length = 64;
    size_t max_events_in_flight = 1000;
    size_t max_store_queue = 20000;
    int64_t max_future_seconds = 0; // 0: no bound
    int64_t max_past_seconds = 0;   // 0: no bound
};

extern RelayLimits g_limits;
