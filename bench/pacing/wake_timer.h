// A precise sleep to compare with SDL's: kernel sleeps to a learned margin, then a spin.
#pragma once

#include "recomp/ctx.h"

#include <array>
#include <cstddef>

namespace pacingbench {

using recomp::s64;

// A kernel sleep returns late by an amount that depends on the machine: timer slack, the time the
// CPU takes to leave its idle state (on a virtual machine, until the host runs the virtual CPU
// again) and the time the woken thread waits on the run queue for a CPU. The timer sleeps, in one
// long sleep and a few short steps, to `margin()` before the deadline and spins the rest, so only
// the rare wakes later than the margin make a frame late. The margin follows the 90th percentile
// of the last steps' wake delays plus a little, within [kMinMargin, kMaxMargin]; the spin, which
// is the CPU this costs, is the margin minus the overshoot. The run-queue wait is left out of what
// it learns: on a busy machine spinning longer does not win the CPU back (the fair scheduler
// charges the spin, and the next wake waits longer).
class WakeTimer {
public:
    // The clock and the kernel's absolute sleep; spin() runs once per turn of the final spin.
    struct Clock {
        virtual ~Clock() = default;
        virtual s64 now() = 0;
        virtual void sleepUntil(s64 ns) = 0;
        virtual void spin() {}
        // The calling thread's total time spent runnable but waiting for a CPU (ns), or -1.
        virtual s64 queued() { return -1; }
    };

    static constexpr s64 kMinMargin = 50'000;
    static constexpr s64 kMaxMargin = 500'000;
    static constexpr s64 kHeadroom = 30'000;
    static constexpr s64 kStep = 1'000'000;
    static constexpr std::size_t kWindow = 64;

    explicit WakeTimer(Clock& clock) : clock_(clock) {}

    // Returns at the deadline or after it, never before (at once when it is past).
    void sleepUntil(s64 deadline);
    s64 margin() const { return margin_; }
    // The last sleep's overshoot (ns past the point it was asked to wake), -1 when it did not sleep.
    s64 lastOvershoot() const { return lastOvershoot_; }

private:
    void learn(s64 overshoot);

    Clock& clock_;
    std::array<s64, kWindow> overshoots_{};
    std::size_t count_ = 0;
    std::size_t next_ = 0;
    // Starts high: the first frames spin a little more until the machine's wakes are known.
    s64 margin_ = kMaxMargin;
    s64 lastOvershoot_ = -1;
};

// The steady clock, clock_nanosleep on CLOCK_MONOTONIC, the CPU's pause hint and the thread's
// run-queue time from /proc.
WakeTimer::Clock& systemWakeClock();

// Serves the calling thread's timers without slack. Needs no privilege.
void tuneWakeLatency();

} // namespace pacingbench
