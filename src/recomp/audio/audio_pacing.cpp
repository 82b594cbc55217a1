// The AI DMA pacing thread: once per DMA block it waits for the block's play time and for the
// game's mix, hands the block to the output and raises the AI interrupt for the next one. The
// period follows the device queue within 5 %, and the queue target grows after underruns.
#include "recomp/hle/hle_audio.h"

#include "recomp/audio/audio_clock.h"
#include "recomp/audio/audio_dsp.h"
#include "recomp/audio/audio_log.h"
#include "recomp/audio/audio_output.h"
#include "recomp/core/guest_calls.h"
#include "recomp/core/sched.h"
#include "recomp/log.h"

#include "port/cpu_policy.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace recomp {

namespace {

constexpr s64 kMs = 1'000'000;
constexpr s64 kSecond = 1'000'000'000;

double seconds(s64 ns) { return static_cast<double>(ns) / kSecond; }
s64 nanos(double s) { return static_cast<s64>(s * kSecond); }

// The functions the pacing loop goes through instead of calling the output directly; a test can
// put its own table in their place.
const testing::PacingOutput kRealOutput{&audioPaused, &audioDeviceOpen, &queuedAudioSeconds, &pumpAudioOutput};
std::atomic<const testing::PacingOutput*> gOutput{&kRealOutput};

const testing::PacingOutput& output() { return *gOutput.load(); }

// Underrun state, shared by every DMA start.
struct Underruns {
    std::atomic<int> extra{0}; // adaptive extra blocks, 0..6
    s64 lastChange = 0;        // last underrun or decrease
    std::atomic<unsigned> total{0};
    // Underruns and longest times since the last 60-second report; total runs on for the whole
    // process.
    unsigned window = 0;
    double longestWait = 0, longestGap = 0;
    s64 lastReport = 0;
};
Underruns gUnderruns;

// Pacing statistics, kept with the audio log on.
struct PacingStats {
    // These run on from report to report, so the logged averages and extremes cover the time since
    // logging began, not the last ten seconds.
    unsigned long long blocks = 0, halfGaps = 0, gaveUp = 0, below4ms = 0, dry = 0;
    double minGap = 1e9, maxGap = 0, waitSum = 0, waitMax = 0, queueSum = 0, queueMin = 1e9;
    s64 lastReport = 0;
};

bool queueBoundOn() {
    static const bool on = [] {
        const char* v = std::getenv("TK_AI_QUEUE_BOUND");
        return v && v[0] == '1';
    }();
    return on;
}

// The queue length to aim for, at least 40 ms or three blocks. A 5 ms period with two extra blocks
// gives 50 ms; a 20 ms period gives 100 ms.
double targetSeconds(int extra, double period) { return extra * period + std::max(0.04, 3 * period); }

int extraBlocks() {
    // A fixed count from the environment overrides the adaptive one, which goes on being tracked.
    const int fixed = audioExtraBlocks();
    return fixed >= 0 ? fixed : gUnderruns.extra.load();
}

class Pacer {
public:
    void run();

private:
    void countBlock(s64 now, double wait, double period);
    void recordStats(s64 now, double wait, double queued, double period, bool arrived, bool first, double gap);
    // Starts the count afresh, so the silence of a pause or a stopped DMA is not taken for a gap
    // between blocks or an underrun.
    void resetBlocks() {
        blocks_ = 0;
        lastBlock_ = 0;
    }

