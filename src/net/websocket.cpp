#include "net/websocket.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <cstdint>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <thread>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <cJSON.h>
#include <ev.h>
#include <poll.h>

#include "relay/settings.h"
#include "base/background_thread.h"
#include "base/cores.h"
#include "relay/auth.h"
#include "relay/connection.h"
#include "base/handles.h"
#include "net/compression.h"
#include "net/frames.h"
#include "net/http.h"
#include "net/request_headers.h"
#include "net/listen_check.h"
#include "net/management.h"
#include "relay/budget.h"
#include "base/log.h"
#include "relay/completion_router.h"
#include "relay/messages.h"
#include "relay/metrics.h"
#include "relay/moderation_lists.h"
#include "relay/rate_limit.h"
#include "base/run_flag.h"
#include "store/event_store.h"
#include "relay/verify_pool.h"
#include "relay/replies.h"

namespace {
// Requests read at once, by every service thread together: sockets accepted and not yet upgraded,
// each holding a header slot.
constexpr size_t kHeaderSlots = 1024;

struct EvLoopDeleter {
    void operator()(struct ev_loop *loop) const { ev_loop_destroy(loop); }
};

// The client address of each upgrade let through, and its key for the per-address limits, read
// while its headers exist (the library drops them at the upgrade), until the connection is
// established.
struct UpgradeAddress {
    std::string address, key;
};

// Messages that arrived during the current service pass, handled once it ends so that their
// signatures can be checked on several cores at once; in arrival order.
struct PassMessage {
    per_session_data *pss; // null once its connection closed
    JsonPtr message;
    std::unique_ptr<PreparedEvent> event;
    bool holds_nul = false; // its text had an escaped U+0000, which the parse dropped
};

// One service thread: its own context of the library on its own loop, with the connections it
// serves. The library release Debian ships serves a context on one thread only, and does not share
// a port among listeners (no SO_REUSEPORT), so the first thread's context alone listens and hands
// each socket it accepts to the next thread in turn (accept_socket), whose context adopts it.
// Every field is its thread's but for the context and loop pointers, which others wake through
// g_wake_contexts and g_signal_loops, and the handed sockets, under their lock.
struct ServiceThread {
    size_t index = 0;
    struct lws_context *context = nullptr;
    // The loop the library's sockets are watched in: epoll, whose cost is that of the sockets that
    // are ready, where the library's own poll loop went over every open socket each pass.
    std::unique_ptr<struct ev_loop, EvLoopDeleter> loop;
    ev_async signal_wake; // started on loop while it runs
    // The wait is bounded by a timer of the loop's own: a stop, the drain's deadlines and the
    // sweeps below are seen in time whatever the library's next timer is.
    ev_timer service_bound;
    ev_timer room_check; // make_room_for_new_sockets again, while sockets wait for a slot
    // The library's timers (pings, timeouts) run in its step after a socket's event, which arms
    // its own timer for the next one, but arms it only when that timer is not running already: a
    // timer due sooner than the one it waits for would be missed until another socket stirs. So
    // when a wait ends with no socket ready, the library is woken through its pipe and takes its
    // step: no timer of its own is more than one bounded wait late.
    bool bound_reached = false;
    struct lws *listener = nullptr; // the context's listening socket
    std::unordered_set<Connection *> connections; // open ones, for the drain at shutdown
    std::unordered_map<const struct lws *, UpgradeAddress> upgrade_addresses;
    // Their Host headers, kept the same way: an AUTH names the relay by it when no public URL is set.
    std::unordered_map<const struct lws *, std::string> upgrade_hosts;
    bool draining = false; // once the relay stops, messages that arrive are no longer read
    std::vector<PassMessage> pass_messages;
    std::vector<PassMessage> *handling = nullptr; // the pass being handled
    bool accepts_paused = false; // the listener unwatched at the open-file limit
    uint64_t moderation_seen = 0; // moderation_generation when its connections were last looked at
    std::vector<unsigned char> frames; // framing buffer: allocates nothing once it has grown
    size_t next_thread = 0; // the first thread's: whom the next accepted socket goes to
    std::mutex handed_lock;
    std::vector<int> handed; // sockets the first thread accepted for this one; under handed_lock
    std::thread thread; // for all but the first, which is the main thread
};

// Made by the main thread before any service thread starts and destroyed after they end; each
// record is its thread's (above).
std::vector<std::unique_ptr<ServiceThread>> g_threads;
// The calling service thread's own record; null on every other thread.
thread_local ServiceThread *t_self = nullptr;
// For wake_service_loop and the router, which other threads call, and for the stop-signal
// handler (wake_service_loop_from_signal): set while each thread's context and loop exist.
std::atomic<struct lws_context *> g_wake_contexts[kMaxServiceThreads];
// Held shared by a wake from another thread (the store's), and alone while the contexts are taken
// away: no wake is still inside a context that is being destroyed.
std::shared_mutex g_wake_lock;
std::atomic<struct ev_loop *> g_signal_loops[kMaxServiceThreads];

// The settings' reload (SIGHUP) writes what every service thread reads, so the first thread
// applies it while the others wait between two passes (pause_others): the reload rules stay
// what they were with one thread, since a pass sees one configuration throughout.
struct Pause {
    std::mutex lock;
    std::condition_variable changed;
    std::atomic<bool> requested{false};
    size_t parked = 0;  // threads waiting for the pause to end; under lock
    size_t serving = 0; // threads other than the first still in their serving loop; under lock
};
Pause g_pause;
// What a SIGHUP runs (start_websocket_relay's `reload`); set by the main thread before serving.
std::function<void()> g_reload;
// The address the first context listens on, as the start line names it; the main thread's.
std::string g_listening_on;
} // namespace

void close_blocked_connections() {
    if (!t_self) return;
    for (Connection *conn : t_self->connections)
        if (!conn->cut_off && conn->wsi && address_blocked(conn->address)) {
            log_info(("Closing the connection of blocked address " + conn->address).c_str());
            conn->cut_off = true;
            lws_callback_on_writable(conn->wsi);
        }
}

void wake_service_loop() {
    std::shared_lock lock(g_wake_lock);
    for (auto &slot : g_wake_contexts)
        if (struct lws_context *context = slot.load()) lws_cancel_service(context);
}

void wake_for_store() {
    const size_t thread = router_store_woken();
    std::shared_lock lock(g_wake_lock);
    if (struct lws_context *context = g_wake_contexts[thread].load()) lws_cancel_service(context);
}

