/*
 * Runs the same events through verify_pool_run, first with no workers started and then five times
 * with three, and requires equal id and signature results. The events are vectors left as they
 * are, copies with changed content and copies with a damaged signature. Both precheck lists share
 * one set of records, which is inspected last for the text and search words left in it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "base/handles.h"
#include "nostr_common.h"
#include "vector_file.h"
#include "nostr/event_record.h"
#include "relay/verify_pool.h"
#include "nostr/search.h"

// The workers must give each event the result the service thread would have computed itself.
TEST(VerifyPool, WorkersAgreeWithTheSequentialChecks) {
    ASSERT_EQ(nostr_init(), NOSTR_SUCCESS);
    JsonPtr vectors = load_vector_file("nip01-events.json");
    ASSERT_TRUE(vectors);
    std::vector<JsonPtr> events;
    size_t untouched = 0;
    for (int round = 0; round < 20; round++) {
        const cJSON *entry = nullptr;
        cJSON_ArrayForEach(entry, cJSON_GetObjectItem(vectors.get(), "events")) {
            // A deep copy, because the edits below would otherwise carry over into later rounds.
            JsonPtr event(cJSON_Duplicate(cJSON_GetObjectItem(entry, "event"), 1));
            if (round % 3 == 1) cJSON_SetValuestring(cJSON_GetObjectItem(event.get(), "content"), "changed");
            if (round % 3 == 2) {
                std::string sig = cJSON_GetObjectItem(event.get(), "sig")->valuestring;
                // The digit becomes a different one that is still hex: a turns into 0, and 0 into
                // 1.
                sig[0] = sig[0] == '0' ? '1' : '0';
                cJSON_SetValuestring(cJSON_GetObjectItem(event.get(), "sig"), sig.c_str());
            }
            untouched += round % 3 == 0;
            events.push_back(std::move(event));
        }
    }
    std::vector<EventRecord> records(events.size());
    for (size_t i = 0; i < events.size(); i++) ASSERT_EQ(make_event_record(events[i].get(), records[i]).status, RecordStatus::Ok);
    std::vector<EventPrecheck> sequential(events.size()), pooled(events.size());
    // Both lists point into records, so it must not be resized from here on.
    for (size_t i = 0; i < events.size(); i++) sequential[i].event = pooled[i].event = &records[i];
    verify_pool_run(sequential); // no workers: all on this thread
    verify_pool_start(3);
    for (int repeat = 0; repeat < 5; repeat++) {
        for (EventPrecheck &c : pooled) c.id_ok = c.sig_ok = c.event->id.size() % 2 == 0; // neither answer
        verify_pool_run(pooled);
        for (size_t i = 0; i < events.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(pooled[i].id_ok, sequential[i].id_ok);
            EXPECT_EQ(pooled[i].sig_ok, sequential[i].sig_ok);
        }
    }
    verify_pool_stop();
    size_t valid = 0;
    for (const EventPrecheck &c : sequential) valid += c.id_ok && c.sig_ok;
    // Rounds 0, 3 and so on up to 18 leave the events alone, seven of the 20, so this catches both
    // ways being wrong alike.
    EXPECT_EQ(valid, untouched);
    // A checked event carries the text and the search words the store writes for it; a refused
    // one neither.
    for (size_t i = 0; i < records.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].text, sequential[i].sig_ok ? event_json(records[i]) : std::string());
        // The words may be empty even when made, as search_document can return nothing, so the
        // flag tells the two states apart.
        EXPECT_EQ(records[i].words_made, sequential[i].sig_ok);
        if (sequential[i].sig_ok) {
            EXPECT_EQ(records[i].words, search_document(records[i], g_search.kinds).value_or(std::string()));
        }
    }
    nostr_cleanup();
}
