// The guest time base (40.5 MHz ticks since 2000-01-01 local time) and mftb.
#include "recomp/core/time_base.h"

#include "recomp/core/host_clock.h"

#include <atomic>
#include <chrono>

namespace recomp {

namespace {

u64 monotonicNs() {
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Taken at process start: the guest clock runs from here, not from the reset.
const u64 s_startMark = monotonicNs();
std::atomic<u64> s_base{0};

constexpr s64 kEpoch2000 = 946684800; // 2000-01-01 00:00 UTC in Unix seconds

// A test's clock and where the time base stood when it took over.
struct Source {
    HostClock* clock;
    s64 mark;        // clock->now() at the switch
    u64 elapsedNs;   // the time base's elapsed nanoseconds at the switch
};
std::atomic<const Source*> s_source{nullptr};

u64 elapsedNs() {
    if (const Source* s = s_source.load(std::memory_order_acquire))
        return s->elapsedNs + static_cast<u64>(s->clock->now() - s->mark);
    return monotonicNs() - s_startMark;
}

} // namespace

u64 timeBaseAtCalendar(std::time_t t) {
    std::tm utc{};
    gmtime_r(&t, &utc);
    utc.tm_isdst = -1; // let the C library decide daylight saving
    std::time_t asLocal = std::mktime(&utc);
    s64 offset = static_cast<s64>(t) - static_cast<s64>(asLocal);
    s64 local = static_cast<s64>(t) + offset;
    return static_cast<u64>(local - kEpoch2000) * kTimeBaseHz;
}

void resetTimeBase() { s_base.store(timeBaseAtCalendar(std::time(nullptr)), std::memory_order_relaxed); }

u64 timeBase() {
    u64 elapsed = elapsedNs();
    return s_base.load(std::memory_order_relaxed) + static_cast<u64>(static_cast<double>(elapsed) * 0.0405);
}

void setTimeBase(u64 ticks) { s_base.store(ticks, std::memory_order_relaxed); }

namespace testing {
void setTimeBaseClock(HostClock* clock) {
    // Never freed: another thread may still read the source it replaces.
    const Source* s = clock ? new Source{clock, clock->now(), elapsedNs()} : nullptr;
    s_source.store(s, std::memory_order_release);
}
} // namespace testing

// TBU is 269; TBL (268) and any other number read the lower half.
u32 Ctx::mftb(u32 tbr) {
    u64 t = timeBase();
    return tbr == 269 ? static_cast<u32>(t >> 32) : static_cast<u32>(t);
}

} // namespace recomp
