#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <unistd.h>
#include <vector>
#include <string>

#include "base/handles.h"
#include "nostr_common.h"
#include "relay/answer_frames.h"
#include "relay/budget.h"
#include "relay/connection.h"
#include "nostr/event_check.h"
#include "nostr/event_record.h"
#include "nostr/filter_parse.h"
#include "relay/live.h"
#include "relay/replies.h"
#include "relay/messages.h"
#include "store/sqlite/sqlite_store.h"
#include "test_db.h"
#include "utils.h"

namespace {

// What the client would read from conn's outbox, message by message.
std::vector<std::string> outbox_texts(const Connection &conn) {
    std::vector<std::string> texts;
    for (const OutMessage &message : conn.outbox)
        for (std::string &text : message_texts(message)) texts.push_back(std::move(text));
    return texts;
}

std::string hex(const unsigned char *bytes, size_t n) {
    std::string text(2 * n + 1, '\0');
    nostr_bytes_to_hex(bytes, n, text.data());
    text.resize(2 * n);
    return text;
}

// A signed event (kind 1, no tags, created in 2023 unless given) from the private key 1...1 (32
// bytes of 0x11).
JsonPtr signed_event(const std::string &content, int kind = 1, const char *tags = "[]", double created_at = 1700000000) {
    unsigned char secret[32];
    std::memset(secret, 0x11, sizeof secret);
    unsigned char pub[32];
    EXPECT_EQ(nostr_ec_public_key_from_private_key(secret, pub), 0);
    JsonPtr event(cJSON_CreateObject());
    cJSON_AddStringToObject(event.get(), "pubkey", hex(pub, 32).c_str());
    cJSON_AddNumberToObject(event.get(), "created_at", created_at);
    cJSON_AddNumberToObject(event.get(), "kind", kind);
    cJSON_AddItemToObject(event.get(), "tags", cJSON_Parse(tags));
    cJSON_AddStringToObject(event.get(), "content", content.c_str());
    std::string serialized;
    EXPECT_TRUE(serialize_event_for_id(event.get(), serialized));
    unsigned char digest[32], sig[64];
    nostr_sha256(reinterpret_cast<const unsigned char *>(serialized.data()), serialized.size(), digest);
    EXPECT_EQ(nostr_schnorr_sign(secret, digest, sig), 0);
    cJSON_AddStringToObject(event.get(), "id", hex(digest, 32).c_str());
    cJSON_AddStringToObject(event.get(), "sig", hex(sig, 64).c_str());
    return event;
}

// The handlers on a store over a database file and a connection without a socket: replies
// collect in its outbox once the store has answered (settle()).
class Messages : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(nostr_init(), NOSTR_SUCCESS);
        dir = std::filesystem::temp_directory_path() / ("pellmire-messages-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        path = (dir / "relay.db").string();
        sqlite3 *setup = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &setup), SQLITE_OK);
        ASSERT_TRUE(apply_schema(setup));
        if (!setup_sql.empty()) {
            ASSERT_EQ(sqlite3_exec(setup, setup_sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        }
        sqlite3_close(setup);
        SqliteStoreOptions options;
        options.path = path;
        options.sync = false;
        options.writer_sql = writer_sql;
        std::string error;
        store = open_sqlite_store(options, error);
        ASSERT_TRUE(store) << error;
        ASSERT_TRUE(store->start({}, error)) << error;
        relay_attach_store(store.get());
        std::memset(&pss, 0, sizeof pss);
        pss.conn = &conn;
    }
    void TearDown() override {
        settle();
        forget_live_connection(conn);
        relay_attach_store(nullptr);
        if (store) store->stop();
        store.reset();
        nostr_cleanup();
        std::filesystem::remove_all(dir);
    }

    // Waits until the store has answered everything asked of it, as the service loop would.
    void settle() {
        while (store && relay_waiting_on_store()) {
            store->wait();
            relay_collect();
        }
    }

    std::vector<std::string> take(Connection &c) {
        std::vector<std::string> replies = outbox_texts(c);
        c.outbox.clear();
        c.outbox_bytes = 0;
        return replies;
    }

    // Sends a message given as JSON text and returns the replies it produced.
    std::vector<std::string> send(const std::string &json) {
        post(json);
        settle();
        return take(conn);
    }
    // Sends it without waiting for the store.
    void post(const std::string &json, per_session_data *from = nullptr) {
        JsonPtr message(cJSON_Parse(json.c_str()));
        handle_client_message(message.get(), from ? from : &pss);
    }

    std::string setup_sql;  // run on the new database before the store opens it
    std::string writer_sql; // run on the store's writing connection
    std::filesystem::path dir;
    std::string path;
    std::unique_ptr<EventStore> store;
    Connection conn;
    per_session_data pss;
};