    s64 next_ = 0;
    // Running average of the queue length in seconds; negative until the first reading, which is
    // then taken as it is.
    double smoothed_ = -1;
    u64 blocks_ = 0;
    s64 lastBlock_ = 0;
    PacingStats stats_;
};

void Pacer::countBlock(s64 now, double wait, double period) {
    Underruns& u = gUnderruns;
    bool underrun = false;
    double gap = 0;
    const bool first = blocks_ == 0;
    if (first) {
        lastBlock_ = now;
        blocks_ = 1;
    } else {
        gap = seconds(now - lastBlock_);
        lastBlock_ = now;
        ++blocks_;
        // The first 20 blocks are exempt while the queue fills. run calls this before pumping the
        // block, so an empty queue here means the device had nothing left to play.
        underrun = blocks_ >= 21 && output().queuedSeconds() <= 0.0005;
    }
    if (underrun) {
        u.window++;
        const unsigned total = ++u.total;
        u.longestWait = std::max(u.longestWait, wait);
        u.longestGap = std::max(u.longestGap, gap);
        u.lastChange = now;
        if (u.extra.load() < 6) u.extra.fetch_add(1);
        if (total == 1)
            log("[audio] device queue ran dry (waited %.1f ms for the game's mix, %.1f ms since the last block); queue "
                "target now %.0f ms",
                wait * 1e3, gap * 1e3, targetSeconds(extraBlocks(), period) * 1e3);
    } else if (u.extra.load() > 0 && now - u.lastChange > 30 * kSecond) {
        // More than 30 s without an underrun or a change gives one block back; from 6 extra blocks
        // the way down to 0 takes over three minutes.
        u.extra.fetch_sub(1);
        u.lastChange = now;
    }
    if (now - u.lastReport >= 60 * kSecond) {
        if (u.window)
            log("[audio] last 60 s: device queue ran dry %u times (%u since start; longest wait for the game's mix "
                "%.1f ms, longest gap between blocks %.1f ms); queue target %.0f ms",
                u.window, u.total.load(), u.longestWait * 1e3, u.longestGap * 1e3,
                targetSeconds(extraBlocks(), period) * 1e3);
        u.window = 0;
        u.longestWait = u.longestGap = 0;
        u.lastReport = now;
    }
    (void)first;
}

void Pacer::recordStats(s64 now, double wait, double queued, double period, bool arrived, bool first, double gap) {
    PacingStats& s = stats_;
    // The first block after a reset has no predecessor, so it leaves the gap figures alone.
    if (!first) {
        s.minGap = std::min(s.minGap, gap);
        s.maxGap = std::max(s.maxGap, gap);
        if (gap < period / 2) s.halfGaps++;
    }
    s.blocks++;
    if (queued <= 0) s.dry++;
    if (queued < 0.004) s.below4ms++;
    s.queueMin = std::min(s.queueMin, queued);
    s.queueSum += queued;
    s.waitMax = std::max(s.waitMax, wait);
    s.waitSum += wait;
    if (!arrived) s.gaveUp++;
    if (now - s.lastReport < 10 * kSecond) return;
    s.lastReport = now;
    const double b = static_cast<double>(s.blocks);
    log("[audio] pacing: %llu blocks, gap %.1f-%.1f ms (%llu < half a block), mix wait avg %.2f max %.1f ms (%llu gave "
        "up), queue avg %.1f min %.1f ms, %llu below 4 ms, %llu dry",
        s.blocks, s.minGap * 1e3, s.maxGap * 1e3, s.halfGaps, s.waitSum / b * 1e3, s.waitMax * 1e3, s.gaveUp,
        s.queueSum / b * 1e3, s.queueMin * 1e3, s.below4ms, s.dry);
}

// Each pass sets the next play time from the queue length, sleeps until then, waits for the mix
// requested last time, pumps the block and posts the interrupt that asks for the next mix.
void Pacer::run() {
    port::applyThreadPolicy(port::ThreadKind::Audio);
    next_ = audioClock().now();
    for (;;) {
        AudioClock& clk = audioClock();
        const testing::PacingOutput& out = output();
        if (out.paused()) {
            clk.sleepUntil(clk.now() + 10 * kMs);
            // The schedule moves along with the pause; otherwise the thread would try to catch up
            // on the paused time after resuming.
            next_ = clk.now();
            resetBlocks();
            continue;
        }
        const u32 length = aiDmaLength();
        // Four bytes per frame: 640 bytes at 32000 Hz last 5 ms. With no length set, the loop
        // ticks every 5 ms.
        const double period = length ? length / 4.0 / aiSampleRate() : 0.005;
        const bool device = out.deviceOpen();
        double queued = 0;
        s64 now = clk.now();
        if (device) {
            queued = out.queuedSeconds();
            // Each reading moves the average by a twentieth, so a single jump of the queue hardly
            // changes the pace.
            smoothed_ = smoothed_ < 0 ? queued : smoothed_ + 0.05 * (queued - smoothed_);
            // Above target the period is stretched, below it shortened: 10 ms over gives 1.02, and
            // 25 ms either way reaches the 5 % limit.
            const double r = 2 * (smoothed_ - targetSeconds(extraBlocks(), period)) + 1;
            // With less than one block queued, the limit is bypassed and blocks come at twice the
            // normal pace until the queue recovers.
            const double factor = queued < period ? 0.5 : std::clamp(r, 0.95, 1.05);
            // A late block moves the schedule to now, so lost time is not made up with a burst.
            next_ = std::max(now, next_ + nanos(factor * period));
        } else {
            next_ += nanos(period);
            // Without a queue to steer by, the schedule is kept strictly and short delays are
            // caught up; one of more than 100 ms is written off.
            if (now > next_ + 100 * kMs) next_ = now;
        }
        clk.sleepUntil(next_);

        if (!aiDmaRunning()) {
            if (device) clk.sleepUntil(clk.now() + 5 * kMs);
            resetBlocks();
            continue;
        }
        const s64 waitStart = clk.now();
        const u32 callback = aiDmaCallback();
        bool arrived = true;
        if (callback) {
            double timeout = 0.1;
            // Waits no longer than the queue lasts, less 4 ms of margin: 30 ms queued allow 26 ms,
            // and under 4 ms queued means no wait.
            if (queueBoundOn() && device) timeout = std::min(0.1, std::max(0.0, queued - 0.004));
            arrived = waitForGameMix(timeout);
            if (!arrived && audioLogOn())
                log("[audio] AI interrupt without the game's mix (waited %.1f ms, %.1f ms queued)", timeout * 1e3,
                    out.queuedSeconds() * 1e3);
        }
        now = clk.now();
        const double wait = seconds(now - waitStart);
        if (device) {
            const bool first = blocks_ == 0;
            // Must be worked out before countBlock, which overwrites lastBlock_.
            const double gap = first ? 0 : seconds(now - lastBlock_);
            countBlock(now, wait, period);
            if (audioLogOn()) recordStats(now, wait, out.queuedSeconds(), period, arrived, first, gap);
        }
        // Read after the wait, so an address changed while the mix was being made is the one
        // played.
        const u32 address = aiDmaAddress();
        if (length && address) out.pump(address, length);
        if (callback) {
            // Raised before the interrupt is posted: set afterwards, it could undo the handler's
            // answer and leave waitForGameMix waiting for a mix already made.
            setAiMixRequested(true);
            sched::postInterrupt([callback](Ctx& c) { callGuest(c, callback); });
        }
    }
}

} // namespace

