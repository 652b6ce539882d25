// pellmire-admin sync: NIP-77 as the client, against the local store's keys; then REQs by id down
// and EVENTs up. Everything runs on the tool's one thread; the store answers through wait().
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <set>
#include <span>
#include <string>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "admin.h"
#include "admin/relay_link.h"
#include "base/handles.h"
#include "nostr/filter_parse.h"
#include "nostr/event.h"
#include "sync/negentropy.h"

namespace {

// Our messages stay well below what relays commonly take (64 KiB of text and up).
constexpr size_t kFrameLimit = 30000;
constexpr int kConnectMs = 10000;
// The relay may read a large set before its first reply; later replies come quicker.
constexpr int kFirstReplyMs = 30000;
// Each wait for a message gets this long afresh, so a whole exchange may last far longer while the
// relay keeps talking.
constexpr int kReplyMs = 30000;
constexpr size_t kIdsPerReq = 500;     // ids of one REQ: our relay's default limit
constexpr size_t kEventsInFlight = 200; // EVENTs sent and not yet answered by OK
// The limit of each page in page_down, in place of one the user's filter may have.
constexpr int kPageLimit = 500;
// Names the NIP-77 session; reconcile passes over session replies that carry another name.
const char *kSub = "pellmire-sync";

// have is what only the store holds, need what only the relay holds; when paging, need counts the
// events the relay offered, whether stored here or not. fetched counts events new to the store and
// sent those the relay accepted. refused adds up both directions: the relay's refusals, failed
// checks and the store's refusals.
struct Counts {
    uint64_t rounds = 0, have = 0, need = 0, fetched = 0, sent = 0, refused = 0;
};

// Gives both the progress line and the final line on stdout, so a change here changes what scripts
// read.
std::string summary(const Counts &c) {
    return "rounds " + std::to_string(c.rounds) + ", have " + std::to_string(c.have) + ", need " +
           std::to_string(c.need) + ", fetched " + std::to_string(c.fetched) + ", sent " + std::to_string(c.sent) +
           ", refused " + std::to_string(c.refused);
}

// The progress line lives on a terminal's last line; other lines clear it first.
class Progress {
public:
    // With stderr redirected to a file or pipe, tick does nothing and only whole lines are
    // written, so logs get no escape codes.
    Progress() : enabled_(isatty(STDERR_FILENO) == 1) {}
    void tick(const std::string &stage, const Counts &counts) {
        if (!enabled_) return;
        auto now = std::chrono::steady_clock::now();
        // At most one redraw in 500 ms, so callers may tick after each message without flooding
        // the terminal.
        if (now - last_ < std::chrono::milliseconds(500)) return;
        last_ = now;
        std::fprintf(stderr, "\r\033[K%s: %s", stage.c_str(), summary(counts).c_str());
        std::fflush(stderr);
        showing_ = true;
    }
    void line(const std::string &text) {
        clear();
        std::fprintf(stderr, "%s\n", text.c_str());
    }
    void clear() {
        // Without a progress line on screen nothing is erased, so ordinary output is left alone.
        if (!showing_) return;
        std::fputs("\r\033[K", stderr);
        showing_ = false;
    }

private:
    bool enabled_;
    bool showing_ = false;
    std::chrono::steady_clock::time_point last_{};
};

std::string hex_of(const NegId &id) { return neg_to_hex({reinterpret_cast<const char *>(id.data()), id.size()}); }

// One message from the relay as a JSON array whose first element is a string; null otherwise.
JsonPtr parse_reply(const std::string &text) {
    JsonPtr json(cJSON_Parse(text.c_str()));
    // An empty array has no first item, which cJSON_IsString takes as false, so it is turned down
    // here too.
    if (!json || !cJSON_IsArray(json.get()) || !cJSON_IsString(cJSON_GetArrayItem(json.get(), 0))) return nullptr;
    return json;
}

// Only for what parse_reply returned: the first element is read without a check.
bool is(const cJSON *reply, const char *type) { return std::string(cJSON_GetArrayItem(reply, 0)->valuestring) == type; }

// A missing or non-string element gives "", so callers can compare and print fields of a short
// reply without checking its length.
std::string string_at(const cJSON *reply, int index) {
    const cJSON *item = cJSON_GetArrayItem(reply, index);
    return cJSON_IsString(item) ? item->valuestring : "";
}

// One sync run over one store and one connection, both borrowed and needed for as long as this
// object lives. local_items comes first, then reconcile_window, which fills have_ and need_;
// download and upload then work from those lists. page_down stands in for reconciling and download
// when the relay has no NIP-77. The bool methods report their own errors, so the caller only has
// to look at the result.
class Sync {
public:
    Sync(EventStore &store, RelayLink &link, Progress &progress) : store_(store), link_(link), progress_(progress) {}
    Counts counts;

