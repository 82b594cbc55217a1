// The menu's folder and page opener: what a failed xdg-open is said as, beside its button and in the run
// log, and that collecting its end never holds the menu's thread.
#include "port/opener.h"
#include "port/child_process.h"
#include "port_fixture.h"
#include "support/captured_output.h"
#include "support/child_run.h"
#include "support/saved_env.h"
#include "support/wait_until.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

namespace porttest {
namespace {

using tktest::readFile;
using tktest::writeFile;

class OpenerTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        port::setupRunLogs();
    }
    void TearDown() override {
        port::detail::setOpenerProgram("xdg-open");
        ShellTest::TearDown();
    }
    // A stand-in opener: a shell script in the test's folder.
    fs::path standIn(const std::string& name, const std::string& body) {
        const fs::path script = tmp / name;
        writeFile(script, "#!/bin/sh\n" + body);
        fs::permissions(script, fs::perms::owner_all);
        return script;
    }
    // Waits for the end of the opener's program (its stand-in ends at once) or for `seconds`.
    static bool ended(const port::Opener& opener, int seconds = 10) {
        return tktest::waitUntil([&] { return !opener.busy(); }, std::chrono::seconds(seconds));
    }
    std::string runLog() const { return readFile(configFolder() / "last_run.log"); }
};