std::string event_message_text(const JsonPtr &event) {
    JsonTextPtr text(cJSON_PrintUnformatted(event.get()));
    return std::string("[\"EVENT\",") + text.get() + "]";
}

std::string id_of(const JsonPtr &event) { return cJSON_GetObjectItem(event.get(), "id")->valuestring; }

std::string ok(const JsonPtr &event, bool accepted = true, const std::string &reason = "") {
    return ok_reply(id_of(event), accepted, reason);
}

// What a subscription receives for event: its compact text as the relay serves it.
std::string delivered(const std::string &sub, const JsonPtr &event) {
    EventRecord record;
    EXPECT_EQ(make_event_record(event.get(), record).status, RecordStatus::Ok);
    return event_reply(sub, event_json(record));
}

} // namespace

TEST_F(Messages, EventIsAcceptedThenFoundByReq) {
    JsonPtr event = signed_event("hello\n\"world\"");
    EXPECT_EQ(send(event_message_text(event)), std::vector<std::string>{"[\"OK\", \"" + id_of(event) + "\", true, \"\"]"});
    EXPECT_EQ(send(event_message_text(event)), std::vector<std::string>{ok(event)}); // stored before still counts as accepted
    EXPECT_EQ(send("[\"REQ\",\"sub\",{\"ids\":[\"" + id_of(event) + "\"]}]"),
              (std::vector<std::string>{delivered("sub", event), "[\"EOSE\", \"sub\"]"}));
}

TEST_F(Messages, RefusedEventsGetTheirReply) {
    JsonPtr changed = signed_event("original");
    cJSON_SetValuestring(cJSON_GetObjectItem(changed.get(), "content"), "changed");
    EXPECT_EQ(send(event_message_text(changed)), std::vector<std::string>{ok(changed, false, "error: failed to store event")});

    // Fields in another spelling than NIP-01's would let one event take several shapes.
    struct Case { const char *member; const char *reason; };
    const Case cases[] = {
        {"pubkey", "invalid: pubkey must be 64 lowercase hex characters"},
        {"sig", "invalid: sig must be 128 lowercase hex characters"},
        {"id", "invalid: id must be 64 lowercase hex characters"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.member);
        JsonPtr event = signed_event("upper");
        std::string value = cJSON_GetObjectItem(event.get(), c.member)->valuestring;
        for (char &ch : value) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        cJSON_SetValuestring(cJSON_GetObjectItem(event.get(), c.member), value.c_str());
        EXPECT_EQ(send(event_message_text(event)), std::vector<std::string>{ok(event, false, c.reason)});
    }
    for (int kind : {-1, 65536}) {
        JsonPtr event = signed_event("kind", kind);
        EXPECT_EQ(send(event_message_text(event)), std::vector<std::string>{ok(event, false, "invalid: kind")});
    }
    EXPECT_EQ(send("[\"REQ\",\"sub\",{}]"), std::vector<std::string>{"[\"EOSE\", \"sub\"]"});
}

