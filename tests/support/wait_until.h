// Polling waits for tests whose threads report through shared state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace tktest {

// Polls pred until it holds; false once the timeout has passed.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The time a polling thread has been awake for since its start: each gap between two looks counts up to a
// second, so a process stopped and continued, or a thread a busy machine did not run for a while, has not
// waited longer than the looks around that gap say.
class AwakeTime {
public:
    using Clock = std::chrono::steady_clock;
    AwakeTime() : last_(Clock::now()) {}
    // Counts the time since the last look; the total since the start or the last restart.
    Clock::duration look();
    // Starts counting again from now.
    void restart() {
        total_ = {};
        last_ = Clock::now();
    }

private:
    Clock::time_point last_;
    Clock::duration total_{};
};

// Polls pred until it holds (true), or until `progress` has stayed the same for `idle` of awake time while
// pred did not hold (false): a wait on a loaded machine goes on as long as what it waits on goes on, however
// slowly, and ends once that has stopped.
bool waitWhileMoving(const std::function<bool()>& pred, const std::function<uint64_t()>& progress,
                     std::chrono::milliseconds idle, std::chrono::milliseconds poll = std::chrono::milliseconds(20));

} // namespace tktest
