// Clocks for the streams' writer in tests: stalls made by the test, never waited for.
#pragma once

#include <atomic>
#include <chrono>

namespace porttest {

// A clock only the test moves (by the writer's bound's stall, or less).
inline std::atomic<std::chrono::steady_clock::rep> g_testTicks{0};
inline std::chrono::steady_clock::time_point testNow() {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(g_testTicks.load()));
}
inline void advanceTestClock(std::chrono::steady_clock::duration by) { g_testTicks += by.count(); }

// A clock an hour later at each look: a stream that took nothing since the writer last looked has taken
// nothing for longer than any stall.
inline std::chrono::steady_clock::time_point anHourPerLook() {
    static std::atomic<std::chrono::steady_clock::rep> looks{0};
    return std::chrono::steady_clock::time_point(std::chrono::hours(++looks));
}

} // namespace porttest
