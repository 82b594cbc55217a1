// The menu's folder and page opener: what a failed xdg-open is said as, beside its button and in the run
// log, and that collecting its end never holds the menu's thread.
#include "port/opener.h"
#include "port_fixture.h"
#include "support/captured_output.h"
#include "support/wait_until.h"

#include <signal.h>
#include <sys/stat.h>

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

    // The next open clears the last failure; its own result is what the button shows.
    const fs::path helperPid = tmp / "helper.pid";
    port::detail::setOpenerProgram(
        standIn("leaves", "sleep 120 &\necho $! > '" + helperPid.string() + "'\necho leaving\nexit 4\n").string());
    opener.openFolder(tmp / "packs");
    EXPECT_EQ(opener.failure(), "");
    const bool end = ended(opener);
    if (fs::exists(helperPid)) ::kill(std::stoi(readFile(helperPid)), SIGKILL);
    ASSERT_TRUE(end) << "the opener's end waited for the helper that holds its output";
    EXPECT_NE(opener.failure().find("the file manager xdg-open started for it failed"), std::string::npos)
        << opener.failure();
}

} // namespace
} // namespace porttest