    bool local_items(const Filter &filter, std::vector<NegItem> &items) {
        // The limit is larger than any store can hold: a cut-off key list would make events we do
        // have look missing.
        const uint64_t ticket = store_.negentropy_keys(filter, SIZE_MAX / 2);
        StoreCompletion done;
        if (!await(ticket, done)) return false;
        if (done.failed || !done.keys) return fail("cannot read the local events");
        items.reserve(done.keys->size());
        // Times are unsigned in the reconciliation. A negative created_at would turn into a huge
        // one, so such events are left out.
        for (const EventKey &key : *done.keys)
            if (key.created_at >= 0) items.push_back({static_cast<uint64_t>(key.created_at), key.id});
        // Both the negentropy exchange and the binary searches in reconcile_window need sorted
        // items. The check saves a sort when the store's order already fits.
        if (!std::is_sorted(items.begin(), items.end())) neg_sort_items(items);
        return true;
    }

    // TooLarge goes from reconcile to reconcile_window, which splits the window or fails, and
    // never passes it on.
    enum class Reconciled { Done, NotServed, TooLarge, Failed };

    // The exchange for the filter's events between lo and hi (created_at, inclusive): a window the
    // relay finds too large is halved until each part fits its cap.
    Reconciled reconcile_window(std::span<const NegItem> all, const cJSON *filter, int64_t lo, int64_t hi) {
        // A deep copy, so the caller's filter stays whole for the other windows. The old bounds
        // are deleted first because cJSON adds a second key of the same name instead of replacing
        // the first.
        JsonPtr window(cJSON_Duplicate(filter, 1));
        cJSON_DeleteItemFromObject(window.get(), "since");
        cJSON_DeleteItemFromObject(window.get(), "until");
        cJSON_AddNumberToObject(window.get(), "since", static_cast<double>(lo));
        cJSON_AddNumberToObject(window.get(), "until", static_cast<double>(hi));
        JsonTextPtr text(cJSON_PrintUnformatted(window.get()));
        // An empty id sorts before the others of its second, so this finds the first item at lo or
        // later. The end is searched for at hi + 1, which keeps all of hi: with times 3, 5, 5, 8
        // and a window 5..5, the range holds both fives.
        auto first = std::lower_bound(all.begin(), all.end(), NegItem{static_cast<uint64_t>(lo), {}});
        auto last = std::lower_bound(first, all.end(), NegItem{static_cast<uint64_t>(hi) + 1, {}});
        const Reconciled r = reconcile({first, last}, text.get());
        if (r != Reconciled::TooLarge) return r;
        // One second cannot be halved any further, so this ends the recursion with an error.
        if (lo == hi) {
            fail("the relay takes fewer events than it holds at " + std::to_string(lo) + ": " + too_large_);
            return Reconciled::Failed;
        }
        // The halves do not overlap: 0..9 gives mid 4, so 0..4 and 5..9, and no event is looked at
        // twice. A range of 2^31 seconds is down to single seconds after 31 halvings.
        const int64_t mid = lo + (hi - lo) / 2;
        progress_.line("pellmire-admin: " + too_large_ + "; reconciling " + std::to_string(lo) + ".." +
                       std::to_string(mid) + " and " + std::to_string(mid + 1) + ".." + std::to_string(hi) + " apart");
        // Findings of both halves gather in have_ and need_. A failure on the left skips the right
        // half, since the run fails anyway.
        const Reconciled left = reconcile_window(all, filter, lo, mid);
        if (left == Reconciled::Failed) return left;
        const Reconciled right = reconcile_window(all, filter, mid + 1, hi);
        return right == Reconciled::Failed ? right : Reconciled::Done;
    }

