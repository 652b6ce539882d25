#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "relay/batch.h"
#include "relay/connection.h"
#include "app/handles.h"
#include "relay/live.h"
#include "relay/messages.h"
#include "nostr_common.h"
#include "store/sqlite/store.h"
#include "store/sqlite/store_writer.h"
#include "test_db.h"
#include "utils.h"
#include "relay/event_check.h"

namespace {

std::string hex(const unsigned char *bytes, size_t n) {
    std::string text(2 * n + 1, '\0');
    nostr_bytes_to_hex(bytes, n, text.data());
    text.resize(2 * n);
    return text;
}

// A signed event (kind 1 unless given) from the private key 1...1 (32 bytes of 0x11).
JsonPtr signed_event(const std::string &content, int kind = 1) {
    unsigned char secret[32];
    std::memset(secret, 0x11, sizeof secret);
    unsigned char pub[32];
    EXPECT_EQ(nostr_ec_public_key_from_private_key(secret, pub), 0);
    JsonPtr event(cJSON_CreateObject());
    cJSON_AddStringToObject(event.get(), "pubkey", hex(pub, 32).c_str());
    cJSON_AddNumberToObject(event.get(), "created_at", 1700000000);
    cJSON_AddNumberToObject(event.get(), "kind", kind);
    cJSON_AddItemToObject(event.get(), "tags", cJSON_CreateArray());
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

// The handlers on a database file and a connection without a socket: replies collect in its outbox.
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
        sqlite3_close(setup);
        g_database_path = path.c_str();
        ::testing::internal::CaptureStdout();
        ASSERT_EQ(init_database(), 0);
        std::memset(&pss, 0, sizeof pss);
        pss.conn = &conn;
    }
    void TearDown() override {
        g_group_commit = false;
        forget_live_connection(conn);
        close_database();
        ::testing::internal::GetCapturedStdout();
        nostr_cleanup();
        std::filesystem::remove_all(dir);
    }

    // Sends a message given as JSON text and returns the replies it produced.
    std::vector<std::string> send(const std::string &json) {
        JsonPtr message(cJSON_Parse(json.c_str()));
        handle_client_message(message.get(), &pss);
        std::vector<std::string> replies(conn.outbox.begin(), conn.outbox.end());
        conn.outbox.clear();
        conn.queued_bytes = 0;
        return replies;
    }

    std::filesystem::path dir;
    std::string path;
    Connection conn;
    per_session_data pss;
};

} // namespace

TEST_F(Messages, EventIsAcceptedThenFoundByReq) {
    JsonPtr event = signed_event("hello\n\"world\"");
    JsonTextPtr text(cJSON_PrintUnformatted(event.get()));
    std::string id = cJSON_GetObjectItem(event.get(), "id")->valuestring;
    EXPECT_EQ(send(std::string("[\"EVENT\",") + text.get() + "]"),
              std::vector<std::string>{"[\"OK\", \"" + id + "\", true, \"\"]"});
    EXPECT_EQ(handle_event_message(event.get()), 0); // already stored still counts as accepted

    std::vector<std::string> replies = send("[\"REQ\",\"sub\",{\"ids\":[\"" + id + "\"]}]");
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0], "[\"EVENT\",\"sub\"," + compact_event_text(event.get()) + "]");
    EXPECT_EQ(replies[1], "[\"EOSE\", \"sub\"]");
}

TEST_F(Messages, RefusedEventsGetTheFailureReply) {
    JsonPtr event = signed_event("original");
    cJSON_SetValuestring(cJSON_GetObjectItem(event.get(), "content"), "changed");
    EXPECT_EQ(handle_event_message(event.get()), -1);
    JsonTextPtr text(cJSON_PrintUnformatted(event.get()));
    std::string id = cJSON_GetObjectItem(event.get(), "id")->valuestring;
    EXPECT_EQ(send(std::string("[\"EVENT\",") + text.get() + "]"),
              std::vector<std::string>{"[\"OK\", \"" + id + "\", false, \"error: failed to store event\"]"});
}

TEST_F(Messages, SubscriptionIdCopyIsCutTo63BytesButTheReplyEchoesAll) {
    std::string long_id(100, 'x');
    EXPECT_EQ(send("[\"REQ\",\"" + long_id + "\"]"), std::vector<std::string>{"[\"EOSE\", \"" + long_id + "\"]"});
    EXPECT_EQ(std::string(pss.subscription_id), long_id.substr(0, 63));
    EXPECT_EQ(pss.subscription_id[63], '\0');
}

