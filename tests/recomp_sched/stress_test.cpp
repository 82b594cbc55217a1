// Eight guest threads pass tokens round a ring of guest thread queues while a timer interrupt
// keeps firing; a guest counter bumped without atomics proves only one ever ran guest code. The
// second run adds a host wait to every pass: in rounds, a host thread ends the waits at any moment, so
// threads leave host code while others wake them, sleep, drain interrupts or hand the CPU on, and then
// one wait is ended on purpose by each way back (to a free CPU, past a drain, to a held CPU), the state
// held until the scheduler has decided that thread's take-back and the decision checked there.
#include "guest_env.h"

#include "recomp/core/hle.h"
#include "recomp/core/sched.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace schedtest {
namespace {

using namespace recomp;
using namespace schedguest;
using Clock = std::chrono::steady_clock;

std::atomic<bool> gTicking{true};
std::atomic<bool> gTicksHeld{false}; // no tick arms the next: the free-CPU drive wants none pending
std::atomic<u32> gTicksArmed{0}, gTicksRun{0};

void tickDrive();

void armTick() {
    gTicksArmed++;
    sched::armTimer(0.0002, [](Ctx& c) {
        c.call(kTickFn);
        tickDrive();
        if (gTicking.load() && !gTicksHeld.load()) armTick();
        gTicksRun++; // after the guest's writes: the test reads them once all ticks have run
    });
}

// The ways back from a host wait: to a free CPU, to one an interrupt drain holds, to one another guest
// thread holds.
enum WayBack { kToFreeCpu, kPastADrain, kToAHeldCpu, kWaysBack };
constexpr const char* kWayNames[kWaysBack] = {"to a free CPU", "past a drain", "to a held CPU"};
// Rounds of the host-wait run, each with this many returns at random before one on purpose by each way.
constexpr u32 kRounds = 20;
constexpr u32 kReturnsAtRandom = 100;
// What one step of the driver may take: past it the ring has stopped, whatever the load.
constexpr auto kStepTime = std::chrono::seconds(30);

// Host waits of the workers: each ends when its gate is opened after it began, by the driver at random
// or by a drive, which opens one gate and says for which way.
struct HostGates {
    std::mutex mu;
    std::condition_variable cv;
    bool open[kStressWorkers] = {};
    bool waiting[kStressWorkers] = {};
    int drivenFor[kStressWorkers] = {-1, -1, -1, -1, -1, -1, -1, -1}; // the way its opener set up, or -1
    std::atomic<bool> stop{false};
    std::atomic<u32> returnsWithoutCpu{0};
    std::atomic<u32> returns[kWaysBack] = {};
    std::atomic<u32> back[kStressWorkers] = {}; // each worker's returns, counted as soon as it has the CPU
    // The way the driver wants a drive for (-1: none); the drive that takes it on sets it back to -1.
    std::atomic<int> request{-1};
    std::atomic<u32> drives[kWaysBack] = {};       // drives made, whatever came of them
    std::atomic<u32> drivenReturns[kWaysBack] = {}; // driven returns that came back the way set up
    std::atomic<u32> drivenAstray{0};               // driven returns that came back another way
    std::atomic<bool> finished{false};              // the next return sets the stop word
    std::mutex faultMu;
    std::string fault; // the first fault a drive or the driver saw
    Clock::time_point faultAt;
};

HostGates& gates() {
    static HostGates* g = new HostGates; // guest threads may still be here while the process exits
    return *g;
}

void sayFault(const std::string& what) {
    HostGates& g = gates();
    {
        std::lock_guard<std::mutex> lock(g.faultMu);
        if (g.fault.empty()) {
            g.fault = what;
            g.faultAt = Clock::now();
        }
    }
    g.finished = true;
}

bool faulted() {
    HostGates& g = gates();
    std::lock_guard<std::mutex> lock(g.faultMu);
    return !g.fault.empty();
}

u32 allReturns() {
    u32 n = 0;
    for (const auto& r : gates().returns) n += r.load();
    return n;
}

// A worker waiting at its gate that no one has opened, other than `self`; -1 for none. g.mu held.
int waitingWorker(int self) {
    HostGates& g = gates();
    for (u32 i = 0; i < kStressWorkers; i++)
        if (g.waiting[i] && !g.open[i] && int(i) != self) return int(i);
    return -1;
}

// Ends the host wait of a worker at its gate (not `self`) for `way`, and holds what makes it that way
// (the caller's CPU, the drain it is part of, the free CPU) until the worker's take-back is decided:
// reacquireCpu has marked it ready, under the scheduler mutex, and given it the CPU or not. The
// decision must fit the way: to a free CPU the thread takes it at once; past a drain and to a held
// CPU the drain or the holder keeps it. False when no worker waits at a gate.
bool driveOne(WayBack way, int self) {
    HostGates& g = gates();
    int i;
    u32 backBefore;
    {
        std::lock_guard<std::mutex> lock(g.mu);
        i = waitingWorker(self);
        if (i < 0) return false;
        g.open[i] = true;
        g.drivenFor[i] = way;
        backBefore = g.back[i].load();
    }
    g.cv.notify_all();
    const GuestThread* holder = way == kToFreeCpu ? nullptr : way == kPastADrain ? sched::irqRunner() : sched::current();
    const auto deadline = Clock::now() + kStepTime;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(sched::schedMutex());
            const GuestThread* t = sched::find(osThreadAddr(i));
            const bool came = g.back[i].load() != backBefore;
            if (came || t->state != 1 || t->waitQueue != sched::kHostWaitQueue) {
                const GuestThread* r = sched::running();
                if (way == kToFreeCpu ? !(came || r == t) : came || r != holder)
                    sayFault(std::string("a host wait ended ") + kWayNames[way] + ": worker " + std::to_string(i) +
                             (came ? " came back" : r == t ? " took the CPU" : " was left without the CPU") +
                             (way == kPastADrain ? " while the drain ran" : way == kToAHeldCpu ? " while its holder ran" : ""));
                break;
            }
        }
        if (Clock::now() > deadline) {
            sayFault(std::string("a host wait ended ") + kWayNames[way] + ": worker " + std::to_string(i) +
                     " was not taken back within 30 s");
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    g.drives[way]++;
    return true;
}

// Takes on the driver's request for `way`, if that is the request, with a drive; a worker must be at
// its gate for it, else the request stays.
void driveIfAsked(WayBack way, int self) {
    HostGates& g = gates();
    int asked = way;
    if (!g.request.compare_exchange_strong(asked, -1)) return;
    if (!driveOne(way, self)) g.request = way;
}

// A tick that runs in an idle drain (no guest thread holds the CPU) drives a return past a drain.
void tickDrive() {
    if (sched::running() == sched::irqRunner()) driveIfAsked(kPastADrain, -1);
}

// Switches in all (sleeps of the ring): 100,000 by default; fewer where a sanitizer slows things.
u32 stressSwitches(u32 normal) {
    const char* env = std::getenv("TK_SCHED_STRESS_SWITCHES");
    return env ? static_cast<u32>(std::strtoul(env, nullptr, 10)) * normal / 100000u : normal;
}

bool ringOver() {
    for (u32 i = 0; i < kStressWorkers; i++)
        if (!sched::isTerminated(osThreadAddr(i))) return false;
    return true;
}

// A worker ready for the CPU while nobody holds it would wait for good: said as a fault. The
// scheduler never leaves that state behind its mutex (the thread that frees the CPU or readies a
// thread hands it on), so one look under it is enough.
bool readyWithTheCpuFree() {
    std::lock_guard<std::mutex> lock(sched::schedMutex());
    if (sched::running() != nullptr) return false;
    for (u32 i = 0; i < kStressWorkers; i++) {
        const GuestThread* t = sched::find(osThreadAddr(i));
        if (t->state == 0 && t->suspendCount <= 0) {
            sayFault("worker " + std::to_string(i) + " is ready while nobody holds the CPU");
            return true;
        }
    }
    return false;
}

// Waits until `done`, doing `meanwhile` between looks; false (the fault said) once the ring has ended,
// stopped with a worker ready and the CPU free, a drive has failed or a step's time has passed.
template <class Done, class Meanwhile>
bool driverWait(const char* what, Done done, Meanwhile meanwhile) {
    const auto deadline = Clock::now() + kStepTime;
    auto nextLook = Clock::now();
    while (!done()) {
        if (faulted()) return false;
        if (Clock::now() >= nextLook) {
            if (readyWithTheCpuFree()) return false;
            nextLook = Clock::now() + std::chrono::milliseconds(1);
        }
        if (ringOver()) {
            sayFault(std::string("the ring ended while the driver waited for ") + what);
            return false;
        }
        if (Clock::now() > deadline) {
            sayFault(std::string("no ") + what + " within 30 s");
            return false;
        }
        meanwhile();
    }
    return true;
}

void openEveryGate() {
    HostGates& g = gates();
    for (u32 i = 0; i < kStressWorkers; i++) {
        std::lock_guard<std::mutex> lock(g.mu);
        g.open[i] = true;
    }
    g.cv.notify_all();
    std::this_thread::yield();
}

void pause() { std::this_thread::sleep_for(std::chrono::microseconds(100)); }

// No guest thread holds the CPU (so none is ready for it), no interrupt is queued, and a worker waits
// at its gate.
bool quiet() {
    HostGates& g = gates();
    {
        std::lock_guard<std::mutex> lock(sched::schedMutex());
        if (sched::running() != nullptr || sched::queuedInterrupts() != 0) return false;
    }
    if (readyWithTheCpuFree()) return false;
    std::lock_guard<std::mutex> lock(g.mu);
    return waitingWorker(-1) >= 0;
}

// The host wait driver: rounds of returns at random and one on purpose by each way, then the stop.
void drive() {
    HostGates& g = gates();
    for (u32 round = 0; round < kRounds && !faulted(); round++) {
        const u32 target = allReturns() + kReturnsAtRandom;
        if (!driverWait("returns at random", [&] { return allReturns() >= target; }, openEveryGate)) break;

        // To a held CPU: the next worker that enters its host wait with another at its gate opens that
        // gate first. Where every worker has come to its gate or sleeps, one gate is opened to go on.
        g.request = kToAHeldCpu;
        int kicked = -1;
        u32 kickedBack = 0;
        const u32 held = g.drives[kToAHeldCpu].load();
        const bool heldDone = driverWait("drive to a held CPU", [&] { return g.drives[kToAHeldCpu].load() != held; }, [&] {
            if ((kicked < 0 || g.back[kicked].load() != kickedBack) && quiet()) {
                std::lock_guard<std::mutex> lock(g.mu);
                kicked = waitingWorker(-1);
                if (kicked >= 0) {
                    kickedBack = g.back[kicked].load();
                    g.open[kicked] = true;
                    g.cv.notify_all();
                }
            }
            pause();
        });
        if (!heldDone) break;

        // Past a drain: with no gate opened the workers come to their gates, and a tick drains with
        // nobody holding the CPU.
        g.request = kPastADrain;
        const u32 drained = g.drives[kPastADrain].load();
        if (!driverWait("drive past a drain", [&] { return g.drives[kPastADrain].load() != drained; }, pause)) break;

        // To a free CPU: no tick pending and everybody at a gate or asleep.
        gTicksHeld = true;
        const bool ticksOver = driverWait("end of the ticks", [] { return gTicksRun.load() == gTicksArmed.load(); }, pause);
        const bool calm = ticksOver && driverWait("moment with nobody holding the CPU", quiet, pause);
        if (calm) driveOne(kToFreeCpu, -1);
        gTicksHeld = false;
        armTick();
        if (!calm) break;
    }
    g.request = -1;
    g.finished = true;
    while (!g.stop.load()) openEveryGate();
}

// Runs the ring to its end; hostWaits makes every worker wait in host code after each pass.
void runRing(u32 iterations, bool hostWaits) {
    wr32(kStressStop, 0);
    for (u32 i = 0; i < kStressWorkers; i++) {
        u32 w = kStressWorkerBlocks + i * kWorkerSize;
        u32 next = (i + 1) % kStressWorkers;
        wr32(w + kWorkerIterations, iterations);
        wr32(w + kWorkerMyTokens, kStressTokens + i * 4);
        wr32(w + kWorkerMyQueue, kStressQueues + i * 8);
        wr32(w + kWorkerNextTokens, kStressTokens + next * 4);
        wr32(w + kWorkerNextQueue, kStressQueues + next * 8);
        wr32(w + kWorkerStamp, 0);
        wr32(w + kWorkerHostWait, hostWaits ? i + 1 : 0);
        wr32(w + kWorkerPasses, 0);
        wr32(kStressTokens + i * 4, i % 3 == 0 ? 1 : 0); // three tokens circulate
        // Two priorities, so wake-ups and returns from host code also preempt.
        ASSERT_TRUE(sched::create(osThreadAddr(i), kWorkerFn, w, stackTop(i), 0x1000, i % 2 ? 12 : 14, 0));
    }
    for (u32 i = 0; i < kStressWorkers; i++) sched::resume(osThreadAddr(i));
    armTick();
    sched::postInterrupt([](Ctx&) {}); // nobody holds the CPU yet: start the first thread
    std::thread driver;
    if (hostWaits) driver = std::thread(drive);

    // The ring ends on its own; after a fault it is given 5 s, the scheduler may be past ending it.
    HostGates& g = gates();
    const auto start = Clock::now();
    bool done = false;
    while (!(done = sched::waitAllExited(0.25))) {
        if (Clock::now() - start > std::chrono::seconds(90)) break;
        std::lock_guard<std::mutex> lock(g.faultMu);
        if (!g.fault.empty() && Clock::now() - g.faultAt > std::chrono::seconds(5)) break;
    }
    gTicking = false;
    g.stop = true;
    {
        std::lock_guard<std::mutex> lock(g.mu);
        g.cv.notify_all();
    }
    if (driver.joinable()) driver.join();
    {
        std::lock_guard<std::mutex> lock(g.faultMu);
        EXPECT_EQ(g.fault, "");
    }
    if (!done) sched::dump();
    ASSERT_TRUE(done);
    // The last armed tick may still be pending: let it fire (nobody holds the CPU any more, so it
    // runs on the timer thread) before reading the counts.
    ASSERT_TRUE(waitUntil([] { return gTicksRun.load() == gTicksArmed.load(); }));

    u32 ticks = rd32(kStressTicks);
    u32 passes = 0;
    for (u32 i = 0; i < kStressWorkers; i++) {
        const u32 made = rd32(kStressWorkerBlocks + i * kWorkerSize + kWorkerPasses);
        EXPECT_LE(made, iterations) << i;
        // Without the stop every worker makes all its passes.
        if (rd32(kStressStop) == 0) EXPECT_EQ(made, iterations) << i;
        passes += made;
    }
    if (hostWaits) {
        std::printf("[stress] %u passes in %.1f s; host waits ended %s %u, %s %u, %s %u times, of them on purpose %u, %u, %u\n",
                    passes, std::chrono::duration<double>(Clock::now() - start).count(), kWayNames[0],
                    g.returns[0].load(), kWayNames[1], g.returns[1].load(), kWayNames[2], g.returns[2].load(),
                    g.drivenReturns[0].load(), g.drivenReturns[1].load(), g.drivenReturns[2].load());
        // Every round ended one host wait by each way, which came back that way, and then the ring stopped
        // (after a fault the driver stops at once: the fault says what went wrong).
        for (int w = 0; w < kWaysBack && !faulted(); w++) {
            EXPECT_EQ(g.drives[w].load(), kRounds) << kWayNames[w];
            EXPECT_EQ(g.drivenReturns[w].load(), kRounds) << kWayNames[w];
        }
        EXPECT_EQ(g.drivenAstray.load(), 0u);
        EXPECT_EQ(rd32(kStressStop), 1u);
    }
    EXPECT_EQ(rd32(kStressViolations), 0u);
    EXPECT_EQ(g.returnsWithoutCpu.load(), 0u);
    EXPECT_EQ(rd32(kStressCounter), passes + ticks);
    EXPECT_GT(ticks, 0u);
    for (u32 i = 0; i < kStressWorkers; i++)
        EXPECT_EQ(rd16(osThreadAddr(i) + sched::kOsState), sched::kOsMoribund) << i;
}

} // namespace

