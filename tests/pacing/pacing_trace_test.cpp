// The pacing trace file (its header, F and S lines) and the "[perf]" line, from hand-made records.
#include "fake_host.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

using namespace recomp::frame;
using tktest::FakeHost;
using tktest::s64;

// Compared in full with what the pacer writes, so a changed column name or space in the trace must
// be made here too.
constexpr char kHeader[] =
    "# F frame mode target_ms need_ms period_ms | enter sched woke started opened ended submit present done (ms since "
    "start) | cost_ms cpu_ms gpu_ms | tape newest_tape newest_age_ms alpha stalled warm_units replay_ms menu_ms hold_ms "
    "endframe_ms\n"
    "# mode: G grid, V vblank, F fifo (swap chain paces), U unlimited, L lockstep (not interpolating)\n"
    "# enter=beforeFrame entered, sched=scheduled start, woke=after the schedule wait, started=after the GPU wait, "
    "opened=after easel_begin_frame, ended=after easel_end_frame\n"
    "# S second presents fps_present fps_done max_iv_ms(present/done) over1.5x(present/done) cost_avg/max need_avg "
    "period_avg wait_sched_avg wait_gpu_avg begin_avg cpu_avg stalls modes\n";

// Members are destroyed in reverse order: the pacer goes first, while the host and clock it was
// built with, and the folder its last lines go to, still exist. Keep it declared last.
struct Rig {
    tktest::TempDir dir{"tk-pacing"};
    VblankClock vb;
    FakeHost host{vb};
    PacingSwitches sw;
    std::unique_ptr<Pacer> pacer;
    Rig() { sw.traceFile = (dir / "pacing.txt").string(); }
    void start() { pacer = std::make_unique<Pacer>(host, sw, vb); }
    std::string trace() { return tktest::readFile(dir / "pacing.txt"); }
};

constexpr s64 kMs = 1'000'000;

// A grid frame whose marks lie `at` ms after the pacing clock's zero.
FrameTiming record(s64 zero, s64 at, char mode) {
    FrameTiming r;
    r.frame = 5;
    r.mode = mode;
    r.target = r.period = 1.0 / 60;
    r.enter = zero + (at + 10) * kMs;
    r.sched = r.woke = zero + (at + 11) * kMs;
    r.started = zero + (at + 12) * kMs;
    r.opened = zero + (at + 13) * kMs;
    // The marks give the durations at the end of an F line: replay 15 - 13 = 2 ms, menu 18 - 15 =
    // 3 ms, and endframe 20 - 18 less the 1 ms hold = 1 ms.
    r.replayDone = zero + (at + 15) * kMs;
    r.holdMark = zero + (at + 18) * kMs;
    r.ended = zero + (at + 20) * kMs;
    r.hold = 0.001;
    r.tape = 7;
    r.newestTape = 9;
    r.alpha = 0.25f;
    // The opened mark turned from nanoseconds to seconds, less 4 ms, which the trace prints as an
    // age of 4.00.
    r.newestTapeTime = static_cast<double>(r.opened) / 1e9 - 0.004;
    r.stalled = 1;
    return r;
}

PresentTiming timing(s64 zero, s64 submitMs, s64 presentMs, s64 doneMs) {
    return {5, static_cast<uint64_t>(zero + submitMs * kMs), static_cast<uint64_t>(zero + presentMs * kMs),
            static_cast<uint64_t>(zero + doneMs * kMs)};
}

TEST(PacingTrace, BeginsWithItsHeaderEvenWithoutFrames) {
    Rig r;
    r.start();
    EXPECT_EQ(r.trace(), kHeader);
}

