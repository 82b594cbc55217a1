// OS replacements of alarms and time: each armed alarm is one host timer posted as an interrupt,
// made harmless by a generation number when the alarm is cancelled or set again.
#include "recomp/core/os.h"

#include "recomp/core/guest_calls.h"
#include "recomp/core/hle.h"
#include "recomp/core/host_clock.h"
#include "recomp/log.h"
#include "recomp/core/patch_seam.h"
#include "recomp/core/time_base.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <unordered_map>

namespace recomp {

namespace {

constexpr double kTicksPerSecond = 40500000.0;
constexpr double kMaxDelaySeconds = 10'000'000.0;

struct AlarmTables {
    std::mutex mu; // leaf: never held while arming the timer or calling guest code
    std::unordered_map<u32, u32> generation;
    std::unordered_map<u32, s64> lastDeadline; // monotonic ns of the last fired deadline
};

AlarmTables& tables() {
    static AlarmTables* t = new AlarmTables; // timer handlers may run while the process exits
    return *t;
}

bool alarmLogOn() {
    static const bool on = std::getenv("TK_ALARM_LOG") != nullptr;
    return on;
}

// TK_ALARM_TEST_PAST "n[,ms]": the next n alarm settings lie ms in the past.
struct PastTest {
    std::atomic<int> remaining{0};
    s64 ticks = 0;
};

PastTest& pastTest() {
    static PastTest* t = [] {
        auto* p = new PastTest;
        const char* v = std::getenv("TK_ALARM_TEST_PAST");
        if (!v) return p;
        int n = std::atoi(v);
        double ms = 100.0;
        if (const char* comma = std::strchr(v, ',')) ms = std::strtod(comma + 1, nullptr);
        p->remaining.store(n);
        p->ticks = static_cast<s64>(ms / 1000.0 * kTicksPerSecond);
        log("[alarm] test: the first %d alarms are set %.1f ms in the past", n, ms);
        return p;
    }();
    return *t;
}

// The past distance in ticks when this setting is one of the test's, else -1.
s64 takePastTest() {
    PastTest& p = pastTest();
    int left = p.remaining.load();
    while (left > 0)
        if (p.remaining.compare_exchange_weak(left, left - 1)) return p.ticks;
    return -1;
}

s64 arg64(const Ctx& c, int hi) { return static_cast<s64>((static_cast<u64>(c.r[hi]) << 32) | c.r[hi + 1]); }

// Guest times are any 64-bit values: their differences are taken in 128 bits and saturated, so a
// time far in the past stays in the past instead of wrapping into the far future.
s64 saturate(__int128 v) {
    constexpr s64 lo = std::numeric_limits<s64>::min(), hi = std::numeric_limits<s64>::max();
    return v < lo ? lo : v > hi ? hi : static_cast<s64>(v);
}
s64 timeDiff(s64 a, s64 b) { return saturate(static_cast<__int128>(a) - b); }

} // namespace

void armAlarm(u32 alarm, s64 ticks, u32 handler, u64 period, bool continueFromLast) {
    double factor = guestTimeFactor();
    if (!(factor > 1.0)) factor = 1.0;
    s64 now = hostClock().now();

    u32 gen;
    s64 delayNs, base = now;
    {
        AlarmTables& t = tables();
        std::lock_guard<std::mutex> g(t.mu);
        gen = ++t.generation[alarm];
        double delay = std::clamp(static_cast<double>(ticks) / kTicksPerSecond / factor, 0.0, kMaxDelaySeconds);
        delayNs = static_cast<s64>(delay * 1e9);
        if (continueFromLast) {
            auto it = t.lastDeadline.find(alarm);
            if (it != t.lastDeadline.end() && timeDiff(now, it->second) < delayNs) base = it->second;
        }
    }
    wr32(alarm, handler);

    s64 deadline = base + delayNs;
    double fireIn = std::max(0.0, static_cast<double>(deadline - now) / 1e9);
    if (alarmLogOn())
        log("[alarm] %08X ticks %lld (%.2f ms)%s fires in %.2f ms speed %.2f%s", alarm, static_cast<long long>(ticks),
            static_cast<double>(ticks) / 40500.0, ticks <= 0 ? " past" : "", fireIn * 1000.0, factor,
            period ? " periodic" : "");

    armHostTimer(fireIn, [alarm, gen, handler, period, deadline](Ctx& c) {
        {
            AlarmTables& t = tables();
            std::lock_guard<std::mutex> g(t.mu);
            auto it = t.generation.find(alarm);
            if ((it == t.generation.end() ? 0u : it->second) != gen) return; // cancelled or set again
            t.lastDeadline[alarm] = deadline;
        }
        // Re-armed before the handler runs: the next deadline is one period after this one.
        if (period)
            armAlarm(alarm, static_cast<s64>(std::min<u64>(period, std::numeric_limits<s64>::max())), handler,
                     period, true);
        callGuest(c, handler, alarm, 0, 0, 0);
    });
}

// [SECTION] Alarms

HLE(OSCreateAlarm) {
    u32 alarm = c.r[3];
    for (u32 i = 0; i < 40; i += 4) wr32(alarm + i, 0);
    AlarmTables& t = tables();
    std::lock_guard<std::mutex> g(t.mu);
    ++t.generation[alarm];
    t.lastDeadline.erase(alarm);
}

HLE(OSSetAlarm) {
    s64 ticks = arg64(c, 5);
    if (s64 past = takePastTest(); past >= 0) ticks = -past;
    armAlarm(c.r[3], ticks, c.r[7], 0, true);
}

HLE(OSSetAbsAlarm) {
    s64 now = static_cast<s64>(timeBase());
    s64 time = arg64(c, 5);
    if (s64 past = takePastTest(); past >= 0) time = now - past;
    armAlarm(c.r[3], timeDiff(time, now), c.r[7], 0, false);
}

HLE(OSSetPeriodicAlarm) {
    s64 now = static_cast<s64>(timeBase());
    s64 start = arg64(c, 5);
    s64 period = arg64(c, 7);
    s64 p = period < 2 ? 1 : period;
    if (s64 past = takePastTest(); past >= 0) start = now - past;
    // Exact even when start is far in the past: the remainder is below p, so the result fits.
    s64 delay = start < now ? p - static_cast<s64>((static_cast<__int128>(now) - start) % p) : timeDiff(start, now);
    armAlarm(c.r[3], delay, c.r[9], static_cast<u64>(p), false);
}

HLE(OSCancelAlarm) {
    AlarmTables& t = tables();
    std::lock_guard<std::mutex> g(t.mu);
    ++t.generation[c.r[3]];
}

// [SECTION] Time

HLE(OSGetTime) {
    u64 t = timeBase();
    c.r[3] = static_cast<u32>(t >> 32);
    c.r[4] = static_cast<u32>(t);
}

HLE(OSGetTick) { c.r[3] = static_cast<u32>(timeBase()); }

// The time base already counts local time, so the breakdown is UTC.
HLE(OSTicksToCalendarTime) {
    double s = static_cast<double>(arg64(c, 3)) / kTicksPerSecond;
    std::time_t t = static_cast<std::time_t>(static_cast<s64>(s) + 946684800);
    std::tm tm{};
    gmtime_r(&t, &tm);
    double frac = s - std::floor(s);
    const s32 fields[10] = {
        tm.tm_sec, tm.tm_min, tm.tm_hour, tm.tm_mday, tm.tm_mon, tm.tm_year + 1900, tm.tm_wday, tm.tm_yday,
        static_cast<s32>(frac * 1000.0), static_cast<s32>(std::fmod(frac * 1e6, 1000.0)),
    };
    u32 out = c.r[5];
    for (int i = 0; i < 10; i++) wr32(out + 4 * i, static_cast<u32>(fields[i]));
}

} // namespace recomp