bool waitForGameMix(double timeoutSeconds) {
    AudioClock& clk = audioClock();
    const s64 deadline = clk.now() + nanos(timeoutSeconds);
    while (aiMixRequested() || dspMixPending()) {
        // A pause also ends the wait, so the pacing thread gets back to its pause branch without
        // using up the timeout.
        if (clk.now() >= deadline || output().paused()) break;
        clk.pollStep(deadline);
    }
    // Taken before the settling sleep and based on the game's request alone; a DSP mix still
    // pending at the deadline does not count as a missing one.
    const bool arrived = !aiMixRequested();
    // Gives the last mix 2 ms to settle, but not beyond the deadline: with the mix 0.5 ms old, 1.5
    // ms remain to sleep.
    const s64 until = std::min(deadline, dspLastMixTime() + 2 * kMs);
    if (until > clk.now()) clk.sleepUntil(until);
    return arrived;
}

int audioExtraBlocks() {
    // Read once per process. -1, or another negative number, selects the adaptive count.
    static const int value = [] {
        const char* v = std::getenv("TK_AUDIO_EXTRA_BLOCKS");
        return v && *v ? std::atoi(v) : -1;
    }();
    return value;
}

void startAudioPacing() {
    static std::atomic<bool> started{false};
    if (started.exchange(true)) return;
    // Guest interrupt handlers run on this thread when no guest thread holds the CPU.
    sched::spawnDetached([] { Pacer().run(); }, sched::kGuestStackBytes);
}

namespace testing {
// The pointer is kept, not the table, so a test's table must outlive its use; null goes back to
// the real output.
void setPacingOutput(const PacingOutput* o) { gOutput.store(o ? o : &kRealOutput); }
int adaptiveExtraBlocks() { return gUnderruns.extra.load(); }
unsigned underrunsSinceStart() { return gUnderruns.total.load(); }
} // namespace testing

} // namespace recomp
