// Prints the cost of the frame capture: the end of a captured frame (building, analysing and
// publishing its tape) against the frame's value count and stream size, with the planner thread's
// cost per tape beside it; the vertex scan's throughput, the live vertex snapshots' bytes and time
// per frame, and the resident memory of a full tape queue.
#include "easel/gx/api/gx_api.h"
#include "easel/gx/fifo.h"
#include "recomp/core/guest_memory.h"
#include "recomp/core/hle.h"
#include "recomp/core/mmio.h"
#include "recomp/ctx.h"
#include "recomp/gx/gx_capture.h"
#include "recomp/gx/gx_hle.h"
#include "recomp/interp/analysis.h"
#include "recomp/interp/capture.h"
#include "recomp/interp/identity.h"
#include "recomp/interp/live_snapshots.h"
#include "recomp/interp/pair_planner.h"
#include "recomp/interp/snapshot_heap.h"
#include "recomp/interp/values.h"
#include "recomp/interp/vertex_scan.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using namespace recomp;
using namespace recomp::interp;

namespace {

// The calling thread's CPU time: the machine may be shared, and a thread that waits for a core
// does not spend it.
struct Clock {
    static double now() {
        timespec t;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
    }
};

double micros(double d) { return d; }

// The least of the runs: on a shared machine the others carry other work's time.
double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void call(const char* name, std::initializer_list<u32> args) {
    Ctx c;
    c.r[1] = 0x80300000;
    int r = 3;
    for (u32 a : args) c.r[r++] = a;
    hleLookup(name)(c);
}

u32 gFrames = 0;

// One captured frame of `values` position matrices (one object scope each, three per draw) in a
// stream padded with no-op commands to `streamBytes`; the microseconds its end took. Moving values
// turn and step a little each frame; the others stay where they were.
double frame(u32 values, u32 streamBytes, bool moving = false) {
    startFrameCapture();
    const float f = static_cast<float>(gFrames++);
    float m[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, -300}};
    for (u32 i = 0; i < values; i++) {
        if (i % 3 == 0) {
            if (i) popScope();
            pushScope(kScopeObject, 0x80500000 + 16 * (i / 3), 1, 0);
        }
        m[0][3] = static_cast<float>(i % 400) + (moving ? 2.0f * f : 0.0f);
        if (moving) {
            const float c = std::cos(0.01f * (f + static_cast<float>(i))), s = std::sin(0.01f * (f + static_cast<float>(i)));
            m[0][0] = c, m[0][1] = -s, m[1][0] = s, m[1][1] = c;
        }
        const u32 at = tapeOffset();
        GXLoadPosMtxImm(m, 3 * (i % 10));
        recordMatrixLoad(at, kPos, 0x80600000 + 48 * i, 3 * (i % 10), 12, 0);
    }
    if (values) popScope();
    while (tapeOffset() + 4 <= streamBytes) easel_gx_write_u32(0);
    const auto t0 = Clock::now();
    finishFrameCapture(0);
    const double us = micros(Clock::now() - t0);
    // The planner finishes the tape before the next frame ends, as it does at a game's pace.
    TapeRef newest;
    {
        std::lock_guard<std::mutex> lock(publishMutex());
        newest = publishedTapes().newestTape;
    }
    if (newest) awaitPairWork(*newest);
    return us;
}

long residentKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
    return 0;
}

} // namespace

