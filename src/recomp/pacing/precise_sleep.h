// The scheduler's sleep to a deadline on the steady clock: one absolute kernel sleep to a margin
// before it, then a short spin, with the margin following how late the kernel's recent wakes were.
#pragma once

#include "recomp/ctx.h"

namespace recomp::frame {

// How far before a deadline the kernel sleep ends (ns): the decaying peak of recent oversleeps plus
// headroom, kept between a floor that absorbs the occasional late wake of an idle machine and a
// ceiling that bounds the spin.
class SleepMargin {
public:
    static constexpr s64 kFloorNs = 500'000;
    static constexpr s64 kCeilingNs = 1'500'000;
    static constexpr s64 kHeadroomNs = 100'000;

    s64 margin() const;
    // How late a kernel sleep ended past the time it was asked to wake at (ns; early wakes are 0).
    void observe(s64 oversleepNs);

private:
    s64 peak_ = 0;
};

class PreciseSleeper {
public:
    // Returns at the steady-clock time `deadlineNs` or just after it; at once when it is past.
    void sleepUntil(s64 deadlineNs);
    const SleepMargin& margin() const { return margin_; }

private:
    SleepMargin margin_;
};

// The steady clock in nanoseconds (CLOCK_MONOTONIC, which the kernel sleep uses too).
s64 steadyClockNs();

} // namespace recomp::frame
