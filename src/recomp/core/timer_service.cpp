// The timer service: the process's timer thread and armTimer.
#include "recomp/core/timer_service.h"

#include "recomp/core/sched_internal.h"

#include "port/cpu_policy.h"

#include <chrono>
#include <thread>

namespace recomp::sched {

namespace {

// Timed waits end this long before a deadline; the rest is spent yielding, for accuracy.
constexpr s64 kSpinNs = 3'000'000;

class SteadyClock final : public TimerClock {
public:
    s64 now() override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, s64 deadline) override {
        cv.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline)));
    }
    // Drops the mutex around the yield so that arm() and notify() can get in during the final
    // stretch. The timer list may have changed on return, so run() starts its loop over.
    void spin(std::unique_lock<std::mutex>& lock, std::condition_variable&) override {
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
    }
};

bool stopAtShutdown() { return shuttingDown(); }

TimerService& processTimers() {
    // Allocated once and never destroyed, because the detached timer thread may use it until the
    // process ends.
    static TimerService* t = new TimerService(steadyTimerClock(), &postInterrupt, &stopAtShutdown);
    return *t;
}

} // namespace

TimerClock& steadyTimerClock() {
    static SteadyClock* c = new SteadyClock;
    return *c;
}

void TimerService::arm(double seconds, IrqHandler h) {
    // Taken before locking, so waiting for the mutex does not push the deadline back. A delay of
    // 0.5 s adds 500,000,000 ns.
    s64 deadline = clock_.now() + static_cast<s64>(seconds * 1e9);
    std::lock_guard<std::mutex> g(mu_);
    if (!started_) {
        started_ = true;
        // Handlers posted from here run guest code when nobody holds the guest CPU.
        spawnDetached([this] { run(); }, kGuestStackBytes);
    }
    timers_.emplace(deadline, std::move(h));
    cv_.notify_one();
}

void TimerService::notify() {
    std::lock_guard<std::mutex> g(mu_);
    cv_.notify_all();
}

size_t TimerService::pending() {
    std::lock_guard<std::mutex> g(mu_);
    return timers_.size();
}

void TimerService::run() {
    port::applyThreadPolicy(port::ThreadKind::Timer);
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        // Checked on every pass, so timers still queued at shutdown are dropped, not posted.
        if (stop_()) return;
        if (timers_.empty()) {
            cv_.wait(lock);
            continue;
        }
        s64 d = timers_.begin()->first;
        s64 now = clock_.now();
        // With 10 ms to go this sleeps for about 7 ms, and the last 3 ms go through spin(). Every
        // wake-up, spurious or not, leads back to a fresh look at the earliest timer.
        if (now < d && d - now > kSpinNs) {
            clock_.waitUntil(lock, cv_, d - kSpinNs); // an earlier timer armed meanwhile wakes this
            continue;
        }
        if (now < d) {
            clock_.spin(lock, cv_);
            continue;
        }
        IrqHandler h = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
        // Posting can run handlers on this very thread, and a handler that calls armTimer() locks
        // mu_ again; holding it here would deadlock. The entry is already moved out and erased, so
        // changes to the list meanwhile do no harm.
        lock.unlock();
        post_(std::move(h));
        lock.lock();
    }
}

void armTimer(double seconds, IrqHandler h) { processTimers().arm(seconds, std::move(h)); }

void wakeTimerThread() { processTimers().notify(); }

} // namespace recomp::sched