int main() {
    setenv("EASEL_FIFO_INLINE", "1", 1);
    g_mem = allocGuestMemory();
    easel::gx::fifo::init();
    GXInit(nullptr, 0);
    // The camera the values are viewed through.
    const float camera[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    for (u32 i = 0; i < 12; i++) wr32(0x803A39AC + 4 * i, bits32(camera[i]));

    // [SECTION] Memory of a full queue: the presenter takes no tape, so 8 stay queued and 7 retired
    const long before = residentKiB("VmRSS:");
    for (int i = 0; i < 24; i++) frame(20000, 4u << 20);
    const SnapshotHeapStats heap = snapshotHeapStats();
    std::printf("full queue of 4 MiB, 20k-value tapes: resident %ld KiB more than before the first capture (peak %ld KiB "
                "in all), tape and snapshot bytes in use %llu KiB\n",
                residentKiB("VmRSS:") - before, residentKiB("VmHWM:"), static_cast<unsigned long long>(heap.inUse / 1024));

    // [SECTION] The end of a captured frame
    std::printf("end of a captured frame, game thread CPU time (best of 15, after 17 frames like them; stages of\n"
                "that frame in wall-clock us), and the planner thread's CPU time per tape (its forms and the plan\n"
                "of the pair it ends; mean of the 15):\n");
    const u32 kValues[] = {1000, 5000, 10000, 20000, 50000};
    const u32 kStreams[] = {1u << 20, 4u << 20, 16u << 20};
    double goal[2] = {0, 0}, goalPlanner[2] = {0, 0};
    for (const bool moving : {false, true}) {
        std::printf(moving ? " values that move:\n" : " values that stand still:\n");
        for (u32 bytes : kStreams) {
            for (u32 values : kValues) {
                std::vector<double> t;
                // As long as a running game has been at it: the tapes that the queue, the retired
                // list and the capture keep alive (16) are made first, so the measured frames
                // reuse the memory of freed tapes of their size.
                for (int i = 0; i < 17; i++) frame(values, bytes, moving);
                TapeRef tape;
                const PairWorkStats before = pairWorkStats();
                for (int i = 0; i < 15; i++) {
                    t.push_back(frame(values, bytes, moving));
                    if (t.back() == best(t)) {
                        std::lock_guard<std::mutex> lock(publishMutex());
                        tape = publishedTapes().newestTape;
                    }
                }
                const PairWorkStats after = pairWorkStats();
                const double planner =
                    after.tapes > before.tapes
                        ? static_cast<double>(after.cpuNs - before.cpuNs) / 1000.0 / static_cast<double>(after.tapes - before.tapes)
                        : 0.0;
                const double us = best(t);
                std::printf("  %5u values, %2u MiB stream: %8.1f us (scan %u, build %u, pairing %u, cut %u); planner "
                            "%8.1f us\n",
                            values, bytes >> 20, us, tape->scanMicros, tape->buildMicros, tape->pairMicros,
                            tape->cutMicros, planner);
                if (values == 20000 && bytes == (4u << 20)) {
                    goal[moving] = us;
                    goalPlanner[moving] = planner;
                }
            }
        }
    }
    for (const bool moving : {false, true})
        std::printf("goal: 20k values %s, 4 MiB: %.1f us of game thread (%s 1 ms); the planner thread %.1f us\n",
                    moving ? "that move" : "that stand still", goal[moving], goal[moving] < 1000 ? "under" : "over",
                    goalPlanner[moving]);

    // [SECTION] The analysis alone, on two tapes held in the caches
    for (u32 n : {1000u, 10000u, 20000u, 50000u}) {
        Tape a, b;
        for (Tape* t : {&a, &b}) {
            t->bytes.resize(48 * size_t{n});
            TapeView v{};
            v.m[0] = v.m[5] = v.m[10] = 1;
            t->views.push_back(v);
            t->viewKeys.push_back(0x51);
            for (u32 i = 0; i < n; i++) {
                TapeValue x;
                x.offset = 48 * i;
                x.words = 12;
                x.key = mix(i + 1);
                x.view = 0;
                t->values.push_back(x);
            }
        }
        std::vector<double> t;
        for (int r = 0; r < 30; r++) {
            const double t0 = Clock::now();
            analyzeTape(a, b);
            t.push_back(Clock::now() - t0);
        }
        std::printf("  analysis of %5u values: %.1f us\n", n, best(t));
    }

    // [SECTION] Vertex scan
    for (u32 i = 0; i < 0x10000; i++) wr32(0x80700000 + 4 * i, bits32(static_cast<float>(i & 255)));
    call("GXClearVtxDesc", {});
    call("GXSetVtxDesc", {9, 3});
    call("GXSetVtxAttrFmt", {0, 9, 1, 4, 0});
    // A display list of 16-bit indexed triangles, 4 MiB.
    constexpr u32 kList = 4u << 20;
    std::vector<u8> list(kList);
    u32 at = 0;
    while (at + 3 + 2 * 3000 <= kList) {
        list[at] = 0x90;
        list[at + 1] = 3000 >> 8;
        list[at + 2] = 3000 & 0xFF;
        for (u32 v = 0; v < 3000; v++) {
            const u32 index = (v * 7) % 20000;
            list[at + 3 + 2 * v] = static_cast<u8>(index >> 8);
            list[at + 4 + 2 * v] = static_cast<u8>(index);
        }
        at += 3 + 2 * 3000;
    }
    std::vector<double> listTimes, pipeTimes;
    for (int round = 0; round < 5; round++) {
        startFrameCapture();
        noteArray(tapeOffset(), 9, 0x80700000, 12);
        const auto t0 = Clock::now();
        parseStream(list.data(), at, false);
        listTimes.push_back(micros(Clock::now() - t0));
        // Direct batches of f32 positions through the gather-pipe scan, 4 MiB in all.
        call("GXSetVtxDesc", {9, 1});
        const auto t1 = Clock::now();
        for (u32 batch = 0; batch < (4u << 20) / (1024 * 12); batch++) {
            scanBegin(0x90, 0, 1024, true);
            for (u32 i = 0; i < 1024 * 3; i++) scanFifoWrite(i, 4);
        }
        pipeTimes.push_back(micros(Clock::now() - t1));
        call("GXSetVtxDesc", {9, 3});
        finishFrameCapture(0);
    }
    const double pipeBytes = static_cast<double>((4u << 20) / (1024 * 12) * (1024 * 12));
    std::printf("vertex scan: indexed display list %.0f MB/s, gather-pipe writes %.0f MB/s\n", at / best(listTimes),
                pipeBytes / best(pipeTimes));

    // [SECTION] Live snapshots
    interp::testing::setLiveSnapshotSwitches(1, -1, -1);
    easel::gx::fifo::set_consumer([](const uint8_t*, uint32_t size, uint64_t) -> uint64_t { return size; });
    easel::gx::fifo::begin_frame();
    call("GXSetVtxDesc", {9, 3});
    std::vector<double> liveTimes, liveKiB;
    for (int f = 0; f < 20; f++) {
        const auto t0 = Clock::now();
        // 200 draws of 300 indexed vertices, each from an array of its own.
        for (u32 d = 0; d < 200; d++) {
            call("GXSetArray", {9, 0x80700000 + 0x800 * (d % 64), 12});
            call("GXBegin", {0x90, 0, 300});
            for (u32 v = 0; v < 300; v++) mmio_wr(kGatherPipeBase, (v * 5) % 150, 2);
        }
        closeOpenDraw();
        liveKiB.push_back(static_cast<double>(liveSnapshotStats().bytesCopied) / 1024.0);
        vtxSnapFrameEnd();
        easel::gx::fifo::drain();
        liveTimes.push_back(micros(Clock::now() - t0) / 1000.0);
    }
    std::printf("live snapshots: %.1f KiB copied and %.2f ms of CPU per frame of 200 indexed draws (all its GX calls)\n",
                best(liveKiB), best(liveTimes));
    easel::gx::fifo::end_frame();

    return 0;
}
