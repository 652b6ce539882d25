// How the PostgreSQL store is opened: its own header, so that the store's parts take the options
// without reaching back to the public opener that is built from them.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

struct PgStoreOptions {
    std::string url;       // the primary: writes, notifications
    std::string read_url;  // queries and counts; empty: url
    unsigned readers = 4;
    size_t batch_events = 1000;
    std::chrono::seconds purge_every{30};
    std::chrono::milliseconds query_budget{200}; // 0: no bound
    std::chrono::milliseconds keys_budget{1000}; // the same for negentropy keys
    std::function<bool()> abandon_reads;         // as SqliteStoreOptions::abandon_reads
    bool listen = true;    // deliver the events other processes commit (the relay); tools need not
    std::chrono::milliseconds reconnect_min{100};
    std::chrono::milliseconds reconnect_max{5000};
    std::chrono::seconds queue_check_every{10}; // pg_notification_queue_usage()
};
