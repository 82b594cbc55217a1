// The small gtest program of the discovery check (tests/support/discovery_test.sh): each test does what its
// name says, and the check holds ctest's verdict and the discovered names and properties against that.
#include "skip_code.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// The line a test that ran a gtest child prints with that child's output.
void printChildsSkippedLine() {
    std::printf("[  SKIPPED ] Child.NeedsAnXServer\n");
    std::fflush(stdout);
}

void leaveAFile() {
    const char* tmp = std::getenv("TMPDIR");
    ASSERT_NE(tmp, nullptr);
    std::ofstream(std::string(tmp) + "/left-behind") << "left";
}

TEST(Plain, Passes) {}

TEST(Plain, Skips) {
    GTEST_SKIP() << "as a test without an X server does";
}

TEST(Plain, FailsAfterAChildsSkippedLine) {
    printChildsSkippedLine();
    ADD_FAILURE() << "as a test whose child failed";
}

TEST(Plain, PassesAfterAChildsSkippedLine) {
    printChildsSkippedLine();
}

TEST(Plain, SeesBothVariablesOfItsEnvironment) {
    EXPECT_STREQ(std::getenv("TK_CHECK_FIRST"), "1");
    EXPECT_STREQ(std::getenv("TK_CHECK_SECOND"), "2");
}

TEST(Leftover, PassesAfterLeavingAFile) {
    leaveAFile();
}

TEST(Leftover, SkipsAfterLeavingAFile) {
    leaveAFile();
    GTEST_SKIP() << "after leaving a file";
}

TEST(DISABLED_Off, NeverRuns) {
    ADD_FAILURE() << "a disabled test ran";
}

class Param : public testing::TestWithParam<int> {};
TEST_P(Param, Takes) {}
INSTANTIATE_TEST_SUITE_P(Numbered, Param, testing::Values(3, 5));
INSTANTIATE_TEST_SUITE_P(Named, Param, testing::Values(7), [](const testing::TestParamInfo<int>&) { return "Seven"; });

// A value whose text would split or join a CMake list.
class Text : public testing::TestWithParam<std::string> {};
TEST_P(Text, Takes) {}
INSTANTIATE_TEST_SUITE_P(Strings, Text, testing::Values("a;b[c"));

} // namespace

int main(int argc, char** argv) {
    // What a faulty program would do when it lists its tests, as the check asks.
    if (const char* listing = std::getenv("TK_CHECK_LISTING")) {
        if (std::string(listing) == "noise") std::printf("a line of the program's own\n");
        if (std::string(listing) == "leftover") leaveAFile();
    }
    testing::InitGoogleTest(&argc, argv);
    return tktest::runAllTests();
}
