// Prints the display pacer's figures: the scheduler's wake jitter (woke - scheduled start, p50 and
// p99) and the mean period the wakes achieved at 60, 120 and 144 Hz targets on the real clock, beside the machine's own floor measured in
// the same run, and the CPU the wait costs per display frame, with the scheduler's sleep (SDL's
// precise delay) and, for comparison, a sleep to a learned margin before the start (wake_timer.h);
// the frames the late-frame limiter takes to settle on fake time; and the presenter's CPU time per
// display frame on a queue of synthetic tapes with a replay that does nothing.
//
//   pacing_bench [--seconds N] [--unprivileged]
//
// --seconds: the length of each wake-jitter run (10 by default: 600 to 1440 waits, so the 99th
// percentile is not one of the few worst). --unprivileged: when started as root, run as the
// nobody user, as a player would (no raised priority).
//
// The floor witness is a thread that reads the clock in a loop for the whole measurement and
// keeps every gap between two reads above 20 us: a gap is time the machine did not run it (the
// host paused the virtual CPU, or the guest's scheduler ran something else). Its figures per
// display frame are the longest gap inside each frame, so they compare with the wake jitter
// directly. Each late wake is then put down to the run queue (the pacing thread was runnable but
// waited for a CPU, from /proc's schedstat), to the machine (a witness gap covers most of it),
// or else to the wake itself (the kernel's timer or the idle CPU coming back late).
#include "pacing/fake_host.h"

#include "recomp/interp/capture.h"
#include "recomp/interp/capture_switches.h"
#include "recomp/interp/present.h"
#include "recomp/pacing/pacer.h"

#include "wake_timer.h"

#include <SDL3/SDL_thread.h>
#include <SDL3/SDL_timer.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <grp.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace recomp;
using namespace recomp::frame;
using pacingbench::systemWakeClock;
using pacingbench::tuneWakeLatency;
using pacingbench::WakeTimer;