// An event that breaks several of the rules at arrival is answered by the one that runs first,
// and only a refusal for want of AUTH comes after the challenge.
TEST_F(Messages, AnEventBreakingSeveralRulesIsRefusedByTheFirst) {
    const double later = static_cast<double>(std::time(nullptr) + 3600);
    const struct {
        int kind;
        double created_at;
        const char *reason;
        bool challenged;
    } cases[] = {
        {1, later, "invalid: created_at out of range", false},
        {22242, 1700000000, "invalid: an authentication event is sent with AUTH", false},
        {62, 1700000000, "invalid: a request to vanish must name this relay in a relay tag", false},
        {1, 1700000000, "auth-required: this event may only be published by its author", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        Connection fresh;
        per_session_data from{};
        from.conn = &fresh;
        JsonPtr event = signed_event("protected", c.kind, "[[\"-\"]]", c.created_at);
        post(event_message_text(event), &from);
        settle();
        std::vector<std::string> replies = take(fresh);
        ASSERT_EQ(replies.size(), c.challenged ? 2u : 1u);
        if (c.challenged) {
            EXPECT_EQ(replies[0].rfind("[\"AUTH\",\"", 0), 0u) << replies[0];
        }
        EXPECT_EQ(replies.back(), ok(event, false, c.reason));
        forget_live_connection(fresh);
    }
}

TEST_F(Messages, SubscriptionIdsAreOneTo64Characters) {
    std::string longest(64, 'x');
    EXPECT_EQ(send("[\"REQ\",\"" + longest + "\",{}]"), std::vector<std::string>{"[\"EOSE\", \"" + longest + "\"]"});
    for (const std::string &id : {std::string(65, 'x'), std::string()}) {
        std::vector<std::string> replies = send("[\"REQ\",\"" + id + "\",{}]");
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].rfind("[\"CLOSED\", \"" + id + "\", \"invalid: ", 0), 0u) << replies[0];
    }
}

TEST_F(Messages, MalformedMessagesAndCloseGetNoReply) {
    for (const char *message : {"[]", "{}", "5", "[5]", "[\"EVENT\"]", "[\"EVENT\",\"x\"]", "[\"REQ\",5]",
                                "[\"event\",{}]", "[\"CLOSE\"]", "[\"CLOSE\",\"sub\"]", "[\"EVENT\",{\"kind\":1}]"}) {
        SCOPED_TRACE(message);
        EXPECT_TRUE(send(message).empty());
    }
}

// Replies leave in the order of their messages, whatever order the store answers them in, and a
// REQ from a connection with events in flight waits (without blocking anything) until they are
// durable, so that it sees them.
TEST_F(Messages, RepliesKeepTheirOrderAndAReqSeesTheEventsBeforeIt) {
    JsonPtr first = signed_event("first"), second = signed_event("second");
    JsonPtr forged = signed_event("original");
    cJSON_SetValuestring(cJSON_GetObjectItem(forged.get(), "content"), "changed");
    post(event_message_text(first));
    post(event_message_text(forged)); // refused at once, but its reply waits behind the first's
    post(event_message_text(second));
    post("[\"REQ\",\"sub\",{\"ids\":[\"" + id_of(first) + "\"]}]");
    EXPECT_TRUE(conn.outbox.empty());
    EXPECT_EQ(conn.deferred.size(), 1u); // parked behind its own events
    settle();
    EXPECT_EQ(take(conn), (std::vector<std::string>{ok(first), ok(forged, false, "error: failed to store event"), ok(second),
                                                    delivered("sub", first), "[\"EOSE\", \"sub\"]"}));

    // An ephemeral event needs no store: answered at once, and delivered to the subscription for all.
    send("[\"REQ\",\"live\",{\"kinds\":[20001]}]");
    JsonPtr ephemeral = signed_event("now", 20001);
    EXPECT_EQ(send(event_message_text(ephemeral)), (std::vector<std::string>{ok(ephemeral), delivered("live", ephemeral)}));

    // The subscription by id stays live, but neither a new event it does not match nor a repeat
    // of one it does is delivered to it.
    JsonPtr third = signed_event("third");
    post(event_message_text(third));
    post(event_message_text(first));
    settle();
    EXPECT_EQ(take(conn), (std::vector<std::string>{ok(third), ok(first)}));
}

TEST_F(Messages, AConnectionThatClosesWithEventsInFlightIsForgotten) {
    auto *other = new Connection;
    per_session_data other_pss{};
    other_pss.conn = other;
    JsonPtr event = signed_event("from a closing connection");
    post(event_message_text(event), &other_pss);
    relay_connection_closed(other); // freed once the store has answered
    settle();
    // Stored all the same.
    EXPECT_EQ(send("[\"REQ\",\"sub\",{\"ids\":[\"" + id_of(event) + "\"]}]").size(), 2u);
}

