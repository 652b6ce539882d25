// Standard output kept for a test that checks the lines the relay logs. GoogleTest prints its
// failure messages on standard output too, so an expectation that fails while output is kept
// would fail with nothing said: take() (or the destructor, after an ASSERT returned) writes the
// kept text back out when an expectation failed since the capture began. Capture around the calls
// whose lines are checked only; a test that checks none captures nothing.
#pragma once
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

class CapturedStdout {
  public:
    CapturedStdout() : failures_before_(failures()) { ::testing::internal::CaptureStdout(); }
    ~CapturedStdout() {
        if (capturing_) take();
    }
    CapturedStdout(const CapturedStdout &) = delete;
    CapturedStdout &operator=(const CapturedStdout &) = delete;

    // Ends the capture and returns what was written meanwhile.
    std::string take() {
        capturing_ = false;
        std::string out = ::testing::internal::GetCapturedStdout();
        if (failures() > failures_before_) {
            std::fwrite(out.data(), 1, out.size(), stdout);
            std::fflush(stdout);
        }
        return out;
    }

  private:
    static int failures() {
        const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
        if (!test) return 0;
        const ::testing::TestResult *result = test->result();
        int failed = 0;
        for (int i = 0; i < result->total_part_count(); i++) failed += result->GetTestPartResult(i).failed() ? 1 : 0;
        return failed;
    }

    int failures_before_;
    bool capturing_ = true;
};
