// A precise sleep to compare with SDL's: kernel sleeps to a learned margin, then a spin.
#include "wake_timer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#if defined(__linux__)
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace pacingbench {

using recomp::s64;

void WakeTimer::sleepUntil(s64 deadline) {
    s64 now = clock_.now();
    lastOvershoot_ = -1;
    if (now >= deadline) return;
    const s64 wake = deadline - margin_;
    // One long sleep, then steps of at most kStep: on a busy machine a short sleep wakes late less
    // often than the end of a long one.
    s64 target = wake - 2 * kStep;
    while (now < wake) {
        target = target > now ? target : std::min(now + kStep, wake);
        const s64 queued = clock_.queued();
        clock_.sleepUntil(target);
        now = clock_.now();
        lastOvershoot_ = std::max<s64>(0, now - target);
        if (target == wake || now >= wake) {
            const s64 queuedAfter = queued < 0 ? -1 : clock_.queued();
            learn(queuedAfter < 0 ? lastOvershoot_ : std::max<s64>(0, lastOvershoot_ - (queuedAfter - queued)));
        }
    }
    while (now < deadline) {
        clock_.spin();
        now = clock_.now();
    }
}

void WakeTimer::learn(s64 overshoot) {
    // A wake seconds late (a suspended machine, a debugger) says nothing about the next one.
    overshoots_[next_] = std::min(overshoot, 4 * kMaxMargin);
    next_ = (next_ + 1) % kWindow;
    count_ = std::min(count_ + 1, kWindow);
    if (count_ < 8) return;
    std::array<s64, kWindow> sorted;
    std::copy_n(overshoots_.begin(), count_, sorted.begin());
    const std::size_t k = count_ * 9 / 10;
    const auto first = sorted.begin();
    std::nth_element(first, first + static_cast<std::ptrdiff_t>(k), first + static_cast<std::ptrdiff_t>(count_));
    margin_ = std::clamp(sorted[k] + kHeadroom, kMinMargin, kMaxMargin);
}

namespace {

class SystemClock final : public WakeTimer::Clock {
public:
    s64 now() override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void sleepUntil(s64 ns) override {
#if defined(__linux__)
        // The steady clock is CLOCK_MONOTONIC here; an absolute sleep does not drift when a
        // signal interrupts it.
        const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
#else
        std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns)));
#endif
    }
    void spin() override {
#if defined(__x86_64__) || defined(__i386__)
        _mm_pause();
#endif
    }
    s64 queued() override {
#if defined(__linux__)
        // "<ns on a CPU> <ns runnable and waiting> <timeslices>"; kept open per thread.
        struct File {
            int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
            ~File() {
                if (fd >= 0) close(fd);
            }
        };
        thread_local File file;
        const int fd = file.fd;
        if (fd < 0) return -1;
        char text[96];
        const ssize_t n = pread(fd, text, sizeof text - 1, 0);
        if (n <= 0) return -1;
        text[n] = 0;
        unsigned long long onCpu = 0, waiting = 0;
        if (std::sscanf(text, "%llu %llu", &onCpu, &waiting) != 2) return -1;
        return static_cast<s64>(waiting);
#else
        return -1;
#endif
    }
};

} // namespace

WakeTimer::Clock& systemWakeClock() {
    static SystemClock clock;
    return clock;
}

void tuneWakeLatency() {
#if defined(__linux__)
    // Timer slack (50 us by default) only delays the wake.
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
}

} // namespace pacingbench
