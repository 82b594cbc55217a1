// How a test program says that it skipped: ctest is told by the exit code alone (SKIP_RETURN_CODE), never by
// the output, where a failing test may print a child's "[  SKIPPED ]" line.
#pragma once

namespace tktest {

inline constexpr int kSkippedExitCode = 77;

// RUN_ALL_TESTS, whose success ends with kSkippedExitCode when every test that ran was skipped.
int runAllTests();

} // namespace tktest
