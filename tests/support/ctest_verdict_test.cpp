// What ctest makes of this program's tests, built once with each test main: a test run by ctest as the suite
// runs it (with the properties its discovery gave it) is skipped by its exit code alone, so a failure or a pass
// whose output shows a child's skipped line is said as such; and a run of several tests ends skipped only when
// every one of them skipped.
#include "run_program.h"
#include "saved_env.h"
#include "skip_code.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Set for this program's runs that the tests start: what the test run by ctest does, and whether the
// children below exist.
constexpr const char* kActAs = "TK_CTEST_VERDICT_ACT";
constexpr const char* kChildren = "TK_CTEST_VERDICT_CHILDREN";

constexpr const char* kFailsAfterASkippedLine = "fails after a child's skipped line";
constexpr const char* kPassesAfterASkippedLine = "passes after a child's skipped line";
constexpr const char* kSkips = "skips";

// The line a test that ran a gtest child prints with that child's output.
void printChildsSkippedLine() {
    std::printf("[  SKIPPED ] Child.NeedsAnXServer\n");
    std::fflush(stdout);
}

class Child : public ::testing::Test {
public:
    explicit Child(int act) : act_(act) {}
    void TestBody() override {
        if (act_ == 0) GTEST_SKIP() << "as a test without an X server does";
        if (act_ < 0) ADD_FAILURE() << "as a failing test";
    }

private:
    int act_;
};

const bool kChildTests = [] {
    if (!std::getenv(kChildren)) return false;
    for (auto [name, act] : {std::pair{"Passes", 1}, {"Skips", 0}, {"AlsoSkips", 0}, {"Fails", -1}})
        ::testing::RegisterTest("VerdictChild", name, nullptr, nullptr, __FILE__, __LINE__,
                                [act = act]() -> ::testing::Test* { return new Child(act); });
    return true;
}();

std::string ctestName() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(TK_CTEST_PREFIX) + info->test_suite_name() + "." + info->name();
}

// The test's line of ctest's output ("1/1 Test #7: name ....   Passed    0.01 sec").
std::string testLine(const std::string& output, const std::string& name) {
    const size_t at = output.find(" Test #");
    if (at == std::string::npos || output.find(name, at) == std::string::npos) return {};
    const size_t start = output.rfind('\n', at) + 1;
    return output.substr(start, output.find('\n', at) - start);
}

TEST(CtestVerdict, TheVerdictIsTheExitCodesWhateverTheOutputSays) {
    if (const char* act = std::getenv(kActAs)) {
        if (std::strcmp(act, kSkips) == 0) GTEST_SKIP() << "as a test without an X server does";
        printChildsSkippedLine();
        if (std::strcmp(act, kFailsAfterASkippedLine) == 0) ADD_FAILURE() << "as a test whose child failed";
        return;
    }
    // ctest in a folder of its own whose tests are those of this program's build folder: its log is not the
    // suite's.
    tktest::TempDir dir("ctest-verdict");
    tktest::writeFile(dir.path() / "CTestTestfile.cmake", "subdirs([==[" TK_CTEST_DIR "]==])\n");
    const std::string name = ctestName();
    struct Case {
        const char* act;
        const char* verdict;
        int ctestExit;
    };
    for (const Case& c : {Case{kFailsAfterASkippedLine, "***Failed", 8}, Case{kPassesAfterASkippedLine, "Passed", 0},
                          Case{kSkips, "***Skipped", 0}}) {
        tktest::SavedEnv saved({kActAs});
        setenv(kActAs, c.act, 1);
        const tktest::ProgramResult run =
            tktest::runProgram({TK_CTEST, "--output-on-failure", "-R", "^" + name + "$"}, dir.path());
        const std::string line = testLine(run.output, name);
        EXPECT_NE(line.find(c.verdict), std::string::npos) << c.act << ": " << line << "\n" << run.output;
        EXPECT_EQ(run.exitCode, c.ctestExit) << c.act << "\n" << run.output;
    }
}

TEST(CtestVerdict, ARunOfSeveralTestsEndsSkippedOnlyWhenEachSkipped) {
    struct Case {
        const char* filter;
        int exit;
    };
    tktest::SavedEnv saved({kChildren});
    setenv(kChildren, "1", 1);
    for (const Case& c : {Case{"VerdictChild.Skips:VerdictChild.AlsoSkips", tktest::kSkippedExitCode},
                          Case{"VerdictChild.Passes:VerdictChild.Skips", 0}, Case{"VerdictChild.Skips:VerdictChild.Fails", 1},
                          Case{"VerdictChild.Passes", 0}, Case{"VerdictChild.Skips", tktest::kSkippedExitCode}}) {
        const tktest::ProgramResult run =
            tktest::runProgram({"/proc/self/exe", std::string("--gtest_filter=") + c.filter});
        EXPECT_EQ(run.exitCode, c.exit) << c.filter << "\n" << run.output;
    }
}

} // namespace
