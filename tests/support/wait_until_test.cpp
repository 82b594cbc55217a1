// The wait that ends on a lack of progress: it goes on past its bound while what it waits on moves, ends once
// that has stood still for the bound, and does not count a stop of its own process as standing still.
#include "wait_until.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WaitWhileMoving, GoesOnWhileItsProgressMovesAndEndsOnceItStands) {
    // Moving every half second for twice its bound: the wait lasts as long as it takes, and the still times
    // between the moves, each a quarter of its bound, do not add up.
    std::atomic<uint64_t> moved{0};
    std::atomic<bool> stop{false};
    std::thread mover([&] {
        while (!stop) {
            moved++;
            std::this_thread::sleep_for(500ms);
        }
    });
    const auto start = Clock::now();
    const bool held = tktest::waitWhileMoving([&] { return Clock::now() - start >= 4s; }, [&] { return moved.load(); }, 2s);
    stop = true;
    mover.join();
    EXPECT_TRUE(held);

    // Standing still: false once the bound has passed, not before.
    const auto still = Clock::now();
    EXPECT_FALSE(tktest::waitWhileMoving([] { return false; }, [] { return uint64_t{7}; }, 300ms));
    EXPECT_GE(Clock::now() - still, 300ms);
}

// A process stopped (SIGSTOP) for longer than its bound and continued, what it waits on moving soon after: its
// wait goes on, as the looks around the stop saw nothing stand still for that long.
TEST(WaitWhileMoving, AStopOfItsOwnProcessIsNoTimeStoodStill) {
    tktest::TempDir dir("tk-wait");
    const fs::path ticks = dir / "ticks", waiting = dir / "waiting", done = dir / "done";
    tktest::writeFile(ticks, "");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Said at its first look, so the stop comes inside the wait.
        bool said = false;
        const bool ok = tktest::waitWhileMoving([&] {
            if (!said) tktest::writeFile(waiting, ""), said = true;
            return fs::exists(done);
        }, [&] { return uint64_t(fs::file_size(ticks)); }, 3s);
        _exit(ok ? 0 : 1);
    }
    EXPECT_TRUE(tktest::waitUntil([&] { return fs::exists(waiting); }, 60s));
    kill(child, SIGSTOP);
    std::this_thread::sleep_for(5s);
    kill(child, SIGCONT);
    std::this_thread::sleep_for(200ms);
    tktest::writeFile(ticks, "tick");
    tktest::writeFile(done, "");
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the wait ended at the stop: status " << status;
}

} // namespace