namespace {

s64 steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

s64 threadCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<s64>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Time the calling thread spent runnable but waiting for a CPU (ns); 0 without schedstat.
s64 runQueueNs() {
    FILE* f = std::fopen("/proc/thread-self/schedstat", "r");
    if (!f) return 0;
    long long onCpu = 0, waiting = 0;
    if (std::fscanf(f, "%lld %lld", &onCpu, &waiting) != 2) waiting = 0;
    std::fclose(f);
    return waiting;
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

void busy(double seconds) {
    const s64 until = steadyNow() + static_cast<s64>(seconds * 1e9);
    while (steadyNow() < until) {
    }
}

// The machine's floor: the gaps of a thread that only reads the clock.
class Witness {
public:
    struct Gap {
        s64 at, length;
    };
    Witness() {
        gaps_.reserve(1 << 20);
        thread_ = std::thread([this] {
            s64 last = steadyNow();
            while (!stop_.load(std::memory_order_relaxed)) {
                const s64 n = steadyNow();
                if (n - last > 20'000 && gaps_.size() < gaps_.capacity()) gaps_.push_back({last, n - last});
                last = n;
            }
        });
    }
    // The gaps, once the witness stopped (sorted by time).
    const std::vector<Gap>& stop() {
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
        }
        return gaps_;
    }
    // The longest gap that overlaps [from, to).
    static s64 longest(const std::vector<Gap>& gaps, s64 from, s64 to) {
        auto it = std::lower_bound(gaps.begin(), gaps.end(), from - 1'000'000'000,
                                   [](const Gap& g, s64 t) { return g.at < t; });
        s64 m = 0;
        for (; it != gaps.end() && it->at < to; ++it)
            if (it->at + it->length > from) m = std::max(m, it->length);
        return m;
    }

private:
    std::vector<Gap> gaps_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One display frame's wait.
struct Wait {
    s64 frameFrom, sched, woke; // the frame's window starts at the previous frame's wake
    s64 cpu;                    // CPU the wait took
    s64 runQueue;               // waiting for a CPU during the wait
    s64 margin;                 // the learned margin when the wait began
};

enum class Sleeper { SdlDelay, LearnedMargin };

// The fake host's graphics layer and settings on the real clock, the given sleep and the
// product's thread tuning.
class RealTimeHost : public tktest::FakeHost {
public:
    RealTimeHost(VblankClock& vb, Sleeper s, WakeTimer& timer) : FakeHost(vb), sleeper_(s), timer_(timer) {}
    s64 now() override { return steadyNow(); }
    void sleepUntil(s64 ns) override {
        const s64 c0 = threadCpuNs(), r0 = runQueueNs();
        if (sleeper_ == Sleeper::LearnedMargin) {
            timer_.sleepUntil(ns);
        } else {
            const s64 d = ns - steadyNow();
            if (d > 0) SDL_DelayPrecise(static_cast<Uint64>(d));
        }
        lastCpu = threadCpuNs() - c0;
        lastRunQueue = runQueueNs() - r0;
    }
    void raisePriority() override {
        (void)SDL_SetCurrentThreadPriority(SDL_THREAD_PRIORITY_HIGH);
        if (sleeper_ == Sleeper::LearnedMargin) tuneWakeLatency();
    }
    s64 lastCpu = 0, lastRunQueue = 0;

private:
    Sleeper sleeper_;
    WakeTimer& timer_;
};

struct Run {
    int hz;
    Sleeper sleeper;
    std::vector<Wait> waits;
    int nice = 0;
    // The wakes' span and the periods in it, summed over the stretches: the achieved mean period.
    double span = 0;
    int periods = 0;
};

// One stretch of frames on a fresh thread, so that the thread tuning of one sleeper does not carry
// into the other; the learned margin carries over from stretch to stretch.
void measure(Run& run, WakeTimer& timer, double seconds) {
    std::thread t([&] {
        VblankClock vb;
        RealTimeHost host(vb, run.sleeper, timer);
        host.rate = run.hz;
        host.vsync = false; // the timer grid: no vertical blanks here
        PacingSwitches sw;
        sw.presentHold = false;
        Pacer p(host, sw, vb);
        const int frames = static_cast<int>(seconds * run.hz);
        s64 lastWoke = 0, firstWoke = 0;
        for (int i = 0; i < frames; i++) {
            host.lastCpu = host.lastRunQueue = 0;
            const s64 margin = timer.margin();
            p.beforeFrame();
            const FrameTiming& f = p.current();
            if (i > 0 && f.sched > f.enter)
                run.waits.push_back({lastWoke, f.sched, f.woke, host.lastCpu, host.lastRunQueue, margin});
            lastWoke = f.woke;
            if (i == 1) firstWoke = f.woke; // the first frame starts at once
            busy(0.25 / run.hz); // a quarter of the period of work
            p.afterFrame();
        }
        if (frames > 2) {
            run.span += static_cast<double>(lastWoke - firstWoke);
            run.periods += frames - 2;
        }
        run.nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    });
    t.join();
}

void report(const Run& r, const std::vector<Witness::Gap>& gaps) {
    std::vector<double> late, floor;
    double cpu = 0, margin = 0;
    int byQueue = 0, byMachine = 0, byWake = 0, over1ms = 0;
    for (const Wait& w : r.waits) {
        const s64 l = w.woke - w.sched;
        late.push_back(static_cast<double>(l) / 1000.0);
        floor.push_back(static_cast<double>(Witness::longest(gaps, w.frameFrom, w.woke)) / 1000.0);
        cpu += static_cast<double>(w.cpu);
        margin += static_cast<double>(w.margin);
        if (l > 1'000'000) over1ms++;
        if (l <= 500'000) continue;
        if (w.runQueue > l / 2) byQueue++;
        else if (Witness::longest(gaps, w.sched, w.woke) > l / 2) byMachine++;
        else byWake++;
    }
    const double n = r.waits.empty() ? 1.0 : static_cast<double>(r.waits.size());
    if (r.sleeper == Sleeper::SdlDelay)
        std::printf("wake jitter at %3d Hz, SDL's precise delay (nice %d):\n", r.hz, r.nice);
    else
        std::printf("wake jitter at %3d Hz, a learned margin (nice %d, mean margin %.0f us):\n", r.hz, r.nice,
                    margin / n / 1000.0);
    std::printf("  p50 %.0f us, p99 %.0f us, max %.0f us over %zu waits (%d over 1 ms)\n", percentile(late, 0.5),
                percentile(late, 0.99), percentile(late, 1.0), late.size(), over1ms);
    // Wakes measured against their own schedule cannot show a schedule that slips: the period the
    // wakes achieved can.
    const double target = 1e9 / r.hz, mean = r.periods ? r.span / r.periods : 0;
    std::printf("  mean period of the wakes %.4f ms for a target of %.4f ms (%+.3f %%)\n", mean / 1e6, target / 1e6,
                mean > 0 ? (mean / target - 1) * 100 : 0.0);
    std::printf("  the machine's floor per frame: p50 %.0f us, p99 %.0f us, max %.0f us\n", percentile(floor, 0.5),
                percentile(floor, 0.99), percentile(floor, 1.0));
    std::printf("  wakes later than 0.5 ms: %d waited on the run queue, %d inside a witness gap, %d woke late\n",
                byQueue, byMachine, byWake);
    std::printf("  CPU of the wait: %.0f us per display frame (%.1f %% of a core)\n", cpu / n / 1000.0,
                cpu / n * r.hz / 1e7);
}

// The two sleeps take turns in stretches of 2 s, so that a change of the machine's load between
// them shows in both.
void wakeJitter(double seconds) {
    Witness witness;
    std::vector<Run> runs;
    for (const int hz : {60, 120, 144}) {
        Run sdl{hz, Sleeper::SdlDelay, {}, 0, 0, 0}, timed{hz, Sleeper::LearnedMargin, {}, 0, 0, 0};
        WakeTimer timer(systemWakeClock());
        const int stretches = std::max(1, static_cast<int>(std::lround(seconds / 2)));
        for (int i = 0; i < stretches; i++) {
            measure(sdl, timer, seconds / stretches);
            measure(timed, timer, seconds / stretches);
        }
        runs.push_back(std::move(sdl));
        runs.push_back(std::move(timed));
    }
    const std::vector<Witness::Gap>& gaps = witness.stop();
    for (const Run& r : runs) report(r, gaps);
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
    const double c0 = static_cast<double>(threadCpuNs()) / 1e9;
    for (int i = 0; i < n; i++) present(false);
    const double c1 = static_cast<double>(threadCpuNs()) / 1e9;
    std::printf("presenter: %.2f us of CPU per display frame (pick and bookkeeping; the replay not included)\n",
                (c1 - c0) / n * 1e6);
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--unprivileged") == 0) {
            if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                                   setresuid(65534, 65534, 65534) != 0)) {
                std::perror("pacing_bench: cannot become the nobody user");
                return 1;
            }
        } else {
            std::fprintf(stderr, "usage: pacing_bench [--seconds N] [--unprivileged]\n");
            return 2;
        }
    }
    if (!(seconds > 0)) seconds = 10;
    std::printf("running as uid %d; load average at the start: ", static_cast<int>(geteuid()));
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        char line[128] = "";
        if (std::fgets(line, sizeof line, f)) std::fputs(line, stdout);
        std::fclose(f);
    } else {
        std::printf("unknown\n");
    }
    wakeJitter(seconds);
    limiterConvergence();
    presenterCost();
    return 0;
}
