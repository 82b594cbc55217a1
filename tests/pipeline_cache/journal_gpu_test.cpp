// The crash journal across runs: child processes that are killed or abort while a pipeline is being created,
// and what the next start makes of it (no suspects after a kill; a suspect after a crash, quarantined at its
// second crash; both caches deleted at the third crash in a row during start-up).
#include "port/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// The tests play sequences of runs on one cache folder: a child process is killed, crashes or only
// reports, and the next child prints what it made of the journal left behind. The folder carries
// the state from run to run, so the order of the run() calls is part of each test. Results are
// read from the child's exit code and its captured output. The child parses this hash as
// hexadecimal, and all runs of a test must share it for suspicion to add up on one pipeline.
constexpr const char* kHash = "00000000c0ffee01";

struct ChildRun {
  int code = 0;
  std::string output;
};

class Journal : public ::testing::Test {
protected:
  Journal() : dir_("tk-journal") {}
  void TearDown() override {
    // The children inherit these from the test process, so they must not outlive the test.
    for (const char* v : {"EASEL_TEST_STUCK_PIPELINE", "TK_CRASH_AT"}) unsetenv(v);
  }
  // Runs the child; "kill" kills it once its creation is in flight.
  ChildRun run(const std::string& how) {
    const std::filesystem::path ready = dir_.path() / "ready";
    // A marker left by an earlier run would make the watcher cancel this child before its creation
    // is in flight.
    std::filesystem::remove(ready);
    if (how == "report") {
      unsetenv("EASEL_TEST_STUCK_PIPELINE");
      unsetenv("TK_CRASH_AT");
    } else {
      setenv("EASEL_TEST_STUCK_PIPELINE", "1,60", 1);
      // A kill run must clear the variable, since an earlier crash run may have set it.
      if (how == "crash") setenv("TK_CRASH_AT", "3", 1);
      else unsetenv("TK_CRASH_AT");
    }
    std::atomic<bool> cancel{false}, done{false};
    // runChild blocks this thread, so a second one looks for the marker every 10 ms. It runs in
    // each mode but cancels only for "kill".
    std::thread watcher([&] {
      while (!done.load()) {
        if (how == "kill" && std::filesystem::exists(ready)) cancel.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    port::ChildOptions options;
    options.outputFile = dir_.path() / "out.txt";
    // Log lines and the printed report are searched in the same text.
    options.errorsToOutput = true;
    options.cancel = &cancel;
    options.timeLimit = std::chrono::seconds(60);
    ChildRun r;
    // "kill" and "crash" both start the child as "stuck"; only the environment and the watcher
    // tell them apart.
    r.code = port::runChild(TK_JOURNAL_CHILD, {dir_.path().string(), how == "report" ? "report" : "stuck", kHash}, options);
    // Must come before the join, because the watcher loops until it sees this flag.
    done.store(true);
    watcher.join();
    std::ifstream in(options.outputFile);
    std::stringstream ss;
    ss << in.rdbuf();
    r.output = ss.str();
    return r;
  }
  tktest::TempDir dir_;
};

TEST_F(Journal, AKilledRunEndedWithoutACrashReportAndLeavesNoSuspect) {
  // Gives a clean run as the baseline, so the later report can only speak of the killed one.
  ChildRun first = run("report");
  ASSERT_EQ(first.code, 0) << first.output;
  if (first.output.find("previous 0") == std::string::npos) FAIL() << first.output;
  ChildRun killed = run("kill");
  // This code shows that the watcher ended the child, not a crash or an exit of its own.
  EXPECT_EQ(killed.code, port::kChildCancelled) << killed.output;
  EXPECT_NE(killed.output.find("EASEL_TEST_STUCK_PIPELINE: pipeline config 00000000c0ffee01 held for 60 s"),
            std::string::npos)
      << killed.output;
  ChildRun next = run("report");
  EXPECT_NE(next.output.find("The previous run ended during startup without a crash report (closed or killed)"),
            std::string::npos)
      << next.output;
  EXPECT_NE(next.output.find("previous 1 quarantined 0 reason 0 reset 0"), std::string::npos) << next.output;
}

TEST_F(Journal, ACrashMakesASuspectAndASecondCrashQuarantinesIt) {
  ChildRun crash = run("crash");
  EXPECT_EQ(crash.code, 3) << crash.output;
  // A single crash only makes a suspect, so this run still creates the pipeline and crashes with
  // it again.
  ChildRun again = run("crash");
  EXPECT_EQ(again.code, 3) << again.output;
  EXPECT_NE(again.output.find("The previous run crashed during startup (1 time(s) in a row, 1 pipeline(s) in flight)"),
            std::string::npos)
      << again.output;
  EXPECT_NE(again.output.find("recorded as crash suspect: the previous run ended while it was being created"),
            std::string::npos)
      << again.output;
  ChildRun report = run("report");
  EXPECT_NE(report.output.find("(repeatedly; it will not be built any more)"), std::string::npos) << report.output;
  // Two crashes are enough for the quarantine but not for deleting the caches, hence reset 0.
  EXPECT_NE(report.output.find("previous 2 quarantined 1 reason 2 reset 0"), std::string::npos) << report.output;
}

TEST_F(Journal, TheThirdStartupCrashInARowDeletesBothCaches) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run("crash").code, 3);
  // Planted so that its absence after the report proves a deletion.
  std::ofstream(dir_.path() / "dawn_cache.db") << "stale";
  ChildRun report = run("report");
  EXPECT_NE(report.output.find("The previous run crashed during startup (3 time(s) in a row"), std::string::npos)
      << report.output;
  EXPECT_NE(report.output.find("Repeated startup crashes: deleting the pipeline cache and the Dawn shader cache"),
            std::string::npos)
      << report.output;
  EXPECT_NE(report.output.find("reset 1"), std::string::npos) << report.output;
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "dawn_cache.db"));
  // That run ended cleanly: the count starts again.
  ChildRun after = run("report");
  // The same answer as from a first run in an empty folder.
  EXPECT_NE(after.output.find("previous 0"), std::string::npos) << after.output;
}

} // namespace
