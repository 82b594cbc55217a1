// VI replacements and the retrace thread: a host thread posts a retrace interrupt every field, and
// the replacements answer the game's VI calls from a small host state.
#include "recomp/core/hle_vi.h"

#include "recomp/core/frame_gate.h"
#include "recomp/core/guest_calls.h"
#include "recomp/core/hle.h"
#include "recomp/core/host_clock.h"
#include "recomp/core/patch_seam.h"
#include "recomp/release.h"

#include "port/cpu_policy.h"
#include "port/settings/settings.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace recomp {

namespace {

std::atomic<u32> gRetraceCount{0};
// Written by the running guest thread, read by handlers and the frame end on the guest CPU.
u32 gPreCallback = 0;
u32 gPostCallback = 0;
bool gBlack = true;
u32 gRetraceQueue = 0;
std::atomic<bool> gRunning{false};
std::atomic<bool> gRetracePending{false};
// Never destroyed: an exit that bypasses shutdown must not meet a joinable thread's destructor.
sched::HostThread* gThread = nullptr;
u32 gSyntheticPresents = 0;
std::atomic<void (*)(sched::IrqHandler)> gPost{nullptr};

void post(sched::IrqHandler h) {
    if (auto fn = gPost.load()) {
        fn(std::move(h));
        return;
    }
    sched::postInterrupt(std::move(h));
}

// The European game's frame interval in retraces.
constexpr u32 kPalFrameInterval = 0x80390864;
// palfn_80007844's frame-buffer words.
constexpr u32 kPalNextBuffer = 0x804C56FC;
constexpr u32 kPalShownBuffer = 0x804C5700;

// The retraces the schedule has called for up to `upTo`, the time of the next one, at `period`: read between
// two steps, the count goes on with the time, so a thread the machine holds back loses none of them.
struct Schedule {
    u64 millis = 0;
    s64 upTo = 0;
    s64 period = 0;
};
std::mutex gScheduleLock;
Schedule gSchedule;

// A step of the schedule from `last` to `next`: one period, or the retraces a late thread skipped too; paused
// time moves it on and calls for none.
void schedule(s64 last, s64 next, s64 period, bool counted) {
    if (period <= 0) return;
    std::lock_guard lock(gScheduleLock);
    if (counted) gSchedule.millis += u64(next - last) * 1000 / u64(period);
    gSchedule.upTo = next;
    gSchedule.period = period;
}

} // namespace

double retraceRate() {
    if (isEuropean() && !port::settings().video.pal60) return 50.0;
    return 60000.0 / 1001.0;
}

u32 retraceCount() { return gRetraceCount.load(); }
bool frameEndAtDisplayCopy() { return isEuropean(); }
bool viBlack() { return gBlack; }

u32 presentRetraceCount() {
    if (!isEuropean()) return retraceCount();
    u32 v = rd32(kPalFrameInterval);
    gSyntheticPresents += (v >= 1 && v <= 6) ? v : 2;
    return gSyntheticPresents;
}

u32 viRegisterRead(u32 address, int size) {
    if ((address & 0xFFF) == 0x02C) return size == 4 ? 0x00010000 : 1; // display position
    return 0;
}

std::optional<u32> viMessageObject() { return tryReleaseAddress(kViMessageObjectUs); }

void onRetrace(Ctx& ctx) {
    gRetracePending.store(false);
    u32 n = gRetraceCount.fetch_add(1) + 1;
    if (gPreCallback) callGuest(ctx, gPreCallback, n);
    if (gPostCallback) callGuest(ctx, gPostCallback, n);
    sched::wakeup(gRetraceQueue);
}

// A retrace whose callback runs guest code here; false once the guest is stopped (the callback's GX
// call was held at the frame gate and unwound).
bool postRetrace() {
    try {
        post(&onRetrace);
    } catch (const sched::ThreadExit&) {
        return false;
    }
    return true;
}