// Re-submitting a stored event must not hide it from another client's one-shot REQ: only rows
// that are new and not yet durable are held back.
TEST_F(Messages, ResubmittingAStoredEventHidesNothing) {
    JsonPtr event = signed_event("stored");
    send(event_message_text(event));
    Connection publisher;
    per_session_data publisher_pss{};
    publisher_pss.conn = &publisher;
    for (int round = 0; round < 20; round++) {
        post(event_message_text(event), &publisher_pss);
        EXPECT_EQ(send("[\"REQ\",\"once\",{\"ids\":[\"" + id_of(event) + "\"]}]"),
                  (std::vector<std::string>{delivered("once", event), "[\"EOSE\", \"once\"]"}));
        send("[\"CLOSE\",\"once\"]");
    }
    settle();
    forget_live_connection(publisher);
}

// A REQ refused for too many filters ends the subscription of that id.
TEST_F(Messages, ARefusedReqEndsTheSubscriptionItWouldReplace) {
    send("[\"REQ\",\"sub\",{\"kinds\":[1]}]");
    std::string many = "[\"REQ\",\"sub\"";
    for (int i = 0; i < 201; i++) many += ",{\"kinds\":[1]}";
    many += "]";
    EXPECT_EQ(send(many), std::vector<std::string>{"[\"CLOSED\", \"sub\", \"invalid: too many filters\"]"});
    EXPECT_FALSE(live_is_open(conn, "sub"));
    JsonPtr event = signed_event("after");
    EXPECT_EQ(send(event_message_text(event)), std::vector<std::string>{ok(event)});
}

class MessagesWithBrokenCommits : public Messages {
  protected:
    void SetUp() override {
        // Every insert succeeds, but the commit breaks a deferred foreign key.
        setup_sql = "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                    "CREATE TABLE child (parent_id INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED);"
                    "CREATE TRIGGER break_commit AFTER INSERT ON event BEGIN INSERT INTO child VALUES (42); END;";
        writer_sql = "PRAGMA foreign_keys=ON";
        Messages::SetUp();
    }
};

TEST_F(MessagesWithBrokenCommits, AFailedCommitRefusesEveryEventOfItsBatchAndDeliversNone) {
    Connection watcher;
    per_session_data watcher_pss{};
    watcher_pss.conn = &watcher;
    post("[\"REQ\",\"all\",{}]", &watcher_pss);
    settle();
    take(watcher);
    JsonPtr a = signed_event("a"), b = signed_event("b");
    post(event_message_text(a));
    post(event_message_text(b));
    settle();
    std::vector<std::string> replies = take(conn);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0], ok(a, false, "error: failed to store event"));
    EXPECT_EQ(replies[1], ok(b, false, "error: failed to store event"));
    EXPECT_TRUE(watcher.outbox.empty());
    EXPECT_EQ(send("[\"REQ\",\"sub\",{}]"), std::vector<std::string>{"[\"EOSE\", \"sub\"]"});
    forget_live_connection(watcher);
}

// Slots fill in any order but leave in the order they were taken, and what waits behind them
// counts toward the connection's cap: replies behind an unanswered event cannot grow unseen.
TEST(ReplySequencer, SlotsLeaveInOrderAndHeldRepliesCountTowardTheCap) {
    Connection conn;
    uint64_t a = reserve_slot(conn), b = reserve_slot(conn);
    queue_message(conn, "after");
    fill_slot(conn, b, {"B1", "B2"});
    EXPECT_TRUE(conn.outbox.empty());
    fill_slot(conn, a, {});
    EXPECT_EQ(outbox_texts(conn),
              (std::vector<std::string>{"B1", "B2", "after"}));
    EXPECT_EQ(unsent_bytes(conn), 9u);

    Connection slow;
    reserve_slot(slow);
    const std::string chunk(1 << 20, 'x');
    for (size_t sent = 0; sent <= g_budget.max_queued_bytes && !slow.cut_off; sent += chunk.size()) queue_message(slow, chunk);
    EXPECT_TRUE(slow.cut_off);
    EXPECT_EQ(unsent_bytes(slow), 0u);
}

