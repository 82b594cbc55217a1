// The program's start up to its first exits (help, unknown options, no home folder, the settings
// load), plus the small shell services other parts call.
#include "port/cpu_policy.h"
#include "port/run_state.h"
#include "port_fixture.h"
#include "support/captured_output.h"
#include "support/run_program.h"

#include <sys/stat.h>

#include <functional>
#include <thread>

namespace porttest {
namespace {

using tktest::readFile;

// The ProgramTest cases run the built program as a process of its own under the temporary HOME
// that ShellTest::SetUp made, and judge it by its exit code, its output and the files it left.
// What a test changes in the environment first, such as removing HOME, is what the program sees.
// The ShellServices cases call port functions inside the test process instead, without the
// fixture, so the order of their calls matters.
class ProgramTest : public ShellTest {};

// A start that gets past the data folders opens the setup window (tests/program runs those); a --disc
// that does not open ends the start right after the settings load, which these tests look at.
const char* const kAfterSettings[] = {"--disc", "/nonexistent/game.iso"};

TEST_F(ProgramTest, KeepsAPlayersSettingsFileItCannotUseAndSaysWhy) {
    fs::path ini = configFolder() / "settings.ini";
    // The length is needed because the text holds a NUL: 7 characters, the newline and the written
    // NUL make 9, and the tenth is the literal's own terminator. Without it the string would end
    // before the first NUL and hold nothing binary.
    const std::string damaged = std::string("[video]\n\0", 10);
    struct Case {
        const char* name;
        std::function<void()> prepare;
        const char* said;
        std::function<bool()> kept;
    };
    const Case cases[] = {
        {"a folder", [&] { fs::create_directories(ini / "x"); }, "could not be read (Is a directory)",
         [&] { return fs::is_directory(ini / "x"); }},
        {"damaged, with an earlier one set aside",
         [&] {
             tktest::writeFile(ini, damaged);
             tktest::writeFile(ini.string() + ".corrupt", "earlier");
         },
         "settings.ini is damaged (binary data); moved to",
         [&] { return readFile(ini.string() + ".corrupt") == "earlier" && readFile(ini.string() + ".corrupt.2") == damaged; }},
        {"oversized", [&] { tktest::writeFile(ini, std::string(2 * 1024 * 1024, '#')); },
         "settings.ini is damaged (larger than 1 MiB); moved to",
         [&] { return fs::file_size(ini.string() + ".corrupt") == 2u * 1024 * 1024; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one path: the folder left by the first would block the file of the
        // second, and the .corrupt left by the second would push the third's to another name.
        fs::remove_all(configFolder());
        c.prepare();
        auto r = tktest::runProgram({PORT_PROGRAM, kAfterSettings[0], kAfterSettings[1]});
        EXPECT_EQ(r.exitCode, 1) << r.output;
        EXPECT_NE(r.output.find(c.said), std::string::npos) << r.output;
        EXPECT_NE(readFile(configFolder() / "last_run.log").find(c.said), std::string::npos);
        EXPECT_TRUE(c.kept());
    }
}

TEST_F(ProgramTest, KeepsASettingsFileThePlayerMayNotRead) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads any file; the settings tests check this case as an ordinary user";
    fs::path ini = configFolder() / "settings.ini";
    tktest::writeFile(ini, "[video]\ntarget_fps=60\n");
    // Write-only for its owner: reading fails but overwriting would still work, so the last check
    // would notice defaults saved over the player's file.
    chmod(ini.c_str(), 0200);
    auto r = tktest::runProgram({PORT_PROGRAM, kAfterSettings[0], kAfterSettings[1]});
    chmod(ini.c_str(), 0644);
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("could not be read (Permission denied); using the defaults for this run, the file is left as it is"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(readFile(ini), "[video]\ntarget_fps=60\n");
}

// Loading never writes settings.ini: a start that ends before any save leaves none behind.
TEST_F(ProgramTest, LoadingTheSettingsWritesNoFile) {
    auto r = tktest::runProgram({PORT_PROGRAM, kAfterSettings[0], kAfterSettings[1]});
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("Could not open the disc image /nonexistent/game.iso given with --disc: "), std::string::npos)
        << r.output;
    // The log shows that the start got as far as the config folder, so settings.ini is not missing
    // merely because the program ended too early.
    EXPECT_TRUE(fs::exists(configFolder() / "last_run.log"));
    EXPECT_FALSE(fs::exists(configFolder() / "settings.ini"));
}

TEST_F(ProgramTest, HelpAndUnknownOptionsEndTheStartBeforeAnyFolderIsMade) {
    auto help = tktest::runProgram({PORT_PROGRAM, "--help"});
    EXPECT_EQ(help.exitCode, 0) << help.output;
    // rfind from position 0 can only match at the very start, so no other line may come before the
    // usage text.
    EXPECT_EQ(help.output.rfind("Usage: tamros-korvath [options]\n", 0), 0u) << help.output;
    auto unknown = tktest::runProgram({PORT_PROGRAM, "--fullscreen", "--bogus"});
    EXPECT_EQ(unknown.exitCode, 2) << unknown.output;
    EXPECT_EQ(unknown.output.rfind("Unknown option --bogus\nUsage: tamros-korvath [options]\n", 0), 0u) << unknown.output;
    EXPECT_TRUE(fs::is_empty(home)) << "folders were made";
}

TEST_F(ProgramTest, RefusesToStartWithoutAHomeFolder) {
    unsetenv("HOME");
    // A fallback to relative paths would show up as new files in this empty working folder.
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
    // Must come before the main thread takes a kind further down; -1 stands for none yet.
    EXPECT_EQ(port::currentThreadKind(), -1);
    tktest::captureStdout();
    // Each kind is applied on a thread of its own, joined before the next starts, so the lines
    // come in order and are complete when the output is read.
    std::thread([] { port::applyThreadPolicy(uint8_t(3)); }).join();
    std::thread([] { port::applyThreadPolicy(port::ThreadKind::Guest); }).join();
    std::thread([] { port::applyThreadPolicy(port::ThreadKind::Timer); }).join();
    std::thread([] { port::applyThreadPolicy(uint8_t(9)); }).join();
    std::string out = tktest::capturedStdout();
    // Four threads give two lines: the plain numbers 3 and 9 add none beyond guest and timer.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
    EXPECT_NE(out.find("[cpu] guest thread: priority "), std::string::npos) << out;
    EXPECT_NE(out.find("[cpu] timer thread: priority "), std::string::npos) << out;
    port::applyThreadPolicy(port::ThreadKind::Audio);
    EXPECT_EQ(port::currentThreadKind(), 5);
    port::sampleCpuClass();
}

} // namespace
} // namespace porttest