TEST(PacingTrace, WritesFLinesAndAnSLinePerSecond) {
    Rig r;
    r.start();
    // Trace times are relative to the pacer's own zero, so the records are built on it and the
    // expected text can hold fixed numbers.
    const s64 z = r.pacer->zero();
    r.pacer->writeTrace(record(z, 0, 'G'), timing(z, 21, 30, 35), 0.015, 0.010, 0.005);
    // The second record of the second switches to vblank mode; its GPU done time repeats the first.
    FrameTiming late = record(z, 1010, 'V');
    r.pacer->writeTrace(late, timing(z, 1031, 1030, 35), 0.025, 0.020, 0.0);
    // The S line sums up both records: presents at 30 and 1030 ms make one interval of 1000 ms,
    // hence 1.00 fps and one interval over 1.5 periods, while equal done times give 0.00. Cost
    // averages (15 + 25) / 2 = 20, cpu (10 + 20) / 2 = 15, and the stalls add up to 2.
    EXPECT_EQ(r.trace(), std::string(kHeader) +
                             "F 5 G 16.667 0.000 16.667 | 10.000 11.000 11.000 12.000 13.000 20.000 21.000 30.000 35.000 | "
                             "15.000 10.000 5.000 | 7 9 4.00 0.250 1 0 2.000 3.000 1.000 1.000\n"
                             "F 5 V 16.667 0.000 16.667 | 1020.000 1021.000 1021.000 1022.000 1023.000 1030.000 1031.000 "
                             "1030.000 35.000 | 25.000 20.000 0.000 | 7 9 4.00 0.250 1 0 2.000 3.000 1.000 1.000\n"
                             "S 1.0 2 1.00 0.00 1000.00/0.00 1/0 20.00/25.00 0.00 16.67 1.00 1.00 1.00 15.00 2 GV target "
                             "16.67\n");
}

TEST(PacingTrace, AFrameThatEndedBeforeItsHoldPrintsNoMenuOrEndTimes) {
    Rig r;
    r.start();
    const s64 z = r.pacer->zero();
    FrameTiming f = record(z, 0, 'G');
    // A zero mark means the step was not reached; the durations that need it print 0.000 rather
    // than a huge difference from zero.
    f.holdMark = 0;
    f.replayDone = 0;
    r.pacer->writeTrace(f, timing(z, 0, 0, 0), 0, 0, 0);
    r.pacer.reset(); // F lines reach the file with the next S line or at the end
    const std::string t = r.trace();
    EXPECT_NE(t.find("| 7 9 4.00 0.250 1 0 0.000 0.000 1.000 0.000\n"), std::string::npos) << t;
    EXPECT_NE(t.find("20.000 0.000 0.000 0.000 |"), std::string::npos) << t;
}

TEST(PerfLog, OneLinePerIntervalWithDistributions) {
    // An interval of 0 turns the line off; with 5 it is logged once the clock has moved five
    // seconds past the first perfLog() call.
    for (const double interval : {0.0, 5.0}) {
        SCOPED_TRACE(interval);
        VblankClock vb;
        FakeHost h{vb};
        PacingSwitches sw;
        sw.perfInterval = interval;
        Pacer p(h, sw, vb);
        p.perfLog();
        const s64 z = p.zero();
        FrameTiming f = record(z, 0, 'G');
        f.hold = 0;
        // Presents 100 ms apart give 10.0 fps from 39 intervals over 3.9 s; 40 frames over the 5 s
        // of the log would be 8.0. Each interval exceeds 1.5 x 16.67 = 25 ms, so all 39 count as
        // long.
        for (int i = 0; i < 40; i++) p.collectPerfSample(f, timing(z, 0, 100 * i, 0), i * 1e-3, 0.002, 0.003);
        h.work(5.0);
        p.perfLog();
        if (interval == 0) {
            EXPECT_TRUE(h.logs.empty());
            continue;
        }
        ASSERT_EQ(h.logs.size(), 1u);
        // Host: median element 20, p95 element 38, maximum 39.
        EXPECT_EQ(h.logs[0], "[perf] last 5 s: 10.0 fps presented (target 60), game 0.0 fps, 39 intervals over 1.5x; ms "
                             "per frame median/p95/max: host 20.0/38.0/39.0, render worker 2.0/2.0/2.0, GPU 3.0/3.0/3.0; "
                             "slowdowns 0, hitches 0");
    }
}

} // namespace
