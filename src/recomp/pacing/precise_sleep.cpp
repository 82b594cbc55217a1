// The scheduler's precise sleep: timer slack off for the sleeping thread, an absolute
// clock_nanosleep on CLOCK_MONOTONIC to the margin, a pause-instruction spin for the rest.
#include "recomp/pacing/precise_sleep.h"

#include <sys/prctl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace recomp::frame {

namespace {

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

// The kernel adds up to the thread's timer slack (50 us by default) to every sleep; the frame
// thread asks for none. Per thread, once.
void dropTimerSlack() {
    thread_local bool done = false;
    if (done) return;
    done = true;
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

} // namespace

s64 steadyClockNs() {
    static_assert(std::chrono::steady_clock::is_steady);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

s64 SleepMargin::margin() const { return std::clamp(peak_ + kHeadroomNs, kFloorNs, kCeilingNs); }

void SleepMargin::observe(s64 oversleepNs) {
    // The peak falls by 1/64 a wake (a half-life of about 44 wakes) and jumps to any later wake.
    peak_ = std::max(std::max<s64>(oversleepNs, 0), peak_ - peak_ / 64);
}

void PreciseSleeper::sleepUntil(s64 deadlineNs) {
    dropTimerSlack();
    s64 now = steadyClockNs();
    const s64 wake = deadlineNs - margin_.margin();
    if (now < wake) {
        timespec ts{static_cast<time_t>(wake / 1'000'000'000), static_cast<long>(wake % 1'000'000'000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
        now = steadyClockNs();
        margin_.observe(now - wake);
    }
    while (now < deadlineNs) {
        cpuRelax();
        now = steadyClockNs();
    }
}

} // namespace recomp::frame
