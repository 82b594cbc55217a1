// Only in the ThreadSanitizer program: the sanitizer sees translated code. A guest store made by a
// host thread that does not hold the guest CPU races with the scheduler's own locked write of the
// same OSThread field, and the report names the game module.
#include "guest_env.h"

#include "recomp/core/guest_calls.h"
#include "recomp/core/sched.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace schedtest {
namespace {

using namespace recomp;
using namespace schedguest;

// Translated code run by a host thread that does not hold the guest CPU (what a broken drain
// would do) stores into an OSThread field just after the scheduler wrote it under its mutex. The
// store waits on a relaxed flag, which orders the two without telling the sanitizer they are
// ordered, so the scheduler's write is the recent one it compares against. A round whose report
// the sanitizer drops (it does when it cannot find the earlier access's stack again) is followed
// by another; the first report ends the process.
void raceTheScheduler() {
    setUpGuest();
    Script t(scriptAddr(0));
    Script rogue(scriptAddr(1));
    t.end();
    rogue.store(kOpStore, osThreadAddr(0) + sched::kOsSuspend, 5).end();
    createScriptThread(0, 10, t); // suspended: nobody runs guest code
    for (int round = 0; round < 20; round++) {
        std::atomic<bool> written{false};
        std::thread outside([&] {
            Ctx c;
            while (!written.load(std::memory_order_relaxed)) std::this_thread::yield();
            callGuest(c, kScriptFn, rogue.addr());
        });
        sched::suspend(osThreadAddr(0));
        written.store(true, std::memory_order_relaxed);
        outside.join();
    }
    std::_Exit(0);
}

bool anyExit(int) { return true; }

TEST(SanitizerSeesGuestCode, UnlockedGuestStoreRacingTheSchedulerIsReported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(raceTheScheduler(), anyExit, "ThreadSanitizer: data race(.|\n)*sched_guest_tsan\\.so");
}

} // namespace
} // namespace schedtest