void wake_service_loop_from_signal() {
    for (size_t i = 0; i < kMaxServiceThreads; i++)
        if (struct ev_loop *loop = g_signal_loops[i].load()) ev_async_send(loop, &g_threads[i]->signal_wake);
}

// Reads of up to 16 KiB (receive buffer and service buffer alike) take some 25 typical events from a
// connection in one service pass instead of 6, and all the events of a pass share one commit.
static struct lws_protocols protocols[] = {
    {"nostr-relay-protocol", nostr_relay_callback, sizeof(per_session_data), 16384, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

namespace {
void handle_pass_messages();
void adopt_handed_sockets();
void forget_closed_sockets();
void make_room_for_new_sockets();
void pause_accepts_at_file_limit();

// At a stop, how long the store may take over what it still owes, and then how long clients
// may take to read their answers (README, on stopping): past either, the connections close.
constexpr std::chrono::seconds kStoreDrainDeadline(10);
constexpr std::chrono::seconds kSendDrainDeadline(3);

// One service pass of the calling thread, waiting at most `most` for a socket, a timer or a wake
// to need it; with 0, only what is ready now. A signal ends the wait too (its handler wakes the
// loop).
void service_for(std::chrono::milliseconds most) {
    ServiceThread &self = *t_self;
    struct ev_loop *loop = self.loop.get();
    if (most.count() <= 0) {
        ev_run(loop, EVRUN_NOWAIT);
        return;
    }
    // The loop's clock stands still while a pass is handled: without the update the bound
    // would count from the last wait's end.
    ev_now_update(loop);
    ev_timer_set(&self.service_bound, static_cast<double>(most.count()) / 1000.0, 0.);
    ev_timer_start(loop, &self.service_bound);
    self.bound_reached = false;
    ev_run(loop, EVRUN_ONCE);
    ev_timer_stop(loop, &self.service_bound);
    if (self.bound_reached) {
        lws_cancel_service(self.context);
        // One round reads the pipe; the library's step follows in the next, with nothing else due.
        ev_run(loop, EVRUN_NOWAIT);
        ev_run(loop, EVRUN_NOWAIT);
    }
}

// The configured address (a numeric literal, as the configuration requires) with port 0.
bool parse_bind_address(const std::string &text, sockaddr_storage &out) {
    std::memset(&out, 0, sizeof out);
    auto *v4 = reinterpret_cast<sockaddr_in *>(&out);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&out);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        return true;
    }
    return false;
}

socklen_t address_length(const sockaddr_storage &a) {
    return a.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

bool same_host(const sockaddr_storage &a, const sockaddr_storage &b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in &>(a).sin_addr.s_addr == reinterpret_cast<const sockaddr_in &>(b).sin_addr.s_addr;
    return std::memcmp(&reinterpret_cast<const sockaddr_in6 &>(a).sin6_addr, &reinterpret_cast<const sockaddr_in6 &>(b).sin6_addr,
                       sizeof(in6_addr)) == 0;
}

// The network library does not say which address it bound, and may silently bind another one
// (or none) than it was given, so the process's own listening socket on the port is looked up.
bool find_listener(int port, sockaddr_storage &out, int &fd_out) {
    DIR *dir = opendir("/proc/self/fd");
    if (!dir) return false;
    bool found = false;
    while (struct dirent *entry = readdir(dir)) {
        char *end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        if (*end || end == entry->d_name || fd == dirfd(dir)) continue;
        int listening = 0;
        socklen_t n = sizeof listening;
        if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &n) != 0 || !listening) continue;
        sockaddr_storage a;
        socklen_t len = sizeof a;
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr *>(&a), &len) != 0) continue;
        int bound_port = a.ss_family == AF_INET    ? ntohs(reinterpret_cast<sockaddr_in &>(a).sin_port)
                         : a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 &>(a).sin6_port)
                                                   : -1;
        if (bound_port != port) continue;
        out = a;
        fd_out = static_cast<int>(fd);
        found = true;
        break;
    }
    closedir(dir);
    return found;
}

// As an operator would type it into a client, and for a wildcard which interfaces it covers.
std::string describe_listener(const sockaddr_storage &a, int fd, int port) {
    char text[INET6_ADDRSTRLEN] = "";
    std::string where;
    if (a.ss_family == AF_INET) {
        const in_addr &addr = reinterpret_cast<const sockaddr_in &>(a).sin_addr;
        inet_ntop(AF_INET, &addr, text, sizeof text);
        where = std::string("ws://") + text + ":" + std::to_string(port);
        if (addr.s_addr == htonl(INADDR_ANY)) where += " (all IPv4 interfaces)";
    } else {
        const in6_addr &addr = reinterpret_cast<const sockaddr_in6 &>(a).sin6_addr;
        inet_ntop(AF_INET6, &addr, text, sizeof text);
        where = std::string("ws://[") + text + "]:" + std::to_string(port);
        if (IN6_IS_ADDR_UNSPECIFIED(&addr)) {
            int v6only = 0;
            socklen_t n = sizeof v6only;
            getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &n);
            where += v6only ? " (all IPv6 interfaces)" : " (all interfaces, IPv4 and IPv6)";
        }
    }
    return where;
}
} // namespace

