// Prints the display pacer's figures: the scheduler's wake jitter (woke - scheduled start, p50 and
// p99) at 60, 120 and 144 Hz targets on the real clock with SDL's precise delay, the frames the
// late-frame limiter takes to settle on fake time, and the presenter's CPU time per display frame
// on a queue of synthetic tapes with a replay that does nothing.
#include "pacing/fake_host.h"

#include "recomp/interp/capture.h"
#include "recomp/interp/capture_switches.h"
#include "recomp/interp/present.h"
#include "recomp/pacing/pacer.h"

#include <SDL3/SDL_thread.h>
#include <SDL3/SDL_timer.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

using namespace recomp;
using namespace recomp::frame;

namespace {

// The fake host's graphics layer and settings on the real clock and SDL's precise delay.
class RealTimeHost : public tktest::FakeHost {
public:
    using FakeHost::FakeHost;
    s64 now() override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void sleepUntil(s64 ns) override {
        const s64 d = ns - now();
        if (d > 0) SDL_DelayPrecise(static_cast<Uint64>(d));
    }
};

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

void busy(double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
    }
}

void wakeJitter() {
    (void)SDL_SetCurrentThreadPriority(SDL_THREAD_PRIORITY_HIGH);
    for (const int hz : {60, 120, 144}) {
        VblankClock vb;
        RealTimeHost host(vb);
        host.rate = hz;
        host.vsync = false; // the timer grid: no vertical blanks here
        PacingSwitches sw;
        sw.presentHold = false;
        Pacer p(host, sw, vb);
        std::vector<double> late;
        const int frames = 2 * hz;
        for (int i = 0; i < frames; i++) {
            p.beforeFrame();
            const FrameTiming& f = p.current();
            if (i > 0 && f.sched > f.enter) late.push_back(static_cast<double>(f.woke - f.sched) / 1000.0);
            busy(0.25 / hz); // a quarter of the period of work
            p.afterFrame();
        }
        std::printf("wake jitter at %3d Hz: p50 %.1f us, p99 %.1f us, max %.1f us (%zu waits)\n", hz,
                    percentile(late, 0.5), percentile(late, 0.99), percentile(late, 1.0), late.size());
    }
}

// Frames whose cost is `cost` periods: frames until the limiter limits, and its period then.
void limiterConvergence() {
    for (const double cost : {1.15, 1.3, 1.6}) {
        VblankClock vb;
        tktest::FakeHost host(vb);
        host.vsync = false;
        Pacer p(host, PacingSwitches{}, vb);
        const double period = 1.0 / 60;
        int frames = 0;
        while (p.need() == 0 && frames < 10000) {
            tktest::runFrame(p, host, cost * period);
            frames++;
        }
        // Frames until every start follows the last by the same period.
        int settled = 0;
        s64 last = p.current().sched, lastGap = 0;
        for (int i = 0; i < 600; i++) {
            tktest::runFrame(p, host, cost * period * 0.9);
            const s64 gap = p.current().sched - last;
            last = p.current().sched;
            if (gap != lastGap) settled = i + 1;
            lastGap = gap;
            if (i - settled > 30) break;
        }
        std::printf("limiter at %.2fx the 60 Hz period: limited after %d frames to %.1f fps, even after %d more\n", cost,
                    frames, 1 / p.need(), settled);
    }
}

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void presenterCost() {
    using namespace recomp::interp;
    PresenterServices& s = presenterServices();
    s.replay = [](const Tape*, Tape&, float, u64) {};
    s.presentTime = [] { return steadyNanos(); };
    std::vector<TapeRef> tapes;
    const s64 start = steadyNanos();
    for (u64 i = 1; i <= 8; i++) {
        auto t = std::make_shared<Tape>();
        t->number = i;
        t->retraces = static_cast<u32>(2 * i);
        t->endTime = start + static_cast<s64>(i * 33'366'667);
        t->previous = tapes.empty() ? nullptr : tapes.back().get();
        tapes.push_back(t);
        std::lock_guard<std::mutex> lock(publishMutex());
        publishedTapes().previousTape = publishedTapes().newestTape;
        publishedTapes().newestTape = t;
        publishedTapes().presentQueue.push_back(t);
    }
    const int n = 200000;
    const double c0 = threadCpuSeconds();
    for (int i = 0; i < n; i++) present(false);
    const double c1 = threadCpuSeconds();
    std::printf("presenter: %.2f us of CPU per display frame (pick and bookkeeping; the replay not included)\n",
                (c1 - c0) / n * 1e6);
}

} // namespace

int main() {
    wakeJitter();
    limiterConvergence();
    presenterCost();
    return 0;
}
