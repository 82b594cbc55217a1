// Host deadlines that post interrupt handlers: the timer map and the timer thread's loop.
#pragma once

#include "recomp/core/sched.h"

#include <condition_variable>
#include <map>
#include <mutex>

namespace recomp::sched {

// The timer thread's view of time; tests put a hand-driven clock here.
class TimerClock {
public:
    virtual ~TimerClock() = default;
    // Monotonic nanoseconds.
    virtual s64 now() = 0;
    // Waits on cv until deadline or a signal (lock held on entry and return).
    virtual void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, s64 deadline) = 0;
    // One pass of the final approach to a deadline (lock held on entry and return).
    virtual void spin(std::unique_lock<std::mutex>& lock, std::condition_variable& cv) = 0;
};

// The host's steady clock; the final approach yields the processor instead of sleeping.
TimerClock& steadyTimerClock();

class TimerService {
public:
    using PostFn = void (*)(IrqHandler h);
    using StopFn = bool (*)();

    // post receives each due handler; stop ends the thread when it returns true.
    TimerService(TimerClock& clock, PostFn post, StopFn stop) : clock_(clock), post_(post), stop_(stop) {}

    // Posts h once seconds have passed; starts the timer thread on first use.
    void arm(double seconds, IrqHandler h);
    // Wakes the timer thread (after the clock moved, or to see the stop condition).
    void notify();
    // Pending timers.
    size_t pending();

private:
    void run();

    TimerClock& clock_;
    PostFn post_;
    StopFn stop_;
    std::mutex mu_; // guards timers_ and started_; never held while posting
    std::condition_variable cv_;
    std::multimap<s64, IrqHandler> timers_; // equal deadlines keep arm order
    bool started_ = false;
};

} // namespace recomp::sched