TEST_F(Messages, MalformedMessagesAndCloseGetNoReply) {
    for (const char *message : {"[]", "{}", "5", "[5]", "[\"EVENT\"]", "[\"EVENT\",\"x\"]", "[\"REQ\",5]",
                                "[\"event\",{}]", "[\"CLOSE\"]", "[\"CLOSE\",\"sub\"]", "[\"EVENT\",{\"kind\":1}]"}) {
        SCOPED_TRACE(message);
        EXPECT_TRUE(send(message).empty());
    }
}

namespace {

std::string event_message_text(const JsonPtr &event) {
    JsonTextPtr text(cJSON_PrintUnformatted(event.get()));
    return std::string("[\"EVENT\",") + text.get() + "]";
}

std::string id_of(const JsonPtr &event) { return cJSON_GetObjectItem(event.get(), "id")->valuestring; }

// As the service loop runs them: events are stored and committed on the store's thread, and
// their replies wait in placeholders until the verdicts come back.
class MessagesOnStoreThread : public Messages {
  protected:
    void SetUp() override {
        Messages::SetUp();
        g_group_commit = true;
        ASSERT_EQ(store_writer_start(nullptr), 0);
    }
    void TearDown() override {
        store_writer_stop();
        batch_collect();
        g_group_commit = false;
        Messages::TearDown();
    }
    // Hands the pass over and answers everything the store's thread has finished.
    void finish_pass() { std::unique_lock<std::mutex> store = batch_sync(); }
};

} // namespace

TEST_F(MessagesOnStoreThread, RepliesKeepTheirOrderAndAReqSeesTheEventsBeforeIt) {
    JsonPtr first = signed_event("first"), second = signed_event("second");
    JsonPtr forged = signed_event("original");
    cJSON_SetValuestring(cJSON_GetObjectItem(forged.get(), "content"), "changed");
    // Within one pass: the forged event is refused at once, but its reply waits behind the first's.
    EXPECT_TRUE(send(event_message_text(first)).empty());
    EXPECT_TRUE(send(event_message_text(forged)).empty());
    EXPECT_TRUE(send(event_message_text(second)).empty());
    std::vector<std::string> replies = send("[\"REQ\",\"sub\",{\"ids\":[\"" + id_of(first) + "\"]}]");
    ASSERT_EQ(replies.size(), 5u);
    EXPECT_EQ(replies[0], "[\"OK\", \"" + id_of(first) + "\", true, \"\"]");
    EXPECT_EQ(replies[1], "[\"OK\", \"" + id_of(forged) + "\", false, \"error: failed to store event\"]");
    EXPECT_EQ(replies[2], "[\"OK\", \"" + id_of(second) + "\", true, \"\"]");
    EXPECT_EQ(replies[3], "[\"EVENT\",\"sub\"," + compact_event_text(first.get()) + "]");
    EXPECT_EQ(replies[4], "[\"EOSE\", \"sub\"]");

    // An ephemeral event needs no store: answered at once, and delivered to the subscription for all.
    send("[\"REQ\",\"live\",{\"kinds\":[20001]}]");
    JsonPtr ephemeral = signed_event("now", 20001);
    EXPECT_EQ(send(event_message_text(ephemeral)),
              (std::vector<std::string>{"[\"OK\", \"" + id_of(ephemeral) + "\", true, \"\"]",
                                        "[\"EVENT\",\"live\"," + compact_event_text(ephemeral.get()) + "]"}));

    // The subscription by id stays live, but neither a new event it does not match nor a repeat
    // of one it does is delivered to it.
    JsonPtr third = signed_event("third");
    send(event_message_text(third));
    send(event_message_text(first));
    finish_pass();
    std::vector<std::string> later(conn.outbox.begin(), conn.outbox.end());
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[0], "[\"OK\", \"" + id_of(third) + "\", true, \"\"]");
    EXPECT_EQ(later[1], "[\"OK\", \"" + id_of(first) + "\", true, \"\"]");
}

TEST_F(MessagesOnStoreThread, AConnectionThatClosesWithEventsInFlightIsForgotten) {
    auto other = std::make_unique<Connection>();
    per_session_data other_pss{};
    other_pss.conn = other.get();
    JsonPtr event = signed_event("from a closing connection");
    JsonPtr message(cJSON_Parse(event_message_text(event).c_str()));
    handle_client_message(message.get(), &other_pss);
    forget_connection(*other);
    other.reset();
    finish_pass();
    // Stored all the same.
    std::vector<std::string> replies = send("[\"REQ\",\"sub\",{\"ids\":[\"" + id_of(event) + "\"]}]");
    EXPECT_EQ(replies.size(), 2u);
}