TEST_F(Messages, AConnectionWithTooManyEventsInFlightIsNotReadUntilHalfAreAnswered) {
    const size_t saved = g_budget.max_events_in_flight;
    g_budget.max_events_in_flight = 4;
    for (int i = 0; i < 4; i++) post(event_message_text(signed_event("in flight " + std::to_string(i))));
    EXPECT_EQ(conn.in_flight, 4u);
    EXPECT_TRUE(conn.paused & kPauseInFlight);
    settle();
    EXPECT_EQ(conn.paused, 0u);
    EXPECT_EQ(take(conn).size(), 4u);
    g_budget.max_events_in_flight = saved;
}

// REQs parked behind a connection's events hold their filters until they run: a client that
// keeps sending them is not read further until half of them are answered.
TEST_F(Messages, AConnectionWithTooManyReadsWaitingIsNotReadUntilHalfAreAnswered) {
    const size_t saved = g_budget.max_subscriptions;
    g_budget.max_subscriptions = 4;
    post(event_message_text(signed_event("ahead of the reads")));
    for (int i = 0; i < 4; i++) post("[\"COUNT\",\"c" + std::to_string(i) + "\",{\"kinds\":[1]}]");
    EXPECT_EQ(conn.deferred.size(), 4u);
    EXPECT_TRUE(conn.paused & kPauseReads);
    settle();
    EXPECT_EQ(conn.paused, 0u);
    EXPECT_EQ(conn.waiting_bytes, 0u);
    EXPECT_EQ(take(conn).size(), 5u);
    g_budget.max_subscriptions = saved;
}

size_t bytes_of(const std::vector<std::string> &filters) {
    size_t bytes = 0;
    for (const std::string &json : filters) {
        JsonPtr object(cJSON_Parse(json.c_str()));
        bytes += filter_bytes(parse_filter(object.get()));
    }
    return bytes;
}

// Every REQ and COUNT holds its filters' bytes while it waits and a REQ while it is open: counted
// once when it opens or parks, given back once when it is answered, replaced, refused or closed.
TEST_F(Messages, SubscriptionBytesAreHeldWhileOpenOrWaitingAndGivenBackOnce) {
    const std::string tags = R"({"#t":[")" + std::string(1250, 'x') + R"(","y"]})";
    const std::string authors = R"({"authors":[")" + std::string(64, 'a') + R"("],"kinds":[1,2]})";
    std::string too_many = R"({"kinds":[)";
    for (int i = 0; i <= 1000; i++) too_many += (i ? "," : "") + std::to_string(i);
    too_many += "]}";
    struct Case {
        const char *name;
        std::vector<std::string> messages;
        std::vector<std::string> waiting; // filters held while parked behind an event
        std::vector<std::string> open;    // filters held once everything is answered
    };
    const std::vector<Case> cases = {
        {"opened", {R"(["REQ","a",)" + tags + "]"}, {tags}, {tags}},
        {"two open, one closed", {R"(["REQ","a",)" + tags + "]", R"(["REQ","b",)" + authors + "]", R"(["CLOSE","a"])"},
         {tags, authors}, {authors}},
        {"replaced", {R"(["REQ","a",)" + tags + "]", R"(["REQ","a",)" + authors + "]"}, {tags, authors}, {authors}},
        {"replaced by a refused REQ", {R"(["REQ","a",)" + tags + "]", R"(["REQ","a",)" + too_many + "]"}, {tags}, {}},
        {"replaced by one without filters", {R"(["REQ","a",)" + tags + "]", R"(["REQ","a"])"}, {tags}, {}},
        {"a COUNT, answered", {R"(["COUNT","c",)" + tags + "," + authors + "]"}, {tags, authors}, {}},
    };
    int event = 0;
    for (const Case &c : cases) {
        for (bool parked : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (parked ? ", parked behind an event" : ""));
            if (parked) post(event_message_text(signed_event("ahead " + std::to_string(event++))));
            for (const std::string &message : c.messages) post(message);
            if (parked) {
                EXPECT_EQ(conn.waiting_bytes, bytes_of(c.waiting));
                EXPECT_EQ(relay_subscription_bytes(), bytes_of(c.waiting));
            }
            settle();
            EXPECT_EQ(conn.waiting_bytes, 0u);
            EXPECT_EQ(relay_subscription_bytes(), bytes_of(c.open));
            take(conn);
            forget_live_connection(conn);
            EXPECT_EQ(relay_subscription_bytes(), 0u);
        }
    }

    // A connection that closes with a REQ being read and others parked gives back all of them.
    auto *other = new Connection;
    per_session_data other_pss{};
    other_pss.conn = other;
    post(R"(["REQ","read",)" + tags + "]", &other_pss);
    post(event_message_text(signed_event("ahead of the parked ones")), &other_pss);
    post(R"(["REQ","parked",)" + authors + "]", &other_pss);
    post(R"(["COUNT","count",)" + tags + "]", &other_pss);
    EXPECT_EQ(relay_subscription_bytes(), 3 * bytes_of({tags}) + bytes_of({authors})); // the read's and the index's
    relay_connection_closed(other); // freed once the store has answered
    settle();
    EXPECT_EQ(relay_subscription_bytes(), 0u);
}