    // The NIP-77 exchange; have_ and need_ hold its findings.
    Reconciled reconcile(std::span<const NegItem> items, const std::string &filter_json) {
        // The filter goes in as JSON text, not as a quoted string. The opening message describes
        // our items in hex, kept within kFrameLimit.
        link_.send("[\"NEG-OPEN\"," + quoted(kSub) + "," + filter_json + ",\"" +
                   neg_to_hex(neg_client_initiate(items, kFrameLimit)) + "\"]");
        for (bool first = true;; first = false) {
            std::string text, error;
            if (!link_.receive(text, first ? kFirstReplyMs : kReplyMs, error)) {
                // An empty error means time ran out, taken here as a relay that ignores unknown
                // messages. A lost connection has a reason and is a failure instead.
                if (first && error.empty()) {
                    not_served_ = "no answer to NEG-OPEN";
                    return Reconciled::NotServed;
                }
                fail(error.empty() ? "the relay stopped answering" : error);
                return Reconciled::Failed;
            }
            JsonPtr reply = parse_reply(text);
            if (!reply) continue;
            if (is(reply.get(), "NOTICE") && first) {
                // What relays without NIP-77 commonly answer to a message type they do not know.
                not_served_ = "NOTICE: " + string_at(reply.get(), 1);
                return Reconciled::NotServed;
            }
            // Passes over messages that are not about this session, among them a NOTICE that
            // arrives later on.
            if (string_at(reply.get(), 1) != kSub) continue;
            if (is(reply.get(), "NEG-ERR")) {
                if (first && string_at(reply.get(), 2).find("not served") != std::string::npos) {
                    not_served_ = string_at(reply.get(), 2);
                    return Reconciled::NotServed;
                }
                // Recognised by the wording of the refusal, which has to start this way. No
                // findings of this window have been added yet, so its halves can start afresh.
                if (first && string_at(reply.get(), 2).rfind("blocked: more than", 0) == 0) {
                    too_large_ = string_at(reply.get(), 2);
                    return Reconciled::TooLarge;
                }
                fail("the relay refused the reconciliation: " + string_at(reply.get(), 2));
                return Reconciled::Failed;
            }
            if (!is(reply.get(), "NEG-MSG")) continue;
            std::string message, next, error_text;
            std::vector<NegId> have, need;
            counts.rounds++;
            if (!neg_from_hex(string_at(reply.get(), 2), message) ||
                !neg_client_step(items, message, kFrameLimit, next, have, need, error_text)) {
                fail("the relay's negentropy message is malformed: " + error_text);
                return Reconciled::Failed;
            }
            // Each round yields only part of the differences, so they are appended, and the lists
            // also carry over from one window to the next.
            have_.insert(have_.end(), have.begin(), have.end());
            need_.insert(need_.end(), need.begin(), need.end());
            counts.have = have_.size();
            counts.need = need_.size();
            progress_.tick("reconciling", counts);
            // No next message means the client side has nothing left to ask and the findings for
            // this window are complete.
            if (next.empty()) break;
            link_.send("[\"NEG-MSG\"," + quoted(kSub) + ",\"" + neg_to_hex(next) + "\"]");
        }
        // Closes the session before the next window opens one under the same name.
        link_.send("[\"NEG-CLOSE\"," + quoted(kSub) + "]");
        return Reconciled::Done;
    }

    const std::string &not_served() const { return not_served_; }

    // REQs by id for what the store lacks; each event checked and stored as import stores it.
    bool download() {
        std::vector<std::string> wanted;
        for (const NegId &id : need_) wanted.push_back(hex_of(id));
        size_t missing = 0;
        // Takes the ids in chunks: 1200 wanted ids make requests for 500, 500 and 200. Each chunk
        // is stored before the next is asked for, so a later failure does not lose it.
        for (size_t at = 0; at < wanted.size(); at += kIdsPerReq) {
            const size_t end = std::min(wanted.size(), at + kIdsPerReq);
            // Ids leave this set as their events arrive, so an event sent twice is counted and
            // stored once.
            std::unordered_set<std::string> asked(wanted.begin() + at, wanted.begin() + end);
            std::string req = "[\"REQ\"," + quoted("pellmire-fetch") + ",{\"ids\":[";
            for (size_t i = at; i < end; i++) req += (i > at ? "," : "") + quoted(wanted[i]);
            req += "],\"limit\":" + std::to_string(end - at) + "}]";
            link_.send(req);
            std::vector<EventPtr> batch;
            size_t got = 0;
            if (!collect("pellmire-fetch", [&](const cJSON *event) {
                    const cJSON *id = cJSON_GetObjectItem(event, "id");
                    // Only what was asked for: a relay may not slip other events in.
                    if (!cJSON_IsString(id) || !asked.erase(id->valuestring)) return;
                    got++;
                    take_event(event, batch);
                }))
                return false;
            // Events the relay named but did not send, perhaps deleted in between. They are
            // reported at the end and do not make the download fail.
            missing += (end - at) - got;
            if (!store_batch(batch)) return false;
            progress_.tick("fetching", counts);
        }
        if (missing > 0)
            progress_.line("pellmire-admin: the relay did not send " + std::to_string(missing) + " of the events it named");
        return true;
    }

