// Each test's screenshot folder, on a run of tests of this program's own: a passing or skipped test's is
// gone at its end, a failing test's kept with what that run put in it alone, and what else lies beside
// them (the judge's fault pictures) left as it is.
#include "kept_shots.h"
#include "run_program.h"
#include "saved_env.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The run of this program that the test starts: its root is named in the environment, and only there do
// its tests exist.
constexpr const char* kChildRoot = "TK_KEPT_SHOTS_CHILD";

void shot(const std::string& name) {
    tktest::writeFile(tktest::testShotsDir(std::getenv(kChildRoot), name) / "shot.png", "picture");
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
    return true;
}();

// Every file below root, relative to it, sorted.
std::vector<std::string> files(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(KeptShots, OnlyTheFailingTestsScreenshotsOfTheRunAreLeft) {
    tktest::TempDir root("kept-shots");
    // An earlier run's: a failing test's pictures for each test, and the judge's pictures of a fault.
    for (const char* test : {"Passes", "Skips", "Fails", "Case-1"})
        tktest::writeFile(root.path() / ("KeptShotsChild." + std::string(test)) / "earlier" / "shot.png", "old");
    tktest::writeFile(root.path() / "faults" / "present-12.png", "fault");

    tktest::SavedEnv saved({kChildRoot});
    setenv(kChildRoot, root.path().c_str(), 1);
    const tktest::ProgramResult run = tktest::runProgram({"/proc/self/exe", "--gtest_filter=KeptShotsChild.*"});
    unsetenv(kChildRoot);
    EXPECT_EQ(run.exitCode, 1) << run.output;
    for (const char* line : {"[       OK ] KeptShotsChild.Passes", "[  SKIPPED ] KeptShotsChild.Skips",
                             "[  FAILED  ] KeptShotsChild.Fails", "[  FAILED  ] KeptShotsChild.Case/1"})
        EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;

    EXPECT_EQ(files(root.path()), (std::vector<std::string>{"KeptShotsChild.Case-1/now/shot.png",
                                                            "KeptShotsChild.Fails/now/shot.png", "faults/present-12.png"}));
}

} // namespace
