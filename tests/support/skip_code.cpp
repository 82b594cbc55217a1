/*
 * Reads gtest's counts after the run to tell a wholly skipped success from a real one.
 */
#include "skip_code.h"

#include <gtest/gtest.h>

namespace tktest {

int runAllTests() {
    const int rc = RUN_ALL_TESTS();
    const testing::UnitTest& run = *testing::UnitTest::GetInstance();
    // With no tests run, the skipped count is 0 and rc stands.
    if (rc == 0 && run.skipped_test_count() > 0 && run.successful_test_count() == 0 && run.failed_test_count() == 0)
        return kSkippedExitCode;
    return rc;
}

} // namespace tktest