// A worker's host wait: the CPU is given away for it and taken back after. Asked for, it first ends
// another worker's host wait to the CPU it holds.
HLE(TestHostWait) {
    u32 i = c.r[3];
    HostGates& g = gates();
    driveIfAsked(kToAHeldCpu, int(i));
    sched::releaseCpu();
    int drivenFor;
    {
        std::unique_lock<std::mutex> lock(g.mu);
        g.open[i] = false;
        g.waiting[i] = true;
        g.cv.wait(lock, [&] { return g.open[i] || g.stop.load(); });
        g.waiting[i] = false;
        drivenFor = g.drivenFor[i];
        g.drivenFor[i] = -1;
    }
    WayBack way;
    {
        std::lock_guard<std::mutex> lock(sched::schedMutex());
        const GuestThread* holder = sched::running();
        way = !holder ? kToFreeCpu : holder == sched::irqRunner() ? kPastADrain : kToAHeldCpu;
    }
    sched::reacquireCpu();
    g.back[i]++;
    // Back in guest code only as the CPU's holder.
    if (sched::running() != sched::current()) g.returnsWithoutCpu++;
    g.returns[way]++;
    if (drivenFor >= 0) {
        if (drivenFor == way) {
            g.drivenReturns[way]++;
        } else {
            g.drivenAstray++;
            sayFault(std::string("a host wait ended ") + kWayNames[drivenFor] + " came back " + kWayNames[way]);
        }
    }
    // As the CPU's holder: no guest code reads the stop word meanwhile.
    if (g.finished.load()) wr32(kStressStop, 1);
}

namespace {

TEST(SchedStress, RingOfEightThreadsWithTimerInterrupts) {
    setUpGuest();
    runRing(stressSwitches(100000) / kStressWorkers, false);
}

TEST(SchedStress, RingWithHostWaitsEndedWhileOthersRun) {
    setUpGuest();
    runRing(stressSwitches(40000) / kStressWorkers, true);
}

} // namespace
} // namespace schedtest