    // Without NIP-77: every event the filter matches, newest first, a page at a time.
    bool page_down(const cJSON *filter) {
        std::unordered_set<std::string> seen_at_edge; // ids at the oldest time of the last page
        const cJSON *until_item = cJSON_GetObjectItem(filter, "until");
        // INT64_MAX stands for no upper bound, and the first page is then asked for without an
        // until.
        int64_t until = cJSON_IsNumber(until_item) ? static_cast<int64_t>(until_item->valuedouble) : INT64_MAX;
        for (;;) {
            JsonPtr page(cJSON_Duplicate(filter, 1));
            // The copy loses the user's until and limit: both are set anew for each page, so the
            // limit is a page size, not a total.
            cJSON_DeleteItemFromObject(page.get(), "until");
            cJSON_DeleteItemFromObject(page.get(), "limit");
            if (until != INT64_MAX) cJSON_AddNumberToObject(page.get(), "until", static_cast<double>(until));
            cJSON_AddNumberToObject(page.get(), "limit", kPageLimit);
            JsonTextPtr page_text(cJSON_PrintUnformatted(page.get()));
            link_.send("[\"REQ\"," + quoted("pellmire-page") + "," + page_text.get() + "]");
            std::vector<EventPtr> batch;
            int64_t oldest = INT64_MAX;
            size_t fresh = 0;
            std::unordered_set<std::string> at_oldest;
            if (!collect("pellmire-page", [&](const cJSON *event) {
                    const cJSON *id = cJSON_GetObjectItem(event, "id");
                    const cJSON *created = cJSON_GetObjectItem(event, "created_at");
                    if (!cJSON_IsString(id) || !cJSON_IsNumber(created)) return;
                    const auto t = static_cast<int64_t>(created->valuedouble);
                    // Drops events newer than the page's bound, so a relay that ignores until
                    // cannot bring old pages back.
                    if (t > until) return;
                    // An older time starts the set of ids at the oldest second anew; events of
                    // that same second are then added to it.
                    if (t < oldest) {
                        oldest = t;
                        at_oldest.clear();
                    }
                    if (t == oldest) at_oldest.insert(id->valuestring);
                    // Seen on an earlier page. Say a page ends with a and b at time 100, and the
                    // next, until 100, brings a, b, c at 100 and d at 90: a and b are skipped,
                    // fresh is 2, and d is the new edge.
                    if (t == until && seen_at_edge.contains(id->valuestring)) return;
                    fresh++;
                    counts.need++;
                    take_event(event, batch);
                }))
                return false;
            if (!store_batch(batch)) return false;
            progress_.tick("paging", counts);
            // A page with nothing new ends the paging; without this the same last page would be
            // asked for forever.
            if (fresh == 0 || oldest == INT64_MAX) return true;
            // The next page ends at the oldest time seen, again: more events may share it.
            if (oldest == until) {
                // The whole page lay in one second, so its ids join those known from earlier
                // pages. Replacing them would make the earlier ones look fresh again.
                seen_at_edge.insert(at_oldest.begin(), at_oldest.end());
            } else {
                seen_at_edge = std::move(at_oldest);
            }
            until = oldest;
        }
    }

