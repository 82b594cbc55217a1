// The pair planner thread: takes published tapes in order, makes their forms and their pair's plan.
#include "recomp/interp/pair_planner.h"

#include "recomp/interp/capture_switches.h"
#include "recomp/interp/replay_state.h"
#include "recomp/interp/tape_forms.h"
#include "recomp/log.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace recomp::interp {

namespace {

// Tapes queued beyond this are older than any the presenter still shows: left unplanned.
constexpr size_t kMaxQueued = 8;

// The references keep both tapes alive while they wait in the queue; queued is the start time for
// the latency count.
struct Job {
    TapeRef older, tape;
    s64 queued = 0;
};

// Shared by the threads that queue tapes, the planner thread and those that wait. mu guards the
// queue and the flags; work wakes the planner and done wakes the waiters.
struct Planner {
    std::mutex mu;
    std::condition_variable work, done;
    std::deque<Job> queue;
    bool started = false;
    bool dropLogged = false;
    bool held = false; // tests: take no further tape
    PairWorkStats stats; // under mu, but for the waits' counts below
    std::atomic<u64> waits{0}, waitNs{0}, longestWaitNs{0}, passedOver{0};
};

std::atomic<s64> gMinimumPlanNs{0};

Planner& planner() {
    // Never destroyed: the detached planner thread waits on it until the process ends.
    static Planner* p = new Planner;
    return *p;
}

// CPU time of the calling thread, so time spent blocked or preempted is not counted as planning.
s64 threadCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<s64>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Forms are made for every job that gets here, but the pair is planned only while the tape still
// names older as its predecessor.
void plan(const Job& j) {
    Tape& t = *j.tape;
    prepareTapeForms(t);
    if (j.older && t.previous == j.older.get()) planPair(*j.older, t);
}

// One thread takes jobs from the front, so tapes are handled in queue order. The planning runs
// outside the lock, so queuing a tape never waits for it.
[[noreturn]] void run(Planner& p) {
    pthread_setname_np(pthread_self(), "Interp planner");
    for (;;) {
        Job j;
        {
            std::unique_lock<std::mutex> lock(p.mu);
            p.work.wait(lock, [&] { return !p.queue.empty() && !p.held; });
            j = std::move(p.queue.front());
            p.queue.pop_front();
        }
        const s64 c0 = threadCpuNs();
        plan(j);
        // A slowed planner (benchmarks) works on, as a heavier scene would.
        for (const s64 least = gMinimumPlanNs.load(std::memory_order_relaxed); threadCpuNs() - c0 < least;) {
        }
        const s64 cpu = threadCpuNs() - c0;
        {
            std::lock_guard<std::mutex> lock(p.mu);
            // Stored under mu so that a waiter cannot test the flag, miss the notification and
            // then sleep. The release pairs with the acquire in awaitPairWork, which makes the
            // finished forms and plan visible there.
            j.tape->planned.store(true, std::memory_order_release);
            p.stats.tapes++;
            p.stats.cpuNs += static_cast<u64>(cpu);
            p.stats.latencyNs += static_cast<u64>(steadyNanos() - j.queued);
        }
        p.done.notify_all();
        // The references go outside the lock: the last one frees the tape.
        j = Job{};
    }
}

void noteWait(Planner& p, s64 t0) {
    const u64 waited = static_cast<u64>(steadyNanos() - t0);
    p.waits.fetch_add(1, std::memory_order_relaxed);
    p.waitNs.fetch_add(waited, std::memory_order_relaxed);
    u64 longest = p.longestWaitNs.load(std::memory_order_relaxed);
    // A failed exchange reloads longest, so the loop ends once this wait is stored or another
    // thread has recorded one at least as long.
    while (waited > longest && !p.longestWaitNs.compare_exchange_weak(longest, waited, std::memory_order_relaxed)) {
    }
}

} // namespace

void queuePairWork(TapeRef older, const TapeRef& tape) {
    Planner& p = planner();
    tape->planned.store(false, std::memory_order_relaxed);
    // Declared outside the locked block so that the dropped references are let go after mu is
    // released.
    Job dropped;
    {
        std::lock_guard<std::mutex> lock(p.mu);
        if (!p.started) {
            p.started = true;
            std::thread([&p] { run(p); }).detach();
        }
        // With eight tapes waiting, a ninth pushes out the oldest. It is marked planned although
        // nothing was made for it; otherwise a thread waiting on it would never wake.
        if (p.queue.size() >= kMaxQueued) {
            dropped = std::move(p.queue.front());
            p.queue.pop_front();
            dropped.tape->planned.store(true, std::memory_order_release);
            p.stats.dropped++;
            if (!p.dropLogged) {
                p.dropLogged = true;
                log("[interp] the pair planner fell %zu tapes behind; older tapes are blended without plans",
                    kMaxQueued);
            }
        }
        p.queue.push_back({std::move(older), tape, steadyNanos()});
    }
    p.work.notify_one();
    // All waiters share done, whichever tape they wait for, so each must wake and test its own.
    if (dropped.tape) p.done.notify_all();
}

// Returns at once, uncounted, when the work is done; otherwise blocks until the tape is planned or
// dropped.
void awaitPairWork(const Tape& t) {
    if (t.planned.load(std::memory_order_acquire)) return;
    Planner& p = planner();
    const s64 t0 = steadyNanos();
    std::unique_lock<std::mutex> lock(p.mu);
    p.done.wait(lock, [&] { return t.planned.load(std::memory_order_acquire); });
    noteWait(p, t0);
}

// The locked part and the atomic counts are read one after the other, so the figures may not
// belong to the same instant.
PairWorkStats pairWorkStats() {
    Planner& p = planner();
    PairWorkStats s;
    {
        std::lock_guard<std::mutex> lock(p.mu);
        s = p.stats;
    }
    s.waits = p.waits.load(std::memory_order_relaxed);
    s.waitNs = p.waitNs.load(std::memory_order_relaxed);
    s.longestWaitNs = p.longestWaitNs.load(std::memory_order_relaxed);
    s.passedOver = p.passedOver.load(std::memory_order_relaxed);
    return s;
}

// Reads and resets in one step, so a wait recorded in between is not lost.
u64 takeLongestPairWait() { return planner().longestWaitNs.exchange(0, std::memory_order_relaxed); }

void notePassedOver() { planner().passedOver.fetch_add(1, std::memory_order_relaxed); }

namespace testing {
void setMinimumPlanNs(s64 ns) { gMinimumPlanNs.store(ns, std::memory_order_relaxed); }

// A job already taken is finished; holding only stops the next one. The notification lets a
// released planner test its condition again.
void holdPlanner(bool hold) {
    Planner& p = planner();
    {
        std::lock_guard<std::mutex> lock(p.mu);
        p.held = hold;
    }
    p.work.notify_all();
}
} // namespace testing

} // namespace recomp::interp
