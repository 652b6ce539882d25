#include "relay/trust.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/background_thread.h"
#include "base/log.h"
#include "nostr/pow.h"
#include "relay/membership.h"

namespace {

constexpr int64_t kFollowListKind = 3;
// Authors per read of the store: bounded so that no statement grows with the set, and large
// enough that each read's own cost (a connection, a sort) is shared by many lists.
constexpr size_t kAuthorsPerRead = 5000;

// The snapshot in force, replaced whole; readers copy the pointer under the lock and read
// without it.
std::mutex g_snapshot_mutex;
std::shared_ptr<const TrustSnapshot> g_snapshot = std::make_shared<TrustSnapshot>();

// The trust thread and what it is asked, under g_worker_mutex.
struct Worker {
    std::mutex mutex;
    std::condition_variable wake;
    std::thread thread;
    TrustSettings settings;
    bool requested = false;
    bool stopping = false;
    bool running = false;
};
Worker g_worker;

std::string hex_of(const PubkeyBytes &key) {
    static const char *digits = "0123456789abcdef";
    std::string out(64, '0');
    for (size_t i = 0; i < 32; i++) {
        out[2 * i] = digits[key[i] >> 4];
        out[2 * i + 1] = digits[key[i] & 15];
    }
    return out;
}

// The newest follow list of each author that source gives, as the keys its `p` tags name (in
// tag order, each once, hex pubkeys alone).
bool newest_follows(const FollowListSource &source, const std::vector<std::string> &authors,
                    std::unordered_map<std::string, std::vector<PubkeyBytes>> &out, std::string &error) {
    struct Newest {
        int64_t created_at;
        std::string id;
    };
    std::unordered_map<std::string, Newest> newest;
    for (size_t begin = 0; begin < authors.size(); begin += kAuthorsPerRead) {
        const std::vector<std::string> group(authors.begin() + static_cast<ptrdiff_t>(begin),
                                             authors.begin() + static_cast<ptrdiff_t>(std::min(authors.size(), begin + kAuthorsPerRead)));
        const bool read = source(group, [&](const EventRecord &event) {
            if (event.kind != kFollowListKind) return;
            auto [found, fresh] = newest.try_emplace(event.pubkey, Newest{event.created_at, event.id});
            // A replaceable event's newest wins; of two at one second, the lower id.
            if (!fresh && (event.created_at < found->second.created_at ||
                           (event.created_at == found->second.created_at && event.id > found->second.id)))
                return;
            found->second = Newest{event.created_at, event.id};
            std::vector<PubkeyBytes> &keys = out[event.pubkey];
            keys.clear();
            PubkeySet seen;
            for (const std::string &target : event.p_targets) {
                PubkeyBytes key;
                if (pubkey_bytes(target, key) && seen.insert(key).second) keys.push_back(key);
            }
        }, error);
        if (!read) return false;
    }
    return true;
}

} // namespace

