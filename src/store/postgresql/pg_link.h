// A connection that is reopened when it broke, for one of the PostgreSQL store's threads.
#pragma once
#include <chrono>
#include <string>
#include <utility>

#include "base/log.h"
#include "store/postgresql/pg_connection.h"
#include "store/postgresql/pg_store_options.h"

namespace pg_store {

// A connection that is reopened when it broke, with pauses that double from min to max between
// failed attempts, so that a database that is down is not hammered.
class Link {
public:
    Link(std::string url, const PgStoreOptions &options, const char *role, std::string setup = {})
        : url_(std::move(url)), min_(options.reconnect_min), max_(options.reconnect_max), role_(role),
          setup_(std::move(setup)) {}
    // The open connection, or null when it is down and no attempt is due or the attempt failed.
    PGconn *get() {
        if (conn_ && !pg_connection_bad(conn_.get())) return conn_.get();
        if (conn_) drop("connection lost");
        auto now = std::chrono::steady_clock::now();
        if (now < next_attempt_) return nullptr;
        std::string error;
        conn_ = pg_connect(url_, error, ("pellmire " + role_).c_str());
        if (conn_ && !setup_.empty()) {
            PgResultPtr r = pg_run_one(conn_.get(), PgStatement(setup_), error);
            if (!r || !pg_ok(r.get())) {
                if (r) error = pg_message(r.get());
                conn_.reset();
            }
        }
        if (!conn_) {
            pause_ = pause_.count() == 0 ? min_ : std::min(max_, pause_ * 2);
            next_attempt_ = now + pause_;
            if (!reported_) log_error(("Database " + role_ + ": " + error + "; retrying").c_str());
            reported_ = true;
            return nullptr;
        }
        if (reported_) log_success(("Database " + role_ + " connection restored").c_str());
        reported_ = false;
        pause_ = std::chrono::milliseconds(0);
        reconnected_ = true;
        return conn_.get();
    }
    void drop(const std::string &why) {
        if (!conn_) return;
        conn_.reset();
        if (!reported_) log_error(("Database " + role_ + ": " + why).c_str());
        reported_ = true;
        next_attempt_ = std::chrono::steady_clock::now() + min_;
    }
    // Closes a healthy connection that must not be reused; the next get() opens another at once.
    void reset() {
        conn_.reset();
        next_attempt_ = {};
    }
    // True once after each successful (re)connection.
    bool take_reconnected() { return std::exchange(reconnected_, false); }
    bool up() const { return conn_ != nullptr; }
    void adopt(PgConnPtr conn) {
        conn_ = std::move(conn);
        reconnected_ = true;
    }

private:
    std::string url_;
    std::chrono::milliseconds min_, max_, pause_{0};
    std::string role_;
    std::string setup_; // run on each new connection
    PgConnPtr conn_;
    std::chrono::steady_clock::time_point next_attempt_{};
    bool reported_ = false, reconnected_ = false;
};

} // namespace pg_store
