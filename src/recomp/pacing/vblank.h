// The vblank source: a waiter thread that counts the vertical blanks of the window's monitor, the
// state it shares with the scheduler, and the variable-refresh rule on the measured intervals.
#pragma once

#include "recomp/ctx.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace recomp::frame {

// Shared by the waiter thread and the scheduler; every field but the flags under mu.
struct VblankClock {
    std::mutex mu;
    std::condition_variable cv;
    std::string monitor;         // the monitor being waited on
    u64 count = 0;               // vertical blanks seen
    s64 last = 0;                // ns of the last one; 0 right after an open
    std::deque<double> intervals; // ms, the last 360
    std::atomic<bool> monitorChanged{false};
    std::atomic<bool> stop{false}; // ends the waiter (tests; the program's waiter runs for the process)

    // Counts a vertical blank at t (mu held).
    void note(s64 t);
    // Forgets the intervals and the last time, for a fresh open (mu held).
    void reopen();
    // A vertical blank was seen within 200 ms of now.
    bool alive(s64 now);
};

// Where vertical blanks come from.
class VblankSource {
public:
    enum class Open { Opened, Retry, Unavailable };
    virtual ~VblankSource() = default;
    // Opens the source for a monitor; Unavailable ends the waiter quietly.
    virtual Open open(const std::string& monitor) = 0;
    // Blocks until the next vertical blank; false when the wait failed.
    virtual bool wait() = 0;
    virtual void close() = 0;
};

// DRM vertical blanks on the first card (devDir/card0..15) the process may open; Unavailable
// without one.
std::unique_ptr<VblankSource> makeDrmVblankSource(const std::string& devDir = "/dev/dri");

// Pauses the waiter between retries (200 ms after a failed open, 50 ms after a failed wait).
using RetryPause = std::function<void(int ms)>;

// The waiter thread's body: until the source is unavailable or the clock is stopped.
void vblankWaiter(VblankClock& vb, VblankSource& source, const std::function<s64()>& now, const RetryPause& pause);

// The detection rule: at least 100 counted intervals (of at most 60 ms) with more than a tenth off
// the refresh grid by over 0.8 ms. Fewer than 120 intervals decide nothing.
struct VrrVerdict {
    bool decided = false;
    bool variable = false;
    u32 counted = 0, off = 0;
};
VrrVerdict judgeIntervals(const std::deque<double>& intervals, float refresh);

} // namespace recomp::frame