TEST_F(MessagesOnStoreThread, AFailedCommitRefusesEveryEventOfItsBatchAndDeliversNone) {
    // Every insert succeeds, but the commit breaks a deferred foreign key.
    store_writer_stop();
    const char *breaker = "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                          "CREATE TABLE child (parent_id INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED);"
                          "CREATE TRIGGER break_commit AFTER INSERT ON event BEGIN INSERT INTO child VALUES (42); END;"
                          "PRAGMA foreign_keys=ON;";
    ASSERT_EQ(sqlite3_exec(g_db, breaker, nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(store_writer_start(nullptr), 0);

    Connection watcher;
    per_session_data watcher_pss{};
    watcher_pss.conn = &watcher;
    JsonPtr req(cJSON_Parse("[\"REQ\",\"all\",{}]"));
    handle_client_message(req.get(), &watcher_pss);
    watcher.outbox.clear();

    JsonPtr a = signed_event("a"), b = signed_event("b");
    send(event_message_text(a));
    send(event_message_text(b));
    finish_pass();
    std::vector<std::string> replies(conn.outbox.begin(), conn.outbox.end());
    conn.outbox.clear();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0], "[\"OK\", \"" + id_of(a) + "\", false, \"error: failed to store event\"]");
    EXPECT_EQ(replies[1], "[\"OK\", \"" + id_of(b) + "\", false, \"error: failed to store event\"]");
    EXPECT_TRUE(watcher.outbox.empty());
    EXPECT_EQ(send("[\"REQ\",\"sub\",{}]"), std::vector<std::string>{"[\"EOSE\", \"sub\"]"});
    forget_live_connection(watcher);
}

// A query from a connection with nothing in flight reads beside the store's thread. An event that
// has committed but not been answered yet is visible to it: it is left out of the answer and sent
// once after EOSE, live when it is new, and as a late answer when it was stored before.
TEST_F(MessagesOnStoreThread, AnEventInFlightReachesABesideQueryOnceAfterItsEose) {
    ASSERT_NE(g_read_db, nullptr);
    Connection publisher;
    per_session_data publisher_pss{};
    publisher_pss.conn = &publisher;
    JsonPtr event = signed_event("in flight");
    JsonPtr message(cJSON_Parse(event_message_text(event).c_str()));
    const std::string delivered = "[\"EVENT\",\"%s\"," + compact_event_text(event.get()) + "]";
    auto delivery = [&](const std::string &sub) {
        std::string text = delivered;
        return text.replace(text.find("%s"), 2, sub);
    };

    for (const char *sub : {"first", "again"}) {
        SCOPED_TRACE(sub);
        handle_client_message(message.get(), &publisher_pss);
        batch_end_pass();
        // Committed, not answered: the query runs in that window (the dispatch answers what has
        // finished before it queries, so the window is the sync's, too short to hit on purpose).
        { std::unique_lock<std::mutex> committed = store_writer_quiesce(); }
        JsonPtr req(cJSON_Parse((std::string("[\"REQ\",\"") + sub + "\",{}]").c_str()));
        handle_req_message(sub, req.get(), conn);
        EXPECT_EQ(std::vector<std::string>(conn.outbox.begin(), conn.outbox.end()),
                  std::vector<std::string>{std::string("[\"EOSE\", \"") + sub + "\"]"});
        conn.outbox.clear();
        batch_collect();
        EXPECT_EQ(std::vector<std::string>(conn.outbox.begin(), conn.outbox.end()), std::vector<std::string>{delivery(sub)});
        conn.outbox.clear();
        conn.queued_bytes = 0;
        ASSERT_EQ(publisher.outbox.size(), 1u);
        publisher.outbox.clear();
    }
    // Now answered, it is in the answer itself.
    EXPECT_EQ(send("[\"REQ\",\"after\",{}]"), (std::vector<std::string>{delivery("after"), "[\"EOSE\", \"after\"]"}));
    forget_live_connection(publisher);
}

// When the store's thread cannot start, the service loop stores each event alone: committed before
// its reply, then delivered live.
TEST_F(Messages, WithoutTheStoreThreadEachEventCommitsBeforeItsReply) {
    g_group_commit = true;
    send("[\"REQ\",\"live\",{}]");
    JsonPtr event = signed_event("alone");
    std::string id = cJSON_GetObjectItem(event.get(), "id")->valuestring;
    JsonTextPtr text(cJSON_PrintUnformatted(event.get()));
    EXPECT_EQ(send(std::string("[\"EVENT\",") + text.get() + "]"),
              (std::vector<std::string>{"[\"OK\", \"" + id + "\", true, \"\"]",
                                        "[\"EVENT\",\"live\"," + compact_event_text(event.get()) + "]"}));
    EXPECT_FALSE(store_batch_open());
}
