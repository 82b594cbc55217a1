// The hang watchdog driven tick by tick, and the main thread's own hang reports.
#include "port/diagnostics/hang_watch.h"
#include "port_fixture.h"
#include "support/captured_output.h"
#include "support/hang_lines.h"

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
        tktest::captureStderr();
        int t = 0;
        for (; t < seconds; ++t)
            w.tick(start + std::chrono::seconds(100 + t + 1));
        if (thenMoveOn) {
            port::mainLoopHeartbeat();
            w.tick(start + std::chrono::seconds(100 + t + 1));
        }
        return tktest::capturedStderr();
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
    tktest::captureStderr();
    int t = 0;
    {
        port::PlayerWait wait;
        for (; t < 100; ++t) w.tick(start + std::chrono::seconds(t + 1));
    }
    const std::string duringWait = tktest::capturedStderr();
    EXPECT_EQ(duringWait, "");
    EXPECT_TRUE(g_dumps.empty());
    EXPECT_STREQ(port::currentPhase(), "loading the game");
    tktest::captureStderr();
    for (int after = 0; after < 15; ++after, ++t) w.tick(start + std::chrono::seconds(t + 1));
    EXPECT_EQ(tktest::capturedStderr(),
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

// What the watch says as a stall ends (or does not), and how the judge of a run's "[hang]" lines takes
// it: a stall is said to have ended when the main loop went on, or when the program exits after it;
// a box that another thread opens during it ends nothing.
TEST_F(HangTest, AStallIsSaidToEndOnlyWhenTheLoopGoesOnOrTheProgramExits) {
    enum What { Ticks, Box, LoopMoves, Exit }; // seconds of the watch, a box's seconds, a heartbeat, the exit
    struct Step {
        What what;
        int seconds = 0;
    };
    struct Case {
        const char* name;
        const char* phase;
        std::vector<Step> steps;
        std::vector<std::string> lines;
        bool standing; // the judge finds the stall still standing
    };
    const std::string report = "[hang] 15 s after start: main thread has not returned to its loop for 15 s (game loop)\n";
    const Case cases[] = {
        {"the loop goes on", "game loop", {{Ticks, 16}, {LoopMoves}, {Ticks, 1}},
         {report, "[hang] 17 s after start: main thread continued after 16 s (game loop)\n"}, false},
        {"the loop goes on less than a second before the exit", "game loop", {{Ticks, 16}, {LoopMoves}, {Exit}},
         {report, "[hang] 16 s after start: main thread continued after 16 s (game loop)\n"}, false},
        {"a slow shutdown, then the exit", "shutdown", {{Ticks, 16}, {Exit}, {Ticks, 40}},
         {"[hang] 15 s after start: main thread has not returned to its loop for 15 s (shutdown)\n",
          "[hang] 16 s after start: main thread reached the end of the run after 16 s (shutdown)\n"},
         false},
        {"a box on another thread while the loop stands", "game loop", {{Ticks, 16}, {Box, 5}}, {report}, true},
        {"the loop goes on after that box", "game loop", {{Ticks, 16}, {Box, 5}, {LoopMoves}, {Ticks, 1}},
         {report, "[hang] 22 s after start: main thread continued after 21 s (game loop)\n"}, false},
        {"no exit: the program was ended during the stall", "game loop", {{Ticks, 16}}, {report}, true},
        {"an exit with no stall reported", "game loop", {{Ticks, 14}, {Exit}}, {}, false},
    };
    port::setupRunLogs();
    port::decideRecovery(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        port::testing::resetHangState();
        port::setHangReason(nullptr);
        port::mainLoopHeartbeat(); // the loop has run before
        Clock::time_point start{};
        port::HangWatchdog w(0, start);
        port::setPhase(c.phase);
        tktest::captureStderr();
        int t = 0;
        for (const Step& step : c.steps) {
            switch (step.what) {
            case Ticks:
                for (int i = 0; i < step.seconds; ++i) w.tick(start + std::chrono::seconds(++t));
                break;
            case Box: {
                port::PlayerWait box;
                for (int i = 0; i < step.seconds; ++i) w.tick(start + std::chrono::seconds(++t));
                break;
            }
            case LoopMoves: port::mainLoopHeartbeat(); break;
            case Exit: w.exiting(start + std::chrono::milliseconds(t * 1000 + 400)); break;
            }
        }
        const std::string err = tktest::capturedStderr();
        std::string expected;
        for (const std::string& line : c.lines) expected += line;
        EXPECT_EQ(err, expected);
        const std::string standing = tktest::standingHang(err);
        EXPECT_EQ(standing.empty(), !c.standing) << standing;
        // The reason a killed run is recorded with stays while the stall does.
        EXPECT_EQ(port::currentRunState().reason.empty(), !c.standing) << port::currentRunState().reason;
    }
}

// The judge's own reading of the lines: each kind ends by its own end line, a stall reported again after
// an end stands again, and a line of no known kind stands as it is.
TEST(HangLines, EachKindEndsByItsOwnLines) {
    struct Case {
        const char* name;
        std::string out;
        std::string standing;
    };
    const std::string mainStall = "[hang] 15 s after start: main thread has not returned to its loop for 15 s (x)";
    const std::string gameStall = "[hang] the game has not finished a frame for 15 s while the display loop runs";
    const std::string beginStall = "[hang] the main loop runs but no frame could be begun for 10 s";
    const Case cases[] = {
        {"none", "game: done\n", ""},
        {"main thread, continued", mainStall + "\n[hang] 17 s after start: main thread continued after 16 s (x)\n", ""},
        {"main thread, end of the run",
         mainStall + "\n[hang] 17 s after start: main thread reached the end of the run after 16 s (x)\n", ""},
        {"main thread, no end", mainStall + "\nshutting down\n", mainStall},
        {"game frames, again", gameStall + "\n[hang] the game finishes frames again\n", ""},
        {"frames begun, again", beginStall + "\n[hang] frames are presented again\n", ""},
        {"another kind's end ends nothing", gameStall + "\n[hang] frames are presented again\n", gameStall},
        {"reported again after its end",
         mainStall + "\n[hang] 17 s after start: main thread continued after 16 s (x)\n" + mainStall + "\n", mainStall},
        {"an unknown kind", "[hang] something else\n", "[hang] something else"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tktest::standingHang(c.out), c.standing);
    }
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
    tktest::captureStderr();
    for (int i = 0; i < 3; ++i)
        port::reportHang("no frame for 10 s", true);
    std::string err = tktest::capturedStderr();
    stop = true;
    other.join();
    EXPECT_EQ(count(err, "[hang] no frame for 10 s; guest frame 42\n"), 3u) << err;
    EXPECT_EQ(count(err, "=== no frame for 10 s: all thread stacks ==="), 2u) << err;
    EXPECT_EQ(count(err, "=== end of thread stacks ==="), 2u) << err;
    EXPECT_GE(count(err, "--- thread "), 2u) << err;
}

} // namespace
} // namespace porttest
