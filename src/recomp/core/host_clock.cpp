// The steady host clock behind alarms and retraces, and the test replacements of clock and timer.
#include "recomp/core/host_clock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace recomp {

namespace {

class SteadyHostClock final : public HostClock {
public:
    s64 now() override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void sleepUntil(s64 deadline) override {
        std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline)));
    }
    void yield() override { std::this_thread::yield(); }
};

// Never destroyed: the retrace and timer threads may read the clock while the process exits.
HostClock* steady() {
    static HostClock* c = new SteadyHostClock;
    return c;
}
std::atomic<HostClock*> gClock{nullptr};
std::atomic<void (*)(double, sched::IrqHandler)> gArm{nullptr};

} // namespace

HostClock& hostClock() {
    HostClock* c = gClock.load();
    return c ? *c : *steady();
}

HostClock& steadyHostClock() { return *steady(); }

void armHostTimer(double seconds, sched::IrqHandler h) {
    if (auto arm = gArm.load()) {
        arm(seconds, std::move(h));
        return;
    }
    sched::armTimer(seconds, std::move(h));
}

namespace testing {
void setHostClock(HostClock* clock) { gClock.store(clock); }
void setHostTimer(void (*arm)(double seconds, sched::IrqHandler h)) { gArm.store(arm); }
} // namespace testing

} // namespace recomp