    // EVENTs for what the relay lacks, read from the store a chunk at a time.
    bool upload() {
        std::vector<std::string> ids;
        for (const NegId &id : have_) ids.push_back(hex_of(id));
        std::unordered_set<std::string> unanswered;
        // Reads replies until at most down_to events are unanswered. Other messages, and an OK for
        // an id not waited for, are passed over.
        auto read_oks = [&](size_t down_to) {
            while (unanswered.size() > down_to) {
                std::string text, error;
                if (!link_.receive(text, kReplyMs, error)) return fail(error.empty() ? "the relay stopped answering" : error);
                JsonPtr reply = parse_reply(text);
                if (!reply || !is(reply.get(), "OK") || !unanswered.erase(string_at(reply.get(), 1))) continue;
                // A refusal is counted and printed, but the upload goes on and can still succeed.
                if (cJSON_IsTrue(cJSON_GetArrayItem(reply.get(), 2))) {
                    counts.sent++;
                } else {
                    counts.refused++;
                    progress_.line("pellmire-admin: refused by the relay: " + string_at(reply.get(), 1) + ": " +
                                   string_at(reply.get(), 3));
                }
                progress_.tick("sending", counts);
            }
            return true;
        };
        for (size_t at = 0; at < ids.size(); at += kIdsPerReq) {
            Filter filter;
            filter.ids.assign(ids.begin() + at, ids.begin() + std::min(ids.size(), at + kIdsPerReq));
            std::sort(filter.ids.begin(), filter.ids.end());
            // Room for the whole chunk in the answer. An event no longer in the store is not
            // returned and so is not sent.
            filter.limit = static_cast<int>(filter.ids.size());
            StoreCompletion done;
            if (!await(store_.query({filter}), done)) return false;
            if (done.failed) return fail("cannot read the local events");
            std::string scratch;
            for (const EventPtr &event : done.events) {
                // Leaves at most 199 unanswered before each send, so at most 200 after it. While
                // there is room nothing is received, and messages wait in the link's queue until
                // the next receive.
                if (!read_oks(kEventsInFlight - 1)) return false;
                link_.send("[\"EVENT\"," + event_text(*event, scratch) + "]");
                unanswered.insert(event->id);
            }
        }
        // Waits for the last answers; the counts would otherwise miss up to 200 events.
        return read_oks(0);
    }

private:
    // Returns false so that callers can report and leave in one statement.
    bool fail(const std::string &message) {
        progress_.line("pellmire-admin: " + message);
        return false;
    }

    // The completion of ticket; false (reported) when the store stopped.
    bool await(uint64_t ticket, StoreCompletion &out) {
        for (;;) {
            if (store_.failed()) return fail("the store stopped");
            store_.wait();
            for (StoreCompletion &c : store_.take())
                if (c.ticket == ticket) {
                    out = std::move(c);
                    return true;
                }
        }
    }

    // The events of sub up to its EOSE (or CLOSED), each given to on_event.
    template <typename OnEvent> bool collect(const char *sub, OnEvent on_event) {
        // Has no total time limit: each message that arrives starts a new wait of kReplyMs.
        for (;;) {
            std::string text, error;
            if (!link_.receive(text, kReplyMs, error)) return fail(error.empty() ? "the relay stopped answering" : error);
            JsonPtr reply = parse_reply(text);
            if (!reply || string_at(reply.get(), 1) != sub) continue;
            if (is(reply.get(), "EVENT")) {
                on_event(cJSON_GetArrayItem(reply.get(), 2));
            } else if (is(reply.get(), "EOSE")) {
                // After EOSE a subscription stays open for new events, so it is closed here. After
                // CLOSED the relay has already ended it, and nothing is sent.
                link_.send("[\"CLOSE\"," + quoted(sub) + "]");
                return true;
            } else if (is(reply.get(), "CLOSED")) {
                return fail("the relay closed the request: " + string_at(reply.get(), 2));
            }
        }
    }

    // Adds the event to batch if checked_event accepts it. A duplicate is dropped quietly, while
    // other rejections are counted and printed; none of them stops the run.
    void take_event(const cJSON *object, std::vector<EventPtr> &batch) {
        std::string reason;
        EventPtr event = checked_event(object, reason);
        if (event) {
            batch.push_back(std::move(event));
            return;
        }
        if (reason.rfind("duplicate:", 0) == 0) return;
        counts.refused++;
        const cJSON *id = cJSON_GetObjectItem(object, "id");
        progress_.line("pellmire-admin: not stored: " + std::string(cJSON_IsString(id) ? id->valuestring : "?") + ": " +
                       reason);
    }

