// The program's start as a player runs it, plus the small shell services other parts call.
#include "port/cpu_policy.h"
#include "port/run_state.h"
#include "port_fixture.h"
#include "support/run_program.h"

#include <thread>

namespace porttest {
namespace {

using tktest::readFile;

class ProgramTest : public ShellTest {};

TEST_F(ProgramTest, StartsWithFoldersRunLogAndSettings) {
    auto r = tktest::runProgram({PORT_PROGRAM});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("[settings] created "), std::string::npos) << r.output;
    EXPECT_TRUE(fs::exists(configFolder() / "settings.ini"));
    std::string log = readFile(configFolder() / "last_run.log");
    EXPECT_NE(log.find("[data] layout: system"), std::string::npos) << log;

    auto second = tktest::runProgram({PORT_PROGRAM});
    ASSERT_EQ(second.exitCode, 0) << second.output;
    EXPECT_NE(second.output.find("[settings] loaded and saved "), std::string::npos);
    EXPECT_EQ(readFile(configFolder() / "previous_run.log"), log);
}

TEST_F(ProgramTest, StartUpAppliesTheCpuPolicyAndReportsAllocationTracking) {
    setenv("TK_MEM_TRACK", "1", 1);
    auto r = tktest::runProgram({PORT_PROGRAM});
    unsetenv("TK_MEM_TRACK");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find(" logical processors, "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("[cpu] host thread: priority highest"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("[mem] TK_MEM_TRACK=1: recording C++ allocations (operator new)"), std::string::npos)
        << r.output;
    std::string log = readFile(configFolder() / "last_run.log");
    EXPECT_NE(log.find("[mem] TK_MEM_TRACK=1"), std::string::npos) << log;
}

TEST_F(ProgramTest, RefusesToStartWithoutAHomeFolder) {
    unsetenv("HOME");
    fs::path cwd = tmp / "cwd";
    fs::create_directories(cwd);
    auto r = tktest::runProgram({PORT_PROGRAM}, cwd);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find("HOME is not set"), std::string::npos) << r.output;
    EXPECT_TRUE(fs::is_empty(cwd));
}

TEST(ShellServices, FatalReasonIsCutAndKeptOnOneLine) {
    port::setFatalReason("bad\r\nthing");
    EXPECT_EQ(port::fatalReason(), "bad  thing");
    port::setFatalReason(std::string(700, 'x').c_str());
    EXPECT_EQ(port::fatalReason().size(), 599u);
    port::setFatalReason(nullptr);
    EXPECT_EQ(port::fatalReason(), "");
}

TEST(ShellServices, ThreadPolicyLogsOncePerKind) {
    EXPECT_EQ(port::currentThreadKind(), -1);
    ::testing::internal::CaptureStdout();
    std::thread([] { port::applyThreadPolicy(uint8_t(3)); }).join();
    std::thread([] { port::applyThreadPolicy(port::ThreadKind::Guest); }).join();
    std::thread([] { port::applyThreadPolicy(port::ThreadKind::Timer); }).join();
    std::thread([] { port::applyThreadPolicy(uint8_t(9)); }).join();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
    EXPECT_NE(out.find("[cpu] guest thread: priority above normal"), std::string::npos) << out;
    EXPECT_NE(out.find("[cpu] timer thread: priority highest"), std::string::npos) << out;
    port::applyThreadPolicy(port::ThreadKind::Audio);
    EXPECT_EQ(port::currentThreadKind(), 5);
    port::sampleCpuClass();
}

} // namespace
} // namespace porttest