namespace {

// Waits between two passes while the first thread applies a reload. Every thread but the first.
void wait_while_paused() {
    if (!g_pause.requested.load(std::memory_order_acquire)) return;
    std::unique_lock lock(g_pause.lock);
    g_pause.parked++;
    g_pause.changed.notify_all();
    g_pause.changed.wait(lock, [] { return !g_pause.requested.load(std::memory_order_relaxed); });
    g_pause.parked--;
}

// Runs apply on the first thread while every other service thread waits between passes.
void with_others_paused(const std::function<void()> &apply) {
    std::unique_lock lock(g_pause.lock);
    g_pause.requested.store(true, std::memory_order_release);
    for (size_t i = 1; i < g_threads.size(); i++) lws_cancel_service(g_threads[i]->context);
    g_pause.changed.wait(lock, [] { return g_pause.parked == g_pause.serving; });
    apply();
    g_pause.requested.store(false, std::memory_order_release);
    g_pause.changed.notify_all();
}

// A thread other than the first has left its serving loop: a pause no longer waits for it.
void stop_serving() {
    std::lock_guard lock(g_pause.lock);
    g_pause.serving--;
    g_pause.changed.notify_all();
}

// Makes thread `index`'s loop and context, listening on the shared port. Returns false, with the
// reason logged (and what it made undone), when it cannot. The main thread, before serving.
bool make_service_thread(size_t index, struct lws_context_creation_info info, const sockaddr_storage *wanted) {
    if (index > 0) {
        info.port = CONTEXT_PORT_NO_LISTEN_SERVER;
        info.iface = nullptr;
    }
    auto self = std::make_unique<ServiceThread>();
    self->index = index;
    // The library's libev plugin serves its sockets on a loop of the relay's, which the relay runs
    // a pass at a time; the signals stay the relay's (no mask changes, no handlers of libev's).
    self->loop.reset(ev_loop_new(static_cast<unsigned>(EVBACKEND_EPOLL) | static_cast<unsigned>(EVFLAG_NOSIGMASK)));
    if (!self->loop) {
        log_error("Failed to create the event loop (epoll)");
        return false;
    }
    void *foreign_loops[] = {self->loop.get()};
    info.foreign_loops = foreign_loops;
    // The record reaches the loop's callbacks through t_self, which is set on the thread that runs them.
    ev_timer_init(&self->service_bound, [](struct ev_loop *, ev_timer *, int) { t_self->bound_reached = true; }, 1., 0.);
    ev_timer_init(&self->room_check, [](struct ev_loop *, ev_timer *, int) { make_room_for_new_sockets(); }, 0.01, 0.);
    ev_async_init(&self->signal_wake, [](struct ev_loop *, ev_async *, int) {});
    ev_async_start(self->loop.get(), &self->signal_wake);
    self->context = lws_create_context(&info);
    if (!self->context) {
        log_error("Failed to create libwebsockets context");
        std::perror("libwebsockets creation error");
        if (index == 0)
            if (std::string why = listen_failure(network_settings().bind_address, network_settings().port); !why.empty())
                log_error(why.c_str());
        ev_async_stop(self->loop.get(), &self->signal_wake);
        return false;
    }
    if (index > 0) {
        g_threads.push_back(std::move(self));
        return true;
    }
    sockaddr_storage bound;
    int listen_fd = -1;
    if (!find_listener(network_settings().port, bound, listen_fd) || (wanted && !same_host(bound, *wanted))) {
        const std::string port = " port " + std::to_string(network_settings().port);
        log_error((wanted ? "The listening socket is not on " + network_settings().bind_address + port : "No listening socket on" + port).c_str());
        lws_context_destroy(self->context);
        ev_async_stop(self->loop.get(), &self->signal_wake);
        return false;
    }
    // The pause at the open-file limit needs it before any socket is accepted.
    self->listener = wsi_from_fd(self->context, listen_fd);
    g_listening_on = describe_listener(bound, listen_fd, network_settings().port);
    g_threads.push_back(std::move(self));
    return true;
}

// Undoes make_service_thread: the loop goes after the context that watches its sockets. The
// main thread, once no service thread runs.
void destroy_service_threads() {
    {
        std::unique_lock lock(g_wake_lock);
        for (size_t i = 0; i < g_threads.size(); i++) {
            g_wake_contexts[i] = nullptr;
            g_signal_loops[i] = nullptr;
        }
    }
    for (auto &self : g_threads) {
        for (int fd : self->handed) close(fd); // handed over as the thread stopped: never served
        self->handed.clear();
        t_self = self.get(); // the context's last callbacks find their thread's record
        ev_timer_stop(self->loop.get(), &self->room_check);
        self->listener = nullptr;
        lws_context_destroy(self->context);
        ev_async_stop(self->loop.get(), &self->signal_wake);
    }
    t_self = nullptr;
    g_threads.clear();
}

// The serving loop of one thread, then its part of the drain. The first thread (the main one)
// also reads the moderation lists again, applies reloads and watches the store. Returns 0, or -1
// when the store failed.
int serve(ServiceThread &self, EventStore &store) {
    t_self = &self;
    router_enter(self.index);
    relay_attach_store(&store);
    const bool first = self.index == 0;
    int result = 0;
    auto last_sweep = std::chrono::steady_clock::now();
    while (g_server_running) {
        if (!first) wait_while_paused();
        log_flush();
        // The stop signal wakes the loop (one that comes just before the wait begins too).
        service_for(std::chrono::milliseconds(1000));
        adopt_handed_sockets();
        make_room_for_new_sockets();
        pause_accepts_at_file_limit();
        // Answers the store has finished first, then this pass's messages, then what finished
        // while they were handled, so that it leaves in the next poll rather than a pass later.
        relay_collect();
        handle_pass_messages();
        relay_collect();
        relay_apply_store_pressure();
        // Lists put in force by another thread (its sweep, or the management API) are looked at here.
        if (const uint64_t generation = moderation_generation(); generation != self.moderation_seen) {
            self.moderation_seen = generation;
            close_blocked_connections();
        }
        if (std::chrono::steady_clock::now() - last_sweep > std::chrono::seconds(1)) {
            last_sweep = std::chrono::steady_clock::now();
            forget_closed_sockets();
            // Another process (pellmire-admin) may have changed the lists.
            if (first && refresh_moderation(store)) wake_service_loop();
        }
        if (!first) continue;
        if (g_reload_requested) {
            g_reload_requested = 0;
            if (g_reload) with_others_paused(g_reload);
        }
        if (store.failed()) {
            log_error("Stopping: the store failed");
            result = -1;
            g_server_running = 0;
            wake_service_loop();
        }
    }
    if (!first) stop_serving();
    // What was read before the stop is answered, and every answer the store owes is written out
    // before the connections close: an event that committed is never left unanswered. Each
    // wait has its deadline, which a client that does not read cannot stretch.
    handle_pass_messages();
    self.draining = true;
    constexpr std::chrono::milliseconds kDrainStep(20);
    const auto give_up = std::chrono::steady_clock::now() + kStoreDrainDeadline;
    while (relay_waiting_on_store() && !store.failed() && std::chrono::steady_clock::now() < give_up) {
        service_for(kDrainStep);
        relay_collect();
    }
    const auto flushed_by = std::chrono::steady_clock::now() + kSendDrainDeadline;
    // Written out means past the library too: a write that the socket took only in part leaves
    // the rest (up to a callback's frames) in the library's buffer until the socket takes it.
    auto unsent = [&self] {
        for (Connection *conn : self.connections)
            if (!conn->cut_off && (!conn->outbox.empty() || (conn->wsi && lws_send_pipe_choked(conn->wsi)))) return true;
        return false;
    };
    while (unsent() && std::chrono::steady_clock::now() < flushed_by) service_for(kDrainStep);
    relay_attach_store(nullptr);
    t_self = nullptr;
    return result;
}

} // namespace

