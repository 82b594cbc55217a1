// A present timed for the paced replay bench.
#include "timed_present.h"

#include "recomp/interp/capture_switches.h"
#include "recomp/interp/pair_planner.h"
#include "recomp/interp/present.h"

#include <ctime>

namespace bench {

namespace {
std::int64_t threadCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}
} // namespace

TimedPresent timedPresent() {
    using namespace recomp::interp;
    TimedPresent r;
    // The planner's total is read before both clocks start, so reading it stays out of the timed
    // span.
    const std::uint64_t waited = pairWorkStats().waitNs;
    // The CPU clock is read first and last, so the wall span nests inside the CPU span.
    const std::int64_t c0 = threadCpuNs(), t0 = steadyNanos();
    r.shown = present(false);
    r.wallNs = steadyNanos() - t0;
    r.cpuNs = threadCpuNs() - c0;
    r.plannerWaitNs = static_cast<std::int64_t>(pairWorkStats().waitNs - waited);
    return r;
}

} // namespace bench
