// The hang watchdog driven tick by tick, and the main thread's own hang reports.
#include "port/diagnostics/hang_watch.h"
#include "port_fixture.h"

#include <chrono>
#include <thread>

namespace porttest {
namespace {

using Clock = port::HangWatchdog::Clock;

std::vector<std::string> g_dumps;
void recordDump(const char* title) { g_dumps.push_back(title); }

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

class HangTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        port::testing::resetHangState();
        g_dumps.clear();
    }
    void TearDown() override {
        port::testing::resetHangState();
        ShellTest::TearDown();
    }
    // Drives `seconds` watchdog ticks while the main thread is stuck in `phase`, then one tick after it moved on.
    std::string stall(int seconds, const char* phase, int dumpSeconds = 0, bool thenMoveOn = true) {
        Clock::time_point start{};
        port::HangWatchdog w(dumpSeconds, start);
        w.setDumpFunction(recordDump);
        port::setPhase(phase);
        ::testing::internal::CaptureStderr();
        int t = 0;
        for (; t < seconds; ++t)
            w.tick(start + std::chrono::seconds(100 + t + 1));
        if (thenMoveOn) {
            port::mainLoopHeartbeat();
            w.tick(start + std::chrono::seconds(100 + t + 1));
        }
        return ::testing::internal::GetCapturedStderr();
    }
};

TEST_F(HangTest, ReportsAtFifteenAndEveryThirtySecondsThenTheRecovery) {
    port::mainLoopHeartbeat(); // the loop has run before
    struct Case {
        int seconds;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {14, {}},
        {16,
         {"[hang] 115 s after start: main thread has not returned to its loop for 15 s (game loop)\n",
          "[hang] 117 s after start: main thread continued after 16 s (game loop)\n"}},
        {50,
         {"[hang] 115 s after start: main thread has not returned to its loop for 15 s (game loop)\n",
          "[hang] 145 s after start: main thread has not returned to its loop for 45 s (game loop)\n",
          "[hang] 151 s after start: main thread continued after 50 s (game loop)\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        std::string err = stall(c.seconds, "game loop");
        std::string expected;
        for (const auto& l : c.lines)
            expected += l;
        EXPECT_EQ(err, expected);
    }
}

TEST_F(HangTest, NullPhaseIsNeverReported) {
    EXPECT_EQ(stall(100, nullptr), "");
}

// A message box the main thread waits on is the player's time, however long they take to read it;
// the phase it interrupted is watched again once it is answered.
TEST_F(HangTest, AWaitOnThePlayerIsNoHang) {
    port::mainLoopHeartbeat();
    port::setPhase("loading the game");
    Clock::time_point start{};
    port::HangWatchdog w(5, start);
    w.setDumpFunction(recordDump);
    ::testing::internal::CaptureStderr();
    int t = 0;
    {
        port::PlayerWait wait;
        for (; t < 100; ++t) w.tick(start + std::chrono::seconds(t + 1));
    }
    const std::string duringWait = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(duringWait, "");
    EXPECT_TRUE(g_dumps.empty());
    EXPECT_STREQ(port::currentPhase(), "loading the game");
    ::testing::internal::CaptureStderr();
    for (int after = 0; after < 15; ++after, ++t) w.tick(start + std::chrono::seconds(t + 1));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[hang] 115 s after start: main thread has not returned to its loop for 15 s (loading the game)\n")
        << "the stall is counted from the answer on";
}

TEST_F(HangTest, HangReasonIsRecordedWhileStalledAndClearedAfter) {
    port::setupRunLogs();
    port::decideRecovery(true);
    port::mainLoopHeartbeat();
    stall(15, "loading the game", 0, false);
    EXPECT_EQ(port::currentRunState().reason, "the game stopped responding: no progress for 15 s during loading the game");
    std::string log = tktest::readFile(configFolder() / "last_run.log");
    EXPECT_NE(log.find("for 15 s (loading the game)"), std::string::npos) << log;
    stall(16, "loading the game");
    EXPECT_EQ(port::currentRunState().reason, "");
}

TEST_F(HangTest, DumpsThreeTimesFromTheDumpSecondsButNotBeforeTheFirstHeartbeat) {
    stall(20, "startup", 5);
    EXPECT_TRUE(g_dumps.empty());
    port::mainLoopHeartbeat();
    stall(20, "game loop", 5);
    ASSERT_EQ(g_dumps.size(), 3u);
    EXPECT_EQ(g_dumps[0], "main loop stalled for 5 s (TK_HANG_DUMP)");
}

void addDetails(char* buf, size_t size, bool mark) {
    if (!mark)
        std::snprintf(buf, size, "guest frame 42");
}

TEST_F(HangTest, ReportHangAddsDetailsAndDumpsStacksOnlyTwice) {
    port::setHangDetailsCallback(addDetails);
    std::atomic<bool> stop{false};
    std::thread other([&] {
        while (!stop.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i)
        port::reportHang("no frame for 10 s", true);
    std::string err = ::testing::internal::GetCapturedStderr();
    stop = true;
    other.join();
    EXPECT_EQ(count(err, "[hang] no frame for 10 s; guest frame 42\n"), 3u) << err;
    EXPECT_EQ(count(err, "=== no frame for 10 s: all thread stacks ==="), 2u) << err;
    EXPECT_EQ(count(err, "=== end of thread stacks ==="), 2u) << err;
    EXPECT_GE(count(err, "--- thread "), 2u) << err;
}

} // namespace
} // namespace porttest