namespace {

// The settings every service thread's context is made with; the port and address are the
// network settings in force.
struct lws_context_creation_info context_info() {
    struct lws_context_creation_info info;
    std::memset(&info, 0, sizeof info);
    info.port = network_settings().port;
    info.iface = network_settings().bind_address.empty() ? nullptr : network_settings().bind_address.c_str();
    info.protocols = protocols;
    info.gid = -1;
    info.uid = -1;
    info.options = LWS_SERVER_OPTION_VALIDATE_UTF8;
    info.max_http_header_data = 4096;
    // Header slots are taken by connections that have not finished their request: with few of
    // them, a handful of sockets that never finish would keep every new client waiting. They are
    // allocated as used, and one held idle is taken back after a few seconds; when every one of
    // the relay's is held, the oldest stalled request is closed for a new socket
    // (make_room_for_new_sockets). Each context could hold all of them, since the sockets may
    // land on any one.
    info.max_http_header_pool = kHeaderSlots;
    info.timeout_secs_ah_idle = 5;
    info.timeout_secs = 10;
    // A connection that stops answering (a peer gone without a FIN) is pinged, then closed.
    static lws_retry_bo_t keepalive{}; // the main thread's, before any context exists
    // 0 turns a step off: the longest interval the library takes stands for never.
    const auto seconds = [](int value) { return static_cast<uint16_t>(value > 0 ? value : 65535); };
    keepalive.secs_since_valid_ping = seconds(network_settings().keepalive.ping_seconds);
    keepalive.secs_since_valid_hangup = seconds(network_settings().keepalive.idle_timeout_seconds);
    info.retry_and_idle_policy = &keepalive;
    info.pt_serv_buf_size = 16384;
    info.extensions = compression_extensions();
    info.options |= LWS_SERVER_OPTION_LIBEV;
    return info;
}

// For a relay bound to one address ([network] bind_address): parses it into wanted and checks
// that this machine can listen on it. False, with the reason logged, when it cannot.
bool prepare_bind_address(struct lws_context_creation_info &info, sockaddr_storage &wanted) {
    if (!parse_bind_address(network_settings().bind_address, wanted)) {
        log_error(("Cannot listen on " + network_settings().bind_address + ": not a numeric address").c_str());
        return false;
    }
    // On its dual-stack socket the library ignores an IPv4 address and binds every interface.
    if (wanted.ss_family == AF_INET) info.options |= LWS_SERVER_OPTION_DISABLE_IPV6;
    // The library only warns about an address this machine does not have, and serves on
    // nothing; a bind to any port on it first gives the system's reason. (The port itself is
    // left to the library, whose failure for a port in use is already reported.)
    int probe = socket(wanted.ss_family, SOCK_STREAM, 0);
    if (probe < 0 || bind(probe, reinterpret_cast<sockaddr *>(&wanted), address_length(wanted)) != 0) {
        int saved = errno;
        if (probe >= 0) close(probe);
        log_error(("Cannot listen on " + network_settings().bind_address + " port " + std::to_string(network_settings().port)).c_str());
        errno = saved;
        std::perror("bind error");
        return false;
    }
    close(probe);
    return true;
}

// Makes the contexts of threads service threads and publishes them for the wake functions.
// False when one cannot be made, with those made torn down.
bool make_service_threads(unsigned threads, const struct lws_context_creation_info &info, const sockaddr_storage *wanted) {
    for (size_t i = 0; i < threads; i++) {
        if (!make_service_thread(i, info, wanted)) {
            destroy_service_threads();
            return false;
        }
    }
    for (size_t i = 0; i < g_threads.size(); i++) {
        g_wake_contexts[i] = g_threads[i]->context;
        g_signal_loops[i] = g_threads[i]->loop.get();
    }
    g_metrics.service_threads = static_cast<int64_t>(threads);
    return true;
}

// What the service threads share: the signature checkers, the router of the store's answers, the
// management API's store.
void start_shared_workers(EventStore &store, unsigned threads) {
    // Signature checkers sized from the cores, as before there were several service threads: a
    // single busy connection has one service thread, which hands its events' checks to them; when
    // they are busy, each service thread checks its own connections' events.
    const unsigned cores = usable_cores();
    verify_pool_start(cores > 1 ? std::min(cores - 1, 7u) : 0);
    router_start(store, threads, [](size_t thread) {
        std::shared_lock lock(g_wake_lock);
        if (struct lws_context *context = g_wake_contexts[thread].load()) lws_cancel_service(context);
    });
    management_attach_store(&store);
}

void stop_shared_workers() {
    management_attach_store(nullptr);
    verify_pool_stop();
    router_stop();
}

// Starts the service threads after the first (the caller's). False when one cannot start: the
// run flag is then down and every thread already started stops.
bool start_other_service_threads(EventStore &store, unsigned threads) {
    g_pause.serving = threads - 1;
    for (size_t i = 1; i < threads; i++) {
        ServiceThread &self = *g_threads[i];
        if (start_background_thread(self.thread, [&self, &store] { serve(self, store); }, "service")) continue;
        // It would be handed its share of the new connections and never serve them.
        log_error("Stopping: cannot start a service thread");
        g_server_running = 0;
        for (size_t rest = i; rest < threads; rest++) stop_serving();
        return false;
    }
    return true;
}

} // namespace