// Each way an open fails is said in the player's words beside the button (no xdg-open, no program set up for
// folders or pages, a program that failed, a signal), with what xdg-open said in the log; one that worked
// says nothing.
TEST_F(OpenerTest, EachFailureIsSaidBesideTheButtonAndInTheLog) {
    const fs::path folder = tmp / "packs";
    const std::string page = "https://example.invalid/releases/tag/v2";
    struct Case {
        const char* name;
        std::string program; // the opener started
        bool page;
        std::string said;    // beside the button; empty: nothing
        std::string logged;  // what the log line adds after it
    };
    const std::string noMethod = "xdg-open: no method available for opening '" + folder.string() + "'";
    const std::vector<Case> cases = {
        {"it worked", standIn("works", "exit 0\n").string(), false, "", ""},
        {"no xdg-open", (tmp / "not installed" / "xdg-open").string(), false,
         "Could not open the packs folder: this system has no program to open folders with (xdg-open is not "
         "installed). Open it yourself: " + folder.string(),
         ""},
        {"no file manager", standIn("none", "echo \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n").string(),
         false,
         "Could not open the packs folder: no file manager is set up to open it (xdg-open found none). Open it "
         "yourself: " + folder.string(),
         " (xdg-open said: " + noMethod + ")"},
        {"no web browser", standIn("nobrowser", "echo 'first line'\necho 'second line' >&2\nexit 3\n").string(), true,
         "Could not open the packs folder: no web browser is set up to open it (xdg-open found none). Open it in "
         "your web browser: " + page,
         " (xdg-open said: first line second line)"},
        {"the file manager failed", standIn("failed", "exit 4\n").string(), false,
         "Could not open the packs folder: the file manager xdg-open started for it failed. Open it yourself: " +
             folder.string(),
         ""},
        {"a signal", standIn("killed", "kill -9 $$\n").string(), false,
         "Could not open the packs folder: xdg-open was ended by signal 9. Open it yourself: " + folder.string(), ""},
        {"another exit code", standIn("seven", "exit 7\n").string(), true,
         "Could not open the packs folder: xdg-open ended with exit code 7. Open it in your web browser: " + page, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        port::detail::setOpenerProgram(c.program);
        port::Opener opener("the packs folder");
        tktest::captureStdout();
        if (c.page)
            opener.openPage(page);
        else
            opener.openFolder(folder);
        const bool end = ended(opener);
        const std::string out = tktest::capturedStdout();
        ASSERT_TRUE(end) << "the opener's end was never collected";
        EXPECT_EQ(opener.failure(), c.said);
        if (c.said.empty()) continue;
        EXPECT_NE(out.find("[menu] " + c.said + c.logged + "\n"), std::string::npos) << out;
        EXPECT_NE(runLog().find("[menu] " + c.said + c.logged + "\n"), std::string::npos) << runLog();
    }
    EXPECT_TRUE(fs::is_directory(folder)) << "the folder is made before it is shown";
}

// A folder that cannot be made is said at once, with why, and no opener is started for it.
TEST_F(OpenerTest, AFolderThatCannotBeMadeIsSaidAndNothingIsStarted) {
    const fs::path ran = tmp / "ran";
    port::detail::setOpenerProgram(standIn("records", "touch '" + ran.string() + "'\n").string());
    const fs::path file = tmp / "a file";
    writeFile(file, "in the way");
    port::Opener opener("the dump folder");
    tktest::captureStdout();
    opener.openFolder(file / "dump");
    const std::string out = tktest::capturedStdout();
    const std::string said = "Could not open the dump folder: it could not be made (Not a directory). Open it "
                             "yourself: " + (file / "dump").string();
    EXPECT_EQ(opener.failure(), said);
    EXPECT_FALSE(opener.busy()) << "no opener is started for a folder that cannot be shown";
    EXPECT_NE(out.find("[menu] " + said + "\n"), std::string::npos) << out;
    EXPECT_NE(runLog().find("[menu] " + said + "\n"), std::string::npos) << runLog();
    EXPECT_EQ(readFile(file), "in the way");
    EXPECT_FALSE(fs::exists(ran)) << "no opener is started for a folder that cannot be shown";
}

// The menu's thread never waits for the opener: open returns while it still runs, a later open's result
// replaces an earlier one's, and an opener that leaves a helper holding its output (a file manager it
// started) is found to have ended when it ends, not when the helper does.
TEST_F(OpenerTest, TheMenuNeverWaitsForTheOpener) {
    const fs::path go = tmp / "go";
    const fs::path gaveUp = tmp / "gave up";
    // Fails by itself after 10 s: an open that waited for it ends the test then.
    port::detail::setOpenerProgram(
        standIn("waits", "for i in $(seq 100); do [ -e '" + go.string() + "' ] && exit 3; sleep 0.1; done\ntouch '" +
                             gaveUp.string() + "'\nexit 3\n")
            .string());
    port::Opener opener("the packs folder");
    opener.openFolder(tmp / "packs");
    EXPECT_FALSE(fs::exists(gaveUp)) << "the open waited for the opener";
    EXPECT_EQ(opener.failure(), "") << "nothing said while it runs";
    writeFile(go, "");
    ASSERT_TRUE(ended(opener));
    EXPECT_NE(opener.failure().find("no file manager is set up"), std::string::npos) << opener.failure();

    // The next open clears the last failure; its own result is what the button shows. The opener ends only
    // once that was looked at: ended at once, it would have said its own failure already.
    const fs::path helperPid = tmp / "helper.pid";
    const fs::path leave = tmp / "leave";
    port::detail::setOpenerProgram(
        standIn("leaves", "sleep 120 &\necho $! > '" + helperPid.string() + "'\necho leaving\nfor i in $(seq 100); do [ -e '" +
                              leave.string() + "' ] && break; sleep 0.1; done\nexit 4\n")
            .string());
    opener.openFolder(tmp / "packs");
    EXPECT_EQ(opener.failure(), "");
    writeFile(leave, "");
    const bool end = ended(opener);
    if (fs::exists(helperPid)) ::kill(std::stoi(readFile(helperPid)), SIGKILL);
    ASSERT_TRUE(end) << "the opener's end waited for the helper that holds its output";
    EXPECT_NE(opener.failure().find("the file manager xdg-open started for it failed"), std::string::npos)
        << opener.failure();
}

// Whether the process runs (not ended, nor a zombie waiting to be reaped).
bool runs(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t name = text.rfind(')');
    return name != std::string::npos && name + 2 < text.size() && text[name + 2] != 'Z';
}

// A launcher (kde-open, gio open, xdg-open's generic path) starts the file manager and returns: the file
// manager lives on and prints after the opener's end and after the game's, and each of its lines goes
// somewhere without ending it (a pipe whose reader had gone would end it at its next line, SIGPIPE). What
// it writes takes a few KiB however much it writes, for as long as it lives: the first lines are kept, and
// 8 MiB more take nothing.
TEST_F(OpenerTest, WhatTheOpenerLeavesRunningPrintsPastTheOpenersEndAndTheGamesAndLives) {
    const fs::path bin = tmp / "bin";
    fs::create_directories(bin);
    const std::string t = tmp.path().string();
    // Each step waits for the test's file, 30 s at most, so nothing is left behind when the test fails.
    const auto waitFor = [&](const char* file) {
        return "for i in $(seq 1500); do [ -e '" + t + "/" + file + "' ] && break; sleep 0.02; done\n";
    };
    writeFile(tmp / "file-manager",
              "#!/bin/sh\necho 'file manager started'\n" + waitFor("print-1") + "echo \"after the opener's end\" && touch '" +
                  t + "/said-1'\n" + waitFor("print-2") + "echo \"after the game's end\" >&2 && { head -c 8388608 /dev/zero; touch '" +
                  t + "/said-2'; }\n" + waitFor("quit"));
    fs::permissions(tmp / "file-manager", fs::perms::owner_all);
    writeFile(bin / "xdg-open", "#!/bin/sh\n'" + t + "/file-manager' &\necho $! > '" + t +
                                    "/file-manager.pid'\necho \"opened $1\"\nexit 0\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    tktest::SavedEnv savedPath{"PATH"};
    setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
    port::detail::setOpenerProgram("xdg-open");

    // The file manager, orphaned when xdg-open ends, becomes this process's child: its end can be read.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    pid_t manager = 0;
    struct Cleanup {
        pid_t& manager;
        bool reaped = false;
        ~Cleanup() {
            if (manager > 0 && !reaped) {
                int status = 0;
                ::kill(manager, SIGKILL);
                tktest::endedWithin(manager, 10, &status);
            }
            prctl(PR_SET_CHILD_SUBREAPER, 0);
        }
    } cleanup{manager};
    const auto managerPid = [&] {
        if (manager == 0 && fs::exists(tmp / "file-manager.pid") && !readFile(tmp / "file-manager.pid").empty())
            manager = std::stoi(readFile(tmp / "file-manager.pid"));
        return manager;
    };
    const auto saidOrEnded = [&](const char* said) {
        return tktest::waitUntil([&] { return fs::exists(tmp / said) || !runs(managerPid()); }, std::chrono::seconds(20));
    };
    // The game: it opens the folder, sees xdg-open end, lets the file manager print once, and ends.
    const int game = tktest::exitCodeInChild([&] {
        port::Opener opener("the packs folder");
        opener.openFolder(tmp / "packs");
        if (!ended(opener) || !opener.failure().empty()) return 2;
        writeFile(tmp / "print-1", "");
        return saidOrEnded("said-1") ? 0 : 3;
    });
    EXPECT_EQ(game, 0) << "the game's open did not end as it should";
    ASSERT_GT(managerPid(), 0) << "the stand-in xdg-open did not start the file manager";
    const bool printedAfterTheOpener = fs::exists(tmp / "said-1");
    writeFile(tmp / "print-2", "");
    saidOrEnded("said-2");
    const bool printedAfterTheGame = fs::exists(tmp / "said-2");
    // Where its lines went: its standard output as it holds it now.
    const std::string fd1 = "/proc/" + std::to_string(manager) + "/fd/1";
    struct stat st {};
    const bool regular = stat(fd1.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    const uint64_t takes = uint64_t(st.st_blocks) * 512;
    // Its first lines: all of them, where what it wrote went where it should.
    std::string lines(regular ? 64 << 10 : 0, '\0');
    std::ifstream(fd1, std::ios::binary).read(lines.data(), std::streamsize(lines.size()));
    writeFile(tmp / "quit", "");
    int status = 0;
    const bool reaped = tktest::endedWithin(manager, 30, &status);
    cleanup.reaped = true;

    ASSERT_TRUE(reaped) << "the file manager did not end when told to";
    EXPECT_TRUE(printedAfterTheOpener) << "the file manager did not live past its line after xdg-open's end";
    EXPECT_TRUE(printedAfterTheGame) << "the file manager did not live past its line after the game's end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the file manager ended "
        << (WIFSIGNALED(status) ? "by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")"
                                : "with exit code " + std::to_string(WEXITSTATUS(status)));
    EXPECT_TRUE(regular) << "its output is no file";
    EXPECT_LE(takes, port::kDetachedOutputKept + 4096) << "what it wrote takes more than the opener keeps";
    for (const char* line : {"file manager started\n", "after the opener's end\n", "after the game's end\n"})
        EXPECT_NE(lines.find(line), std::string::npos) << line << " is not where its output went:\n" << lines;
}

} // namespace
} // namespace porttest