void retraceThread() {
    port::applyThreadPolicy(port::ThreadKind::Timer);
    HostClock& clock = hostClock();
    s64 next = clock.now() + static_cast<s64>(1e9 / retraceRate());
    while (gRunning.load()) {
        double period = 1e9 / retraceRate();
        double factor = guestTimeFactor();
        if (factor > 1.0) {
            s64 fast = static_cast<s64>(static_cast<double>(static_cast<s64>(period)) / factor);
            s64 now = clock.now();
            while (now < next && gRunning.load()) {
                clock.yield();
                now = clock.now();
            }
            if (!gRunning.load()) break;
            const s64 last = next;
            next = std::max(next + fast, now);
            const bool paused = frame::isPaused();
            schedule(last, next, fast, !paused);
            if (paused) continue;
            // At most one retrace waits in the queue while fast-forwarding.
            if (gRetracePending.exchange(true)) continue;
            if (!postRetrace()) break;
        } else {
            clock.sleepUntil(next);
            const s64 last = next;
            next += static_cast<s64>(period);
            s64 now = clock.now();
            // Far behind: drop the missed retraces and restart the schedule from now.
            if (now > next + 4 * static_cast<s64>(period)) next = now + static_cast<s64>(period);
            const bool paused = frame::isPaused();
            schedule(last, next, static_cast<s64>(period), !paused);
            if (paused) continue;
            if (!postRetrace()) break;
        }
    }
}

void startRetraceThread() {
    if (gThread) return;
    gRetraceQueue = hleAlloc(8, 32);
    gRunning.store(true);
    // Retrace callbacks run guest code on this thread when nobody holds the guest CPU.
    gThread = new sched::HostThread(&retraceThread, sched::kGuestStackBytes);
}

void stopRetraceThread() {
    gRunning.store(false);
    if (gThread && gThread->joinable()) gThread->join();
}

// [SECTION] Replacements

HLE(VIInit) { (void)c; }
HLE(VIConfigure) { (void)c; }
HLE(VIConfigurePan) { (void)c; }
HLE(VIFlush) { (void)c; }
HLE(VISetBlack) { gBlack = c.r[3] != 0; }
HLE(VIGetRetraceCount) { c.r[3] = retraceCount(); }
HLE(VIGetNextField) { c.r[3] = 1; }
HLE(VIGetCurrentLine) { c.r[3] = 0; }
HLE(VIGetTvFormat) { c.r[3] = isEuropean() ? 1 : 0; }
HLE(VIGetDTVStatus) { c.r[3] = 0; }

HLE(VISetPreRetraceCallback) {
    u32 prev = gPreCallback;
    gPreCallback = c.r[3];
    c.r[3] = prev;
}

HLE(VISetPostRetraceCallback) {
    u32 prev = gPostCallback;
    gPostCallback = c.r[3];
    c.r[3] = prev;
}

// r3 is left as it was.
HLE(VIWaitForRetrace) {
    (void)c;
    u32 start = retraceCount();
    while (retraceCount() == start) sched::sleepOn(gRetraceQueue);
}

// The European release ends its frames at the display copy instead.
HLE(VISetNextFrameBuffer) {
    if (!isEuropean()) frame::guestFrameEnd(c, c.r[3], gBlack);
}

// The European double-buffered frame end never drops a frame for want of a retrace in between.
HLE(palfn_80007844) {
    wr32(kPalShownBuffer, rd32(kPalNextBuffer));
    callOriginal(c, "palfn_80007844");
}

namespace testing {

double retracesScheduled() {
    Schedule s;
    {
        std::lock_guard lock(gScheduleLock);
        s = gSchedule;
    }
    if (s.period <= 0) return double(s.millis) / 1000.0;
    return double(s.millis) / 1000.0 - double(s.upTo - hostClock().now()) / double(s.period);
}

void setRetracePost(void (*p)(sched::IrqHandler h)) { gPost.store(p); }
void setRetraceRunning(bool on) { gRunning.store(on); }
} // namespace testing

} // namespace recomp