    bool store_batch(std::vector<EventPtr> &batch) {
        if (batch.empty()) return true;
        const size_t n = batch.size();
        // The events of a batch get consecutive tickets: with first 40 and n 3, the verdicts of
        // 40, 41 and 42 are awaited below.
        const uint64_t first = store_.submit(std::move(batch));
        batch.clear();
        size_t answered = 0;
        while (answered < n) {
            if (store_.failed()) return fail("the store stopped");
            store_.wait();
            for (StoreCompletion &c : store_.take()) {
                if (c.kind != StoreCompletion::Kind::Verdict || c.ticket < first || c.ticket >= first + n) continue;
                answered++;
                if (c.verdict.accepted) {
                    // An event may be accepted without being new to the store, and then it does
                    // not count as fetched.
                    if (c.verdict.stored_new) counts.fetched++;
                } else if (c.verdict.cause.rfind("error:", 0) == 0) {
                    // An error of the store itself ends the run, unlike a refusal of one event,
                    // which is only counted and printed.
                    return fail(c.verdict.reason);
                } else if (c.verdict.cause.rfind("duplicate:", 0) != 0) {
                    counts.refused++;
                    progress_.line("pellmire-admin: not stored: " + c.event->id + ": " + c.verdict.reason);
                }
            }
        }
        return true;
    }

    EventStore &store_;
    RelayLink &link_;
    Progress &progress_;
    // have_ holds ids the relay lacks, for upload; need_ holds ids the store lacks, for download.
    // Both only grow during a run.
    std::vector<NegId> have_, need_;
    std::string not_served_;
    std::string too_large_; // the relay's refusal of a set over its cap
};

} // namespace

// Checks the filter, connects, reads the local keys, reconciles, then moves events. Returns 0 only
// if each step that was asked for succeeded.
int run_sync(EventStore &store, const SyncOptions &options) {
    JsonPtr filter_json(cJSON_Parse(options.filter.c_str()));
    if (!filter_json || !cJSON_IsObject(filter_json.get())) {
        admin_error("--filter needs one JSON filter object");
        return 1;
    }
    JsonTextPtr compact(cJSON_PrintUnformatted(filter_json.get()));
    const Filter filter = parse_filter(filter_json.get());
    Progress progress;
    std::string error;
    std::unique_ptr<RelayLink> link = RelayLink::open(options.url, kConnectMs, error);
    if (!link) {
        admin_error(error);
        return 1;
    }
    Sync sync(store, *link, progress);
    std::vector<NegItem> items;
    if (!sync.local_items(filter, items)) return 1;
    // A direction that is neither Up nor Down sets both flags, so events move both ways.
    const bool down = options.direction != SyncDirection::Up, up = options.direction != SyncDirection::Down;
    bool ok = true;
    // The whole time range the filter allows, up to a year ahead (relays refuse events far ahead).
    const int64_t lo = filter.has_since ? std::max<int64_t>(0, filter.since) : 0;
    const int64_t hi = filter.has_until ? filter.until : static_cast<int64_t>(std::time(nullptr)) + 365 * 86400;
    // A range with since after until, such as 200 and 100, can hold no events. It counts as done
    // with empty lists, so nothing is transferred and the result is 0.
    switch (lo > hi ? Sync::Reconciled::Done : sync.reconcile_window(items, filter_json.get(), lo, hi)) {
    case Sync::Reconciled::TooLarge:
    case Sync::Reconciled::Failed: ok = false; break;
    case Sync::Reconciled::NotServed:
        progress.line("pellmire-admin: " + options.url + " does not serve NIP-77 (" + sync.not_served() + ")" +
                      (down ? "; paging through its events by time instead" : ""));
        if (up) {
            progress.line("pellmire-admin: without NIP-77 nothing can be sent: what the relay lacks is unknown");
            ok = false;
        }
        // page_down stands before ok so that it runs even when the upload was already given up. A
        // sync both ways then still fetches, but returns 1.
        if (down) ok = sync.page_down(filter_json.get()) && ok;
        break;
    case Sync::Reconciled::Done:
        if (down) ok = sync.download();
        // Upload starts only after a download that did not fail.
        if (ok && up) ok = sync.upload();
        break;
    }
    // Closing messages are only queued by send and no receive follows, so they go out here. The
    // result is ignored, as the transfers are over.
    link->flush(2000);
    progress.clear();
    // The counts are printed after a failure too, showing how far the run got.
    std::printf("%s\n", summary(sync.counts).c_str());
    std::fflush(stdout);
    return ok ? 0 : 1;
}