int start_websocket_relay(EventStore &store, NetworkSettings network, std::function<void()> reload) {
    const unsigned threads = std::clamp<unsigned>(network.threads, 1, kMaxServiceThreads);
    network.threads = threads;
    set_network_settings(std::move(network));
    g_reload = std::move(reload);
    // Before the start line, which clients (and the tests) wait for as the sign that it serves.
    log_info(("Serving on " + std::to_string(threads) + (threads == 1 ? " thread" : " threads")).c_str());
    log_info("Starting libwebsockets-based Nostr relay server...");
    struct lws_context_creation_info info = context_info();
    sockaddr_storage wanted;
    const bool bound_to_one = !network_settings().bind_address.empty();
    if (bound_to_one && !prepare_bind_address(info, wanted)) return -1;
    // The plugin logs a notice for every change of a socket's watched events: a write per
    // socket and pass on the standard error. Errors and warnings are still the library's.
    lws_set_log_level(LLL_ERR | LLL_WARN, nullptr);
    if (!make_service_threads(threads, info, bound_to_one ? &wanted : nullptr)) return -1;

    start_shared_workers(store, threads);
    // A pass writes its log lines together rather than one write each.
    log_defer_flush(true);
    const bool all_started = start_other_service_threads(store, threads);
    // Once every thread runs: clients (and the tests) take the line as the sign that it serves,
    // and may fill the descriptors at once.
    if (all_started) log_success(("WebSocket relay started on " + g_listening_on).c_str());
    int result = serve(*g_threads[0], store);
    if (!all_started) result = -1;
    for (auto &self : g_threads)
        if (self->thread.joinable()) self->thread.join();
    log_defer_flush(false);
    stop_shared_workers();

    log_info("Shutting down WebSocket server...");
    destroy_service_threads();
    log_success("WebSocket relay shut down cleanly");
    return result;
}

