// Each test's screenshot folder, on runs of tests of this program's own: a passing or skipped test's is
// gone at its end, a failing test's kept with what that run put in it alone, a run of the same test going
// on beside it left its own, and what else lies beside them (the judge's fault pictures) left as it is.
#include "kept_shots.h"
#include "run_program.h"
#include "saved_env.h"
#include "temp_dir.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The run of this program that the test starts: its root is named in the environment, and only there do
// its tests exist.
constexpr const char* kChildRoot = "TK_KEPT_SHOTS_CHILD";
// The folder in which two runs of one test at once say where they are.
constexpr const char* kSync = "TK_KEPT_SHOTS_SYNC";

fs::path shot(const std::string& name) {
    const fs::path path = tktest::testShotsDir(std::getenv(kChildRoot), name) / "shot.png";
    tktest::writeFile(path, "picture");
    return path;
}

// The runs that have said they took their screenshot.
size_t runsWithShots() {
    std::error_code ec;
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(std::getenv(kSync), ec)) n += e.path().extension() == ".shot";
    return n;
}

class ChildTest : public ::testing::Test {
public:
    explicit ChildTest(std::function<void()> body) : body_(std::move(body)) {}
    void TestBody() override { body_(); }

private:
    std::function<void()> body_;
};

void child(const char* name, std::function<void()> body) {
    ::testing::RegisterTest("KeptShotsChild", name, nullptr, nullptr, __FILE__, __LINE__,
                            [body]() -> ::testing::Test* { return new ChildTest(body); });
}

const bool kChildTests = [] {
    if (!std::getenv(kChildRoot)) return false;
    tktest::keepShotsOfFailingTests(std::getenv(kChildRoot));
    child("Passes", [] {
        shot("first");
        shot("second");
    });
    child("Skips", [] {
        shot("first");
        GTEST_SKIP() << "as a test without an X server does";
    });
    child("Fails", [] {
        shot("now");
        ADD_FAILURE() << "as a test that fails";
    });
    child("Case/1", [] {
        shot("now");
        FAIL() << "as a failing case of a parameterised test";
    });
    // Run twice at once: the second starts once the first has taken its screenshot, which stays.
    child("Overlaps", [] {
        const fs::path mine = shot("mine");
        tktest::writeFile(fs::path(std::getenv(kSync)) / (std::to_string(getpid()) + ".shot"), "");
        ASSERT_TRUE(tktest::waitWhileMoving([] { return runsWithShots() == 2; }, [] { return uint64_t{0}; },
                                            std::chrono::minutes(2)))
            << "the other run did not take its screenshot";
        EXPECT_TRUE(fs::exists(mine)) << mine << " is gone";
    });
    return true;
}();

// Every file below root, relative to it, sorted, with a run's folder (run-PID-N) named "run".
std::vector<std::string> files(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            out.push_back(std::regex_replace(fs::relative(e.path(), root).string(), std::regex("/run-[0-9]+-[0-9]+/"), "/run/"));
    std::sort(out.begin(), out.end());
    return out;
}

TEST(KeptShots, OnlyTheFailingTestsScreenshotsOfTheRunAreLeft) {
    tktest::TempDir root("kept-shots");
    // An earlier run's: a failing test's pictures for each test, in the folder of a run of its own and in one
    // folder for the test, and the judge's pictures of a fault.
    for (const char* test : {"Passes", "Skips", "Fails", "Case-1"}) {
        tktest::writeFile(root.path() / ("KeptShotsChild." + std::string(test)) / "earlier" / "shot.png", "old");
        tktest::writeFile(root.path() / ("KeptShotsChild." + std::string(test)) / "run-1-1" / "earlier" / "shot.png", "old");
    }
    tktest::writeFile(root.path() / "faults" / "present-12.png", "fault");

    tktest::SavedEnv saved({kChildRoot});
    setenv(kChildRoot, root.path().c_str(), 1);
    const tktest::ProgramResult run = tktest::runProgram(
        {"/proc/self/exe", "--gtest_filter=KeptShotsChild.Passes:KeptShotsChild.Skips:KeptShotsChild.Fails:KeptShotsChild.Case/1"});
    unsetenv(kChildRoot);
    EXPECT_EQ(run.exitCode, 1) << run.output;
    for (const char* line : {"[       OK ] KeptShotsChild.Passes", "[  SKIPPED ] KeptShotsChild.Skips",
                             "[  FAILED  ] KeptShotsChild.Fails", "[  FAILED  ] KeptShotsChild.Case/1"})
        EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;

    EXPECT_EQ(files(root.path()), (std::vector<std::string>{"KeptShotsChild.Case-1/run/now/shot.png",
                                                            "KeptShotsChild.Fails/run/now/shot.png", "faults/present-12.png"}));
}

// Two runs of one test at once in one folder (a test program run while the suite runs it): the second's start
// leaves the first's screenshot, and both, passing, leave nothing.
TEST(KeptShots, TwoRunsOfOneTestAtOnceKeepTheirOwn) {
    tktest::TempDir root("kept-shots"), sync("kept-shots-sync");
    tktest::SavedEnv saved({kChildRoot, kSync});
    setenv(kChildRoot, root.path().c_str(), 1);
    setenv(kSync, sync.path().c_str(), 1);
    tktest::ProgramResult first, second;
    std::thread firstRun([&] { first = tktest::runProgram({"/proc/self/exe", "--gtest_filter=KeptShotsChild.Overlaps"}); });
    const bool shotTaken = tktest::waitWhileMoving([] { return runsWithShots() == 1; }, [] { return uint64_t{0}; },
                                                   std::chrono::minutes(2));
    if (shotTaken) second = tktest::runProgram({"/proc/self/exe", "--gtest_filter=KeptShotsChild.Overlaps"});
    else tktest::writeFile(sync.path() / "none.shot", ""); // lets the first run end
    firstRun.join();
    unsetenv(kChildRoot);
    unsetenv(kSync);
    ASSERT_TRUE(shotTaken) << first.output;
    EXPECT_EQ(first.exitCode, 0) << first.output;
    EXPECT_EQ(second.exitCode, 0) << second.output;
    EXPECT_EQ(files(root.path()), std::vector<std::string>{});
}

} // namespace
