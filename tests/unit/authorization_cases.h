// What every store answers to record_authorization, checked on two stores over one database as
// two relay processes would hold them (or one store twice, where a file takes one writer).
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "store/event_store.h"

inline void expect_authorizations_obeyed_once(EventStore &one, EventStore &other) {
    const std::string a(64, 'a'), b(64, 'b');
    struct Step {
        EventStore *store;
        const std::string *id;
        int64_t created_at, forget_before;
        bool fresh;
    };
    const std::vector<Step> steps = {
        {&one, &a, 1000, 0, true},
        {&one, &a, 1000, 0, false},   // again, in the same process
        {&other, &a, 1000, 0, false}, // in another process on the database
        {&other, &b, 1001, 0, true},
        // Forgotten once created before forget_before, and then new again; b, at it, is kept.
        {&one, &a, 1000, 1001, true},
        {&other, &b, 1001, 1001, false},
    };
    for (size_t i = 0; i < steps.size(); i++) {
        SCOPED_TRACE("step " + std::to_string(i));
        const Step &s = steps[i];
        bool fresh = !s.fresh;
        std::string error;
        ASSERT_TRUE(s.store->record_authorization(*s.id, s.created_at, s.forget_before, fresh, error)) << error;
        EXPECT_EQ(fresh, s.fresh);
    }

    // Both racing for the same ids: each is obeyed by one of them.
    constexpr int kIds = 20;
    std::atomic<int> obeyed{0};
    const auto race = [&](EventStore *store) {
        for (int i = 0; i < kIds; i++) {
            char id[65];
            std::snprintf(id, sizeof id, "%064d", i);
            bool fresh = false;
            std::string error;
            EXPECT_TRUE(store->record_authorization(id, 2000, 0, fresh, error)) << error;
            if (fresh) obeyed++;
        }
    };
    std::thread first(race, &one), second(race, &other);
    first.join();
    second.join();
    EXPECT_EQ(obeyed.load(), kIds);
}
