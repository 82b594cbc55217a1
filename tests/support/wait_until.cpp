/*
 * Polls a condition on the calling thread, sleeping between tries, and gives up at a fixed
 * deadline or once a progress counter has stood still for long enough.
 */
#include "wait_until.h"

#include <algorithm>
#include <thread>

namespace tktest {

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        // Checked after pred, so even a zero timeout tries pred once.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

AwakeTime::Clock::duration AwakeTime::look() {
    const Clock::time_point now = Clock::now();
    // A gap of 5 s adds 1 s, so a single stop cannot use up a 3 s idle bound.
    total_ += std::min<Clock::duration>(now - last_, std::chrono::seconds(1));
    last_ = now;
    return total_;
}

bool waitWhileMoving(const std::function<bool()>& pred, const std::function<uint64_t()>& progress,
                     std::chrono::milliseconds idle, std::chrono::milliseconds poll) {
    uint64_t seen = progress();
    AwakeTime still;
    while (!pred()) {
        // Progress read after pred: what moved since is seen at the next look, never taken for the end.
        if (const uint64_t now = progress(); now != seen) {
            seen = now;
            still.restart();
        } else if (still.look() >= idle) {
            return false;
        }
        std::this_thread::sleep_for(poll);
    }
    return true;
}

} // namespace tktest