bool pubkey_bytes(std::string_view hex, PubkeyBytes &out) {
    if (hex.size() != 64) return false;
    PubkeyBytes key;
    for (size_t i = 0; i < 32; i++) {
        const int hi = kLowerHexDigit[static_cast<unsigned char>(hex[2 * i])];
        const int lo = kLowerHexDigit[static_cast<unsigned char>(hex[2 * i + 1])];
        if (hi < 0 || lo < 0) return false;
        key[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    out = key;
    return true;
}

bool compute_trust(const TrustSettings &settings, const FollowListSource &source, TrustSnapshot &out, std::string &error) {
    TrustSnapshot made;
    const size_t most = settings.max_trusted;
    auto add = [&](const PubkeyBytes &key) {
        if (made.trusted.size() < most) made.trusted.insert(key);
        return made.trusted.size() < most;
    };
    std::vector<std::string> roots;
    for (const std::string &root : settings.roots) {
        PubkeyBytes key;
        if (!pubkey_bytes(root, key)) continue;
        made.sources.insert(key);
        roots.push_back(root);
        add(key);
    }
    made.depth_reached = 0;
    std::unordered_map<std::string, std::vector<PubkeyBytes>> lists;
    if (!roots.empty() && !newest_follows(source, roots, lists, error)) return false;
    // Depth 1 in the roots' order, each list in its own order: what max_trusted keeps is the same
    // every time for the same lists.
    std::vector<std::string> next;
    PubkeySet queued;
    bool room = made.trusted.size() < most;
    for (const std::string &root : roots) {
        auto found = lists.find(root);
        if (found == lists.end()) continue;
        for (const PubkeyBytes &key : found->second) {
            if (!room) break;
            room = add(key);
            if (settings.depth >= 2 && queued.insert(key).second) next.push_back(hex_of(key));
        }
    }
    made.depth_reached = 1;
    if (settings.depth >= 2 && room) {
        for (const std::string &hex : next) {
            PubkeyBytes key;
            if (pubkey_bytes(hex, key)) made.sources.insert(key);
        }
        lists.clear();
        if (!newest_follows(source, next, lists, error)) return false;
        for (const std::string &author : next) {
            auto found = lists.find(author);
            if (found == lists.end()) continue;
            for (const PubkeyBytes &key : found->second) {
                if (!room) break;
                room = add(key);
            }
            if (!room) break;
        }
        made.depth_reached = 2;
    } else if (settings.depth >= 2) {
        // Full at depth 1: the depth-1 keys' lists still make the set whenever they change.
        for (const std::string &hex : next) {
            PubkeyBytes key;
            if (pubkey_bytes(hex, key)) made.sources.insert(key);
        }
    }
    out = std::move(made);
    return true;
}

FollowListSource store_follow_lists(EventStore &store) {
    return [&store](const std::vector<std::string> &authors, const std::function<void(const EventRecord &)> &sink,
                    std::string &error) {
        ScanOptions options;
        options.kinds = {kFollowListKind};
        options.authors = authors;
        return store.scan(options, [&](const EventRecord &event) {
            sink(event);
            return true;
        }, error);
    };
}

std::shared_ptr<const TrustSnapshot> trust_snapshot() {
    std::lock_guard lock(g_snapshot_mutex);
    return g_snapshot;
}

void publish_trust(std::shared_ptr<const TrustSnapshot> snapshot) {
    std::lock_guard lock(g_snapshot_mutex);
    g_snapshot = std::move(snapshot);
}

bool is_trusted(std::string_view pubkey) {
    PubkeyBytes key;
    if (pubkey_bytes(pubkey, key) && trust_snapshot()->trusted.contains(key)) return true;
    return is_member(pubkey) || is_admin(pubkey);
}

std::string trust_refusal(const Connection &, const EventRecord &event) {
    // A gift wrap's author is a key made for it alone: the inbox's rules judge those. A request to
    // vanish is followed from anyone.
    if (event.kind == 1059 || event.kind == 62) return {};
    const TrustWrites writes = g_trust.roots.empty() ? TrustWrites::Anyone : g_trust.writes;
    const int min_pow = g_policy.min_pow;
    if (writes == TrustWrites::Anyone && min_pow <= 0) return {};
    const bool trusted = !g_trust.roots.empty() && is_trusted(event.pubkey);
    if (trusted) return {};
    if (writes == TrustWrites::Trusted)
        return "restricted: this relay takes events only from keys in its web of trust";
    return pow_refusal(event, min_pow);
}

bool start_trust(EventStore &store, const TrustSettings &settings) {
    {
        std::lock_guard lock(g_worker.mutex);
        g_worker.settings = settings;
        g_worker.requested = true;
        g_worker.stopping = false;
    }
    // The roots write from the start, before their lists are read.
    auto roots = std::make_shared<TrustSnapshot>();
    for (const std::string &root : settings.roots) {
        PubkeyBytes key;
        if (pubkey_bytes(root, key)) roots->trusted.insert(key), roots->sources.insert(key);
    }
    publish_trust(std::move(roots));
    const bool started = start_background_thread(g_worker.thread, [&store] {
        std::unique_lock lock(g_worker.mutex);
        while (!g_worker.stopping) {
            const auto refresh = std::chrono::seconds(std::max(1, g_worker.settings.refresh_seconds));
            if (!g_worker.requested) g_worker.wake.wait_for(lock, refresh, [] { return g_worker.requested || g_worker.stopping; });
            if (g_worker.stopping) break;
            g_worker.requested = false;
            const TrustSettings settings = g_worker.settings;
            if (settings.roots.empty()) {
                lock.unlock();
                publish_trust(std::make_shared<TrustSnapshot>());
                lock.lock();
                continue;
            }
            lock.unlock();
            const auto began = std::chrono::steady_clock::now();
            auto made = std::make_shared<TrustSnapshot>();
            std::string error;
            if (compute_trust(settings, store_follow_lists(store), *made, error)) {
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
                const size_t keys = made->trusted.size();
                if (keys >= settings.max_trusted)
                    log_warning(("Web of trust: stopped at max_trusted (" + std::to_string(settings.max_trusted) + " keys)").c_str());
                publish_trust(std::move(made));
                log_info(("Web of trust: " + std::to_string(keys) + " keys trusted (depth " + std::to_string(settings.depth) +
                          ") in " + std::to_string(ms) + " ms").c_str());
            } else {
                // The set in force stays: a store that cannot be read now says nothing about who is trusted.
                log_error(("Web of trust not computed: " + error).c_str());
            }
            lock.lock();
        }
    }, "trust");
    std::lock_guard lock(g_worker.mutex);
    g_worker.running = started;
    return started;
}

void stop_trust() {
    {
        std::lock_guard lock(g_worker.mutex);
        if (!g_worker.running) return;
        g_worker.stopping = true;
        g_worker.running = false;
    }
    g_worker.wake.notify_all();
    g_worker.thread.join();
}

void configure_trust(const TrustSettings &settings) {
    {
        std::lock_guard lock(g_worker.mutex);
        // Computed again even when nothing changed: a reload is how an operator says that lists
        // came into the store by another way (pellmire-admin sync or import).
        g_worker.settings = settings;
        g_worker.requested = true;
    }
    g_worker.wake.notify_all();
}

void trust_follow_list_stored(std::string_view pubkey) {
    PubkeyBytes key;
    if (!pubkey_bytes(pubkey, key) || !trust_snapshot()->sources.contains(key)) return;
    {
        std::lock_guard lock(g_worker.mutex);
        g_worker.requested = true;
    }
    g_worker.wake.notify_all();
}