// Past the bytes one connection's subscriptions may hold, or all of them, a REQ or COUNT is
// CLOSED; what a REQ replaces, or a CLOSE ends, makes room again.
TEST_F(Messages, ReqsPastTheConnectionsOrTheRelaysSubscriptionBytesAreClosed) {
    const Budget saved = g_budget;
    const std::string filter = R"({"#t":[")" + std::string(1000, 'x') + R"("]})";
    const size_t bytes = bytes_of({filter});
    g_budget.max_subscription_bytes = 2 * bytes + bytes / 2;
    g_budget.max_subscription_bytes_total = 3 * bytes;
    const std::string kConnection = "invalid: too many bytes held in subscriptions";
    const std::string kRelay = "invalid: the relay holds too many subscription bytes; try again later";
    Connection other;
    per_session_data other_pss{};
    other_pss.conn = &other;
    struct Step {
        bool from_other;
        std::string message;
        std::string reply;
    };
    const auto req = [&](const char *id) { return std::string(R"(["REQ",")") + id + "\"," + filter + "]"; };
    const auto eose = [](const char *id) { return std::string(R"(["EOSE", ")") + id + "\"]"; };
    const auto closed = [](const char *id, const std::string &reason) {
        return std::string(R"(["CLOSED", ")") + id + "\", \"" + reason + "\"]";
    };
    const std::vector<Step> steps = {
        {false, req("a"), eose("a")},
        {false, req("b"), eose("b")},
        {false, req("c"), closed("c", kConnection)},
        {false, req("a"), eose("a")}, // replaces a
        {false, R"(["COUNT","d",)" + filter + "]", closed("d", kConnection)},
        {true, req("x"), eose("x")},
        {true, req("y"), closed("y", kRelay)},
        {false, R"(["CLOSE","b"])", ""},
        {true, req("y"), eose("y")},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.message.substr(0, 20));
        post(step.message, step.from_other ? &other_pss : &pss);
        settle();
        std::vector<std::string> replies = take(step.from_other ? other : conn);
        EXPECT_EQ(replies, step.reply.empty() ? std::vector<std::string>{} : std::vector<std::string>{step.reply});
    }
    forget_live_connection(other);
    g_budget = saved;
}

// The answer leaves as one prepared buffer: cut short at what is left of the connection's budget,
// with its EOSE still last, and counted in unsent bytes by its texts alone.
TEST_F(Messages, AStoredAnswerIsCutShortWithItsEoseAndCountedByItsTexts) {
    for (int i = 0; i < 4; i++) send(event_message_text(signed_event("answer " + std::to_string(i))));
    post("[\"REQ\",\"all\",{}]");
    settle();
    size_t texts = 0;
    const std::vector<std::string> all = outbox_texts(conn);
    for (const std::string &text : all) texts += text.size();
    EXPECT_EQ(conn.outbox.size(), 1u);
    EXPECT_EQ(unsent_bytes(conn), texts);
    take(conn);
    ASSERT_EQ(all.size(), 5u);

    const size_t saved = g_budget.max_queued_bytes;
    // Room for the two newest, not three.
    g_budget.max_queued_bytes = 2 * (all[0].size() + all[1].size() + all[2].size() / 2);
    std::vector<std::string> cut = send("[\"REQ\",\"all\",{}]");
    g_budget.max_queued_bytes = saved;
    EXPECT_EQ(cut, (std::vector<std::string>{all[0], all[1], all[4]}));
}