namespace {

void on_established(struct lws *wsi, per_session_data *pss) {
    log_info("WebSocket connection established");
    g_metrics.connections_open++;
    std::memset(pss, 0, sizeof *pss);
    pss->conn = new (std::nothrow) Connection;
    if (!pss->conn) return;
    pss->conn->wsi = wsi;
    // Setting one of the extension's options fails when the client did not negotiate it.
    pss->conn->deflate = network_settings().compression.enabled && lws_set_extension_option(wsi, "permessage-deflate", "rx_buf_size", "10") == 0;
    ServiceThread &self = *t_self;
    if (auto found = self.upgrade_addresses.find(wsi); found != self.upgrade_addresses.end()) {
        pss->conn->address = std::move(found->second.address);
        pss->conn->address_key = std::move(found->second.key);
        self.upgrade_addresses.erase(found);
    }
    if (auto found = self.upgrade_hosts.find(wsi); found != self.upgrade_hosts.end()) {
        pss->conn->host = std::move(found->second);
        self.upgrade_hosts.erase(found);
    }
    connection_opened(pss->conn->address_key);
    self.connections.insert(pss->conn);
    // Where something needs AUTH anyway the challenge goes at once; otherwise only before the
    // first refusal that asks for it, so that clients that never authenticate see no change.
    if (g_policy.auth_required != AuthRequired::None || g_policy.access != Access::Open) send_challenge(*pss->conn);
}

void on_closed(per_session_data *pss) {
    log_info("WebSocket connection closed");
    ServiceThread &self = *t_self;
    for (PassMessage &m : self.pass_messages)
        if (m.pss == pss) m.pss = nullptr;
    if (self.handling)
        for (PassMessage &m : *self.handling)
            if (m.pss == pss) m.pss = nullptr;
    g_metrics.connections_open--;
    if (!pss || !pss->conn) return;
    self.connections.erase(pss->conn);
    connection_gone(pss->conn->address_key);
    relay_connection_closed(pss->conn); // frees it now or once the store has answered it
    pss->conn = nullptr;
}

void handle_complete_message(per_session_data *pss, const std::string &text) {
    if (text.empty() || t_self->draining) return;
    log_info("Received WebSocket message");
    JsonPtr message(cJSON_Parse(text.c_str()));
    if (!message) return;
    t_self->pass_messages.push_back({pss, std::move(message), nullptr, json_text_holds_nul(text)});
}

// EVENTs, and AUTHs, whose events are checked the same way and which later messages of their
// connection must come after.
bool is_event_message(const cJSON *message) {
    const cJSON *type = cJSON_IsArray(message) ? cJSON_GetArrayItem(message, 0) : nullptr;
    return cJSON_IsString(type) && (std::strcmp(type->valuestring, "EVENT") == 0 || std::strcmp(type->valuestring, "AUTH") == 0);
}

// Events checked and handled together before the sockets are served again: a large pass (some
// 1,600 events at 64 busy connections) would otherwise hold every answer that the store finished
// meanwhile until all of its signatures are checked.
constexpr size_t kEventsPerRound = 256;

void handle_pass_messages() {
    ServiceThread &self = *t_self;
    std::vector<PassMessage> pass;
    pass.swap(self.pass_messages);
    if (pass.empty()) return;
    self.handling = &pass;
    // Messages that are no EVENT go first, before the pass's signatures are checked, so that the
    // store reads their answers meanwhile; but never ahead of an EVENT of their own connection,
    // whose replies and writes they must come after.
    std::unordered_map<const per_session_data *, size_t> unhandled_events;
    for (PassMessage &m : pass) {
        if (!m.pss) continue;
        m.event = prepare_event(m.message.get(), m.holds_nul);
        if (m.event) {
            unhandled_events[m.pss]++;
        } else if (!unhandled_events.contains(m.pss)) {
            handle_client_message(m.message.get(), m.pss);
            m.pss = nullptr; // handled
        }
    }
    for (size_t begin = 0; begin < pass.size();) {
        std::vector<EventPrecheck> checks;
        size_t end = begin;
        for (; end < pass.size() && checks.size() < kEventsPerRound; end++)
            if (pass[end].pss && pass[end].event && pass[end].event->record)
                checks.push_back({pass[end].event->record.get(), false, false});
        verify_pool_run(checks);
        size_t next_check = 0;
        for (size_t i = begin; i < end; i++) {
            PassMessage &m = pass[i];
            if (!m.pss) continue;
            if (m.event && m.event->record) {
                const EventPrecheck &c = checks[next_check++];
                m.event->checked = true;
                m.event->id_ok = c.id_ok;
                m.event->sig_ok = c.sig_ok;
            }
            handle_client_message(m.message.get(), m.pss, m.event.get());
            if (m.event) {
                auto left = unhandled_events.find(m.pss);
                if (left != unhandled_events.end() && --left->second == 0) unhandled_events.erase(left);
            }
        }
        begin = end;
        // Only while little has been read ahead: the sockets it serves are read too, and what
        // they bring waits in the next pass before any budget counts it.
        if (begin < pass.size() && self.pass_messages.size() < kEventsPerRound) {
            // Answers finished meanwhile leave now: one poll that does not wait (the cancel makes
            // it return at once). Messages it reads join the next pass; a connection it closes
            // is dropped from this one.
            relay_collect();
            service_for(std::chrono::milliseconds(0));
            // What it read that needs no signature check goes at once too, unless an event of
            // its connection is still ahead of it.
            std::unordered_set<const per_session_data *> behind;
            for (PassMessage &m : self.pass_messages) {
                if (!m.pss) continue;
                if (is_event_message(m.message.get())) {
                    behind.insert(m.pss);
                } else if (!behind.contains(m.pss) && !unhandled_events.contains(m.pss)) {
                    handle_client_message(m.message.get(), m.pss);
                    m.pss = nullptr;
                }
            }
        }
    }
    self.handling = nullptr;
}

// RFC 6455 lets any intermediary split a message into frames, so pieces are joined and the
// message is handled once, whole.
void on_receive(struct lws *wsi, per_session_data *pss, const void *in, size_t len) {
    Connection *conn = pss->conn;
    if (!conn) return;
    bool complete = lws_is_final_fragment(wsi) && lws_remaining_packet_payload(wsi) == 0;
    if (conn->discarding) {
        if (complete) conn->discarding = false;
        return;
    }
    if (conn->partial.size() + len > g_budget.max_message_length) {
        conn->partial.clear();
        conn->partial.shrink_to_fit();
        conn->discarding = !complete;
        queue_message(*conn, notice_reply("invalid: message too large"));
        return;
    }
    conn->partial.append(static_cast<const char *>(in), len);
    if (!complete) return;
    std::string text;
    text.swap(conn->partial);
    handle_complete_message(pss, text);
}

// A connection that negotiated compression: each message is one lws_write, which compresses
// it; more follow in the same callback only while the socket takes them whole, and none while a
// compressed message is still being written out of the buffer the library reads it from.
int write_compressed(struct lws *wsi, Connection &conn) {
    constexpr int kMessagesPerCallback = 64;
    if (conn.send_draining) {
        lws_callback_on_writable(wsi);
        return 0;
    }
    conn.sending = {};
    int fd = lws_get_socket_fd(wsi);
    int cork = conn.outbox.size() > 1 ? 1 : 0;
    if (cork) setsockopt(fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
    std::vector<unsigned char> buffer;
    int result = 0;
    for (int written = 0; written < kMessagesPerCallback && !conn.outbox.empty(); written++) {
        if (written > 0 && lws_send_pipe_choked(wsi)) break;
        // Never framed: the relay asks for prepared answers only where nothing is compressed.
        std::string text = std::move(conn.outbox.front().bytes);
        conn.outbox_bytes -= conn.outbox.front().counted;
        conn.outbox.pop_front();
        buffer.resize(LWS_PRE + text.size());
        std::memcpy(buffer.data() + LWS_PRE, text.data(), text.size());
        if (lws_write(wsi, buffer.data() + LWS_PRE, text.size(), LWS_WRITE_TEXT) < 0) {
            result = -1;
            break;
        }
        if (conn.send_draining) {
            conn.sending.swap(buffer);
            break;
        }
    }
    if (cork) {
        cork = 0;
        setsockopt(fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
    }
    resume_reads_when_drained(conn);
    if (result == 0 && (!conn.outbox.empty() || conn.send_draining)) lws_callback_on_writable(wsi);
    return result;
}

// libwebsockets allows writes only here. The waiting messages are framed here (but for stored
// answers, which their readers framed), as many as fit in kBytesPerCallback, and leave in one write: an answer of hundreds of events costs a few system
// calls rather than one each, and one poll round rather than one per few dozen. The library
// keeps whatever the socket did not take and sends it before calling here again, so frames are
// never cut or reordered.
int on_writeable(struct lws *wsi, per_session_data *pss) {
    // Bounded, so that one busy connection cannot hold up the others in a pass.
    constexpr size_t kBytesPerCallback = 256 * 1024;
    Connection *conn = pss->conn;
    if (!conn) return 0;
    if (conn->cut_off) return -1;
    if (conn->deflate) return write_compressed(wsi, *conn);
    // A prepared answer at the front leaves from where its reader framed it, without a copy.
    if (!conn->outbox.empty() && conn->outbox.front().framed) {
        OutMessage message = std::move(conn->outbox.front());
        conn->outbox_bytes -= message.counted;
        conn->outbox.pop_front();
        auto *frames = reinterpret_cast<unsigned char *>(message.bytes.data());
        int result = 0;
        if (lws_write(wsi, frames + LWS_PRE, message.bytes.size() - LWS_PRE, LWS_WRITE_RAW) < 0) result = -1;
        resume_reads_when_drained(*conn);
        if (result == 0 && !conn->outbox.empty()) lws_callback_on_writable(wsi);
        return result;
    }
    std::vector<unsigned char> &buffer = t_self->frames;
    buffer.assign(LWS_PRE, 0);
    while (!conn->outbox.empty()) {
        const OutMessage &message = conn->outbox.front();
        const size_t wire = message.framed ? message.bytes.size() - LWS_PRE : message.bytes.size() + 10;
        if (buffer.size() > LWS_PRE && buffer.size() + wire > kBytesPerCallback) break;
        if (message.framed) {
            buffer.insert(buffer.end(), message.bytes.begin() + LWS_PRE, message.bytes.end());
        } else {
            append_text_frame_header(buffer, message.bytes.size());
            buffer.insert(buffer.end(), message.bytes.begin(), message.bytes.end());
        }
        conn->outbox_bytes -= message.counted;
        conn->outbox.pop_front();
    }
    int result = 0;
    if (buffer.size() > LWS_PRE && lws_write(wsi, buffer.data() + LWS_PRE, buffer.size() - LWS_PRE, LWS_WRITE_RAW) < 0)
        result = -1;
    if (buffer.capacity() > 4 * kBytesPerCallback) std::vector<unsigned char>().swap(buffer); // one huge message
    resume_reads_when_drained(*conn);
    if (result == 0 && !conn->outbox.empty()) lws_callback_on_writable(wsi);
    return result;
}

} // namespace

namespace {

// Sockets accepted and not yet upgraded or gone, by descriptor: whether it is still the same socket,
// its peer's address key (address_limit_key; empty for an exempt peer, which no cap counts), the
// thread whose context accepted it, its place in the order of arrival and its time. The slots and
// the per-address caps are the relay's, not a thread's: shared under g_half_open_lock.
struct HalfOpen {
    ino_t socket = 0;
    std::string key;
    size_t thread = 0;
    uint64_t arrival = 0;
    std::chrono::steady_clock::time_point accepted;
};
// How long a socket with nothing unread may hold its slot before it is closed for a new socket,
// when every slot is held: a client writes its request as it connects, and a new one is to wait
// no more than 100 ms for a slot.
constexpr auto kStalledAfter = std::chrono::milliseconds(50);
std::mutex g_half_open_lock;
std::unordered_map<int, HalfOpen> g_half_open;
std::map<uint64_t, int> g_half_open_by_arrival; // oldest first
std::unordered_map<std::string, size_t> g_half_open_by_address;
uint64_t g_arrivals = 0;

// The socket's identity, which a descriptor closed and opened again (by another thread, without a
// callback here) does not keep; 0 when fd is not open.
ino_t socket_identity(int fd) {
    struct stat st{};
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// Under g_half_open_lock. With `thread`, only an entry of that thread's: a descriptor closed by
// one thread may already be another's new socket when the first one's callback names it.
void half_open_done_locked(int fd, std::optional<size_t> thread = std::nullopt) {
    auto found = g_half_open.find(fd);
    if (found == g_half_open.end() || (thread && found->second.thread != *thread)) return;
    if (!found->second.key.empty()) {
        auto count = g_half_open_by_address.find(found->second.key);
        if (count != g_half_open_by_address.end() && --count->second == 0) g_half_open_by_address.erase(count);
    }
    g_half_open_by_arrival.erase(found->second.arrival);
    g_half_open.erase(found);
}

// The calling thread's socket fd is upgraded or gone.
void half_open_done(int fd) {
    std::lock_guard lock(g_half_open_lock);
    half_open_done_locked(fd, t_self->index);
}

// A socket of `thread` among the oldest whose request has stalled: open kStalledAfter or longer,
// and nothing of it waits unread (what waits is read in the next poll, and a request read whole is
// upgraded in the poll that read it). -1 when none has: a crowd of clients whose requests have all
// come is served in turn, not cut off. Only the oldest few are looked at: they hold the slots.
// Only the thread's own: its context alone may close them, so only it may look at a descriptor
// that is still the same socket. Under g_half_open_lock.
int oldest_stalled_socket(std::chrono::steady_clock::time_point now, size_t thread) {
    constexpr size_t kLookedAt = 64;
    size_t looked = 0;
    for (const auto &[arrival, fd] : g_half_open_by_arrival) {
        auto found = g_half_open.find(fd);
        if (now - found->second.accepted < kStalledAfter) break; // and so are all after it
        if (found->second.thread != thread) continue;
        if (looked++ == kLookedAt) break;
        int unread = 0;
        if (ioctl(fd, FIONREAD, &unread) == 0 && unread > 0) continue;
        return fd;
    }
    return -1;
}

// Past the header slots a new socket waits for one until a holder finishes or times out, seconds
// later: the oldest stalled requests make room instead. The slots are the relay's, but each thread
// frees them from its own sockets (oldest_stalled_socket), and one that has none to free wakes the
// others to look at theirs. Shut down rather than closed, a socket stays the library's, which
// sees it end in its next poll, gives its slot to a socket waiting for one, and closes it. While
// sockets wait for a slot and none could be freed, the calling thread looks again shortly (its
// room_check timer).
void make_room_for_new_sockets() {
    ServiceThread &self = *t_self;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(g_half_open_lock);
    while (g_half_open.size() > kHeaderSlots) {
        const int fd = oldest_stalled_socket(now, self.index);
        if (fd < 0) {
            if (!ev_is_active(&self.room_check)) {
                ev_timer_set(&self.room_check, 0.01, 0.);
                ev_timer_start(self.loop.get(), &self.room_check);
                for (const auto &other : g_threads)
                    if (other.get() != &self) lws_cancel_service(other->context);
            }
            return;
        }
        if (socket_identity(fd) == g_half_open.find(fd)->second.socket) shutdown(fd, SHUT_RDWR);
        half_open_done_locked(fd);
    }
}

// At the open-file limit the library's accept fails, the connection stays queued and the
// listening socket stays readable: every pass would try again at once, a core spinning. Instead
// the listener is not watched until a descriptor is free again; the queued clients wait in the
// kernel's backlog and are accepted then. A pass comes at least once a second, so a descriptor
// freed elsewhere (a store file) is seen too. Each thread pauses its own listener; the warning
// is the relay's, once a minute whichever thread gives it.
constexpr auto kFileLimitWarningEvery = std::chrono::minutes(1);
std::mutex g_file_limit_lock;
std::optional<std::chrono::steady_clock::time_point> g_file_limit_warned; // under g_file_limit_lock

// Whether one more descriptor can be opened, taking and giving one back.
bool descriptor_available(int any_fd) {
    const int spare = fcntl(any_fd, F_DUPFD_CLOEXEC, 0);
    if (spare < 0) return errno != EMFILE && errno != ENFILE;
    close(spare);
    return true;
}

bool connection_queued(int listen_fd) {
    struct pollfd p = {listen_fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

void pause_accepts_at_file_limit() {
    ServiceThread &self = *t_self;
    if (!self.listener) return;
    const int listen_fd = lws_get_socket_fd(self.listener);
    if (self.accepts_paused) {
        if (!descriptor_available(listen_fd)) return;
        self.accepts_paused = false;
        lws_rx_flow_control(self.listener, 1);
        return;
    }
    // A connection still queued after the pass, and no descriptor to take it: the library's
    // accept failed.
    if (!connection_queued(listen_fd) || descriptor_available(listen_fd)) return;
    self.accepts_paused = true;
    lws_rx_flow_control(self.listener, 0);
    g_metrics.accepts_paused++;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(g_file_limit_lock);
    if (!g_file_limit_warned || now - *g_file_limit_warned >= kFileLimitWarningEvery) {
        g_file_limit_warned = now;
        struct rlimit limit {};
        getrlimit(RLIMIT_NOFILE, &limit);
        log_warning(("At the open-file limit (" + std::to_string(limit.rlim_cur) +
                     "): new connections wait until a descriptor is free").c_str());
    }
}

// Counts socket fd, accepted for thread `thread`, among the half-open ones, unless its peer is at
// its cap (false: it is to be closed). The first thread.
bool admit_socket(int fd, size_t thread) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    char text[INET6_ADDRSTRLEN] = "";
    const bool named = getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) == 0;
    if (named) {
        if (peer.ss_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&peer)->sin_addr, text, sizeof text);
        else if (peer.ss_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(&peer)->sin6_addr, text, sizeof text);
    }
    const std::string address = text;
    // An exempt peer has no cap, but its sockets take header slots like any other.
    std::string key = !named || address.empty() || address_exempt(address) ? std::string() : address_limit_key(address);
    std::lock_guard lock(g_half_open_lock);
    half_open_done_locked(fd); // a descriptor used again: its earlier socket is gone
    if (!named) return true;
    if (!key.empty()) {
        size_t &held = g_half_open_by_address[key];
        if (g_budget.max_half_open_per_address > 0 && held >= g_budget.max_half_open_per_address) {
            if (held == 0) g_half_open_by_address.erase(key);
            count_rate_limited(Limited::Connection);
            return false;
        }
        held++;
    }
    const uint64_t arrival = ++g_arrivals;
    g_half_open[fd] = {socket_identity(fd), std::move(key), thread, arrival, std::chrono::steady_clock::now()};
    g_half_open_by_arrival[arrival] = fd;
    return true;
}

// The listener's accepted socket fd goes to the threads in turn: the first thread serves it itself,
// or hands the others a descriptor of its own for it and lets the library close the one it has
// (the socket lives on in the other). Returns what the filter callback returns: 0 to serve it here.
// The first thread.
int accept_socket(int fd) {
    ServiceThread &self = *t_self;
    const size_t target = self.next_thread;
    self.next_thread = (self.next_thread + 1) % g_threads.size();
    if (target == self.index) return admit_socket(fd, self.index) ? 0 : -1;
    const int handed = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    // No descriptor to hand it over by (at the open-file limit): served here.
    if (handed < 0) return admit_socket(fd, self.index) ? 0 : -1;
    if (!admit_socket(handed, target)) {
        close(handed);
        return -1;
    }
    ServiceThread &other = *g_threads[target];
    {
        std::lock_guard lock(other.handed_lock);
        other.handed.push_back(handed);
    }
    lws_cancel_service(other.context);
    return -1;
}

// The calling thread's context takes the sockets handed to it, as its own listener would have.
void adopt_handed_sockets() {
    ServiceThread &self = *t_self;
    std::vector<int> sockets;
    {
        std::lock_guard lock(self.handed_lock);
        if (self.handed.empty()) return;
        sockets.swap(self.handed);
    }
    for (int fd : sockets)
        if (!lws_adopt_socket(self.context, fd)) half_open_done(fd); // closed by the library
}

// A socket closed without any callback naming it (refused by the library itself, say) must not
// keep counting against its address, or against the slots: descriptors no longer open, or open
// again as another file, are dropped. Each thread looks at its own sockets only, which no other
// thread closes meanwhile.
void forget_closed_sockets() {
    const size_t thread = t_self->index;
    std::lock_guard lock(g_half_open_lock);
    for (auto it = g_half_open.begin(); it != g_half_open.end();) {
        const auto &[fd, entry] = *it++;
        if (entry.thread == thread && socket_identity(fd) != entry.socket) half_open_done_locked(fd);
    }
}

int dispatch_callback(struct lws *wsi, enum lws_callback_reasons reason, per_session_data *pss, void *in, size_t len) {
    if (!t_self) return 0; // a context being made: nothing of the relay's is in it yet
    switch (reason) {
    case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION: {
        // Refused here, before the upgrade is answered, a connection over its address's rate or
        // cap costs no more than its request.
        std::string address = request_client_address(wsi);
        if (address_blocked(address)) return -1;
        std::string key = address_limit_key(address);
        if (!connection_allowed(address, key)) return -1;
        t_self->upgrade_addresses[wsi] = {std::move(address), std::move(key)};
        if (network_settings().public_url.empty()) t_self->upgrade_hosts[wsi] = request_host(wsi);
        return 0;
    }
    case LWS_CALLBACK_FILTER_NETWORK_CONNECTION:
        // Before anything is read: a peer at its cap of unfinished requests gets no more sockets.
        return accept_socket(static_cast<int>(reinterpret_cast<intptr_t>(in)));
    case LWS_CALLBACK_WSI_DESTROY:
        http_request_gone(wsi);
        t_self->upgrade_addresses.erase(wsi); // an upgrade that never completed
        t_self->upgrade_hosts.erase(wsi);
        half_open_done(lws_get_socket_fd(wsi));
        return 0;
    case LWS_CALLBACK_ESTABLISHED:
        half_open_done(lws_get_socket_fd(wsi));
        on_established(wsi, pss);
        return 0;
    case LWS_CALLBACK_CLOSED:
        on_closed(pss);
        return 0;
    case LWS_CALLBACK_RECEIVE:
        if (pss) on_receive(wsi, pss, in, len);
        return 0;
    case LWS_CALLBACK_SERVER_WRITEABLE:
        return pss ? on_writeable(wsi, pss) : 0;
    case LWS_CALLBACK_HTTP:
        return serve_http(wsi, static_cast<const char *>(in));
    case LWS_CALLBACK_HTTP_BODY:
        return http_body(wsi, static_cast<const char *>(in), len);
    case LWS_CALLBACK_HTTP_BODY_COMPLETION: {
        bool blocked_addresses_changed = false;
        const int kept = http_body_complete(wsi, blocked_addresses_changed);
        // This thread's connections now; the other threads look at theirs once woken, as the new
        // lists' generation tells them to.
        if (blocked_addresses_changed) {
            close_blocked_connections();
            wake_service_loop();
        }
        return kept;
    }
    case LWS_CALLBACK_CLOSED_HTTP:
        http_request_gone(wsi);
        return 0;
    default:
        return 0;
    }
}
} // namespace

int nostr_relay_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in, size_t len) {
    // Nothing may unwind through the library's C frames: what escapes stops the relay cleanly.
    try {
        return dispatch_callback(wsi, reason, static_cast<per_session_data *>(user), in, len);
    } catch (const std::exception &e) {
        log_error((std::string("Stopping: unexpected error: ") + e.what()).c_str());
    } catch (...) {
        log_error("Stopping: unexpected error");
    }
    g_server_running = 0;
    wake_service_loop(); // the other threads stop too, not only at their next wake
    return -1;
}
