// Data moves between the system folders and the portable folder: round trips, injected failures, refusals.
#include "port/data_move.h"
#include "port_fixture.h"
#include "support/captured_output.h"

#include <signal.h>

#include <map>

namespace porttest {
namespace {

using tktest::readFile;
using tktest::writeFile;
using Snapshot = std::map<std::string, std::string>;

// Moves a made-up set of player files between the three system folders and the portable folder
// beside the program, and compares the whole test folder before and after. playerData() fills the
// system folders, and snapshot() turns the tree into a map, so one comparison covers names,
// contents and leftovers. Failures, free space and the wait for another process are steered
// through hooks in port::testing that outlive a single test, which is why the fixture resets them
// on both sides. Some tests call the move functions directly; others leave a request file and let
// dataLayout() carry it out. The chosen layout is remembered, so a test that needs a new decision
// calls restart() first.
class DataMoveTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        // An empty function takes the hook out. The resets here and in TearDown() mean that a test
        // which stops early at an ASSERT hands neither its fault nor its short wait limit to the
        // next one.
        port::testing::setFileOpFault({});
        port::testing::setFreeSpaceOverride({});
        port::testing::setProcessWaitLimit(15000);
    }
    void TearDown() override {
        // Hooks may refer to variables of the test body, as the free space override does with its
        // captured freeBytes, so they have to go once that body has ended.
        port::testing::setFileOpFault({});
        port::testing::setFreeSpaceOverride({});
        port::testing::setProcessWaitLimit(15000);
        ShellTest::TearDown();
    }
    fs::path config() const { return home / ".config" / kFolderName; }
    fs::path data() const { return home / ".local/share" / kFolderName; }
    fs::path cache() const { return home / ".cache" / kFolderName; }
    fs::path portable() const { return program / "portable"; }

    // A player's data spread over the three system folders.
    void playerData() {
        writeFile(config() / "settings.ini", "[video]\nmsaa=4\n");
        writeFile(config() / "settings.ini.bak-20260101-101010", "[video]\nmsaa=1\n");
        writeFile(config() / "install.ini", "[install]\nbase=0\n");
        writeFile(config() / "install.ini.tmp", "[install]\nba"); // left by an interrupted write
        // The explicit length keeps the zero byte: seven characters of "[video]" plus the NUL make
        // 8. Built from the plain literal, the string would end before it.
        writeFile(config() / "settings.ini.corrupt", std::string("[video]\0", 8));
        writeFile(config() / "last_run_state.ini", "state=exited\n");
        writeFile(config() / "last_run.log", "log\n");
        // Large enough to be recorded by size and hash in snapshot(), and it lifts the total above
        // the 70000 bytes that the free space test asks for.
        writeFile(data() / "game/GTKE52/module.so", std::string(70000, 'm'));
        // Covers a folder name with a space and content that starts with a zero byte, so a copy
        // that treated data as text would show up.
        writeFile(data() / "USA/Card A/01-GTKE-save.gci", std::string("\0\1\2\3", 4) + "save");
        writeFile(data() / "hidden_korvath/overlay.key", "k");
        writeFile(cache() / "pipeline_cache.db", "pipelines");
        writeFile(cache() / "dawn_cache.db-wal", "w");
    }
    // Every file (with its bytes) and folder under the test's folder.
    Snapshot snapshot() const {
        Snapshot s;
        for (auto it = fs::recursive_directory_iterator(tmp.path()); it != fs::recursive_directory_iterator(); ++it) {
            std::string rel = fs::relative(it->path(), tmp.path()).string();
            // Links are asked about first because is_directory() follows them: a link to a folder
            // would otherwise be recorded as a folder.
            if (it->is_symlink())
                s[rel] = "<link>";
            else if (it->is_directory())
                s[rel] = "<folder>";
            else {
                std::string bytes = readFile(it->path());
                // Up to 64 bytes the content itself is kept, so a failed comparison prints it.
                // Longer files become their size and hash, which is enough here because both
                // snapshots are taken in the same process, where equal strings hash equally.
                s[rel] = bytes.size() <= 64 ? bytes : std::to_string(bytes.size()) + " bytes, hash " +
                                                          std::to_string(std::hash<std::string>()(bytes));
            }
        }
        return s;
    }
};

TEST_F(DataMoveTest, RoundTripPutsEveryFileBackWhereItIsRead) {
    playerData();
    Snapshot before = snapshot();
    std::string error, note;
    // Measured before the move, since the three folders are gone afterwards. The sum is compared
    // with the amount the move prints.
    uint64_t needed = port::folderSize(config()) + port::folderSize(data()) + port::folderSize(cache());
    // One capture spans both moves; it is read after the second, and the messages of both are
    // looked up in the same text.
    tktest::captureStdout();
    ASSERT_TRUE(port::moveDataToPortable(error, note)) << error;
    EXPECT_EQ(note, "");
    EXPECT_EQ(readFile(portable() / "settings.ini"), "[video]\nmsaa=4\n");
    EXPECT_EQ(readFile(portable() / "pipeline_cache.db"), "pipelines");
    EXPECT_TRUE(fs::exists(portable() / "USA/Card A/01-GTKE-save.gci"));
    EXPECT_FALSE(fs::exists(config()));
    EXPECT_FALSE(fs::exists(data()));
    EXPECT_FALSE(fs::exists(cache()));
    EXPECT_FALSE(fs::exists(program / "portable.tk-tmp"));

    writeFile(portable() / ".tk-write-test", "x"); // never carried back
    // The closing snapshot comparison covers this marker too: playerData() writes none, so the
    // move back has to take it away.
    writeFile(program / "portable.txt", "portable\n");
    ASSERT_TRUE(port::moveDataToSystem(error, note)) << error;
    std::string out = tktest::capturedStdout();
    EXPECT_NE(out.find("[data] copied " + port::formatMegabytes(needed) + " into " + portable().string() + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" into the system folders\n"), std::string::npos) << out;
    EXPECT_EQ(snapshot(), before); // settings, run state and logs back in the config folder, caches in the cache
}

// Fails the k-th file operation of a move; counts them all.
struct Injector {
    int failAt;
    int seen = 0;
    // Calls are numbered from 0. With failAt 2, the calls 0 and 1 pass, call 2 reports an I/O
    // error and later calls pass again, so whatever the move does to undo its work meets no second
    // failure.
    std::error_code operator()(port::testing::FileOp, const fs::path&) {
        return seen++ == failAt ? std::make_error_code(std::errc::io_error) : std::error_code();
    }
};

TEST_F(DataMoveTest, AFailureAtAnyStepLeavesTheDataByteIdentical) {
    playerData();
    // The order matters: the first direction ends with a successful move, and that leaves the
    // portable folder filled for the second direction to move back.
    for (bool toPortable : {true, false}) {
        SCOPED_TRACE(toPortable ? "into the portable folder" : "back to the system folders");
        if (!toPortable)
            writeFile(program / "portable.txt", "made by hand\n");
        Snapshot before = snapshot();
        int failures = 0;
        // No end condition is needed: k rises until it lies past the last operation of the move,
        // the fault no longer strikes and the move succeeds.
        for (int k = 0;; ++k) {
            // Shared because the hook keeps its own copy of the lambda; through the pointer, the
            // count made inside the move can still be read here.
            auto injector = std::make_shared<Injector>(Injector{k});
            port::testing::setFileOpFault([injector](port::testing::FileOp op, const fs::path& p) { return (*injector)(op, p); });
            std::string error, note;
            tktest::captureStdout();
            bool ok = toPortable ? port::moveDataToPortable(error, note) : port::moveDataToSystem(error, note);
            tktest::capturedStdout();
            if (ok) {
                // A move of 30 operations uses the numbers 0 to 29, so it first succeeds at k = 30
                // with 30 calls seen. Had operation k been reached and its error ignored, the
                // count would be at least k + 1.
                EXPECT_EQ(injector->seen, k) << "succeeded although operation " << k << " failed";
                break;
            }
            ++failures;
            EXPECT_NE(error.find(std::make_error_code(std::errc::io_error).message()), std::string::npos) << error;
            // Stops the test at once, because every later round relies on the data still being
            // complete.
            ASSERT_EQ(snapshot(), before) << "after a failure at operation " << k << ": " << error;
            // Ends the otherwise open loop if the move keeps failing for a reason other than the
            // injected one.
            ASSERT_LT(k, 200);
        }
        // Guards against a hook that is not consulted: the move would then succeed at k = 0 and
        // the loop would have proved nothing.
        EXPECT_GE(failures, 10);
        port::testing::setFileOpFault({});
    }
    EXPECT_TRUE(fs::exists(config() / "settings.ini"));
    EXPECT_FALSE(fs::exists(portable()));
    EXPECT_FALSE(fs::exists(program / "portable.txt"));
}

TEST_F(DataMoveTest, FreeSpaceMustCoverTheDataPlusTheMarginToTheByte) {
    playerData();
    uint64_t needed = port::folderSize(config()) + port::folderSize(data()) + port::folderSize(cache());
    ASSERT_GT(needed, 70000u);
    uint64_t freeBytes = 0;
    // Captures freeBytes by reference, so assigning to it below changes the answer without
    // installing the hook again.
    port::testing::setFreeSpaceOverride([&](const fs::path&) { return freeBytes; });
    Snapshot before = snapshot();

    // The margin is 67108864 bytes, 64 MiB. One byte less than data plus margin is refused, and
    // the exact sum further down is accepted.
    freeBytes = needed + 67108864 - 1;
    // The status sentence and the error of the move itself are worded differently, and both give
    // the data size without the margin.
    EXPECT_EQ(port::dataMoveStatus(true), "Not enough free space next to the program (" +
                                               port::formatMegabytes(needed) + " needed, " +
                                               port::formatMegabytes(freeBytes) + " free).");
    std::string error, note;
    EXPECT_FALSE(port::moveDataToPortable(error, note));
    EXPECT_EQ(error, "not enough free space in " + program.string() + " (" + port::formatMegabytes(needed) + " needed, " +
                         port::formatMegabytes(freeBytes) + " free)");
    EXPECT_EQ(snapshot(), before);

    freeBytes = needed + 67108864;
    EXPECT_EQ(port::dataMoveStatus(true), "");
    tktest::captureStdout();
    EXPECT_TRUE(port::moveDataToPortable(error, note)) << error;

    // A failed query counts as unlimited space.
    port::testing::setFreeSpaceOverride({});
    freeBytes = 0;
    EXPECT_TRUE(port::moveDataToSystem(error, note)) << error;
    tktest::capturedStdout();
}

TEST_F(DataMoveTest, LinksAndNamesHeldTwiceStopTheMoveAndKeepTheSources) {
    playerData();
    // The refusal concerns the link itself; its target plays no part in the expected message.
    fs::create_symlink("/etc/hostname", data() / "shortcut");
    Snapshot before = snapshot();
    std::string error, note;
    EXPECT_FALSE(port::moveDataToPortable(error, note));
    EXPECT_EQ(error, "could not copy " + (data() / "shortcut").string() + ": it is a symbolic link, which a move does not carry");
    EXPECT_EQ(snapshot(), before);

    // Each obstacle is removed before the next is set up, so the error can be put down to a single
    // cause. The snapshot is taken again because the tree has changed.
    fs::remove(data() / "shortcut");
    // The config folder holds an install.ini as well. Files from the top of each system folder
    // land side by side in the portable folder, so one would overwrite the other.
    writeFile(cache() / "install.ini", "twice");
    before = snapshot();
    EXPECT_FALSE(port::moveDataToPortable(error, note));
    EXPECT_EQ(error, "two system folders both hold install.ini");
    EXPECT_EQ(snapshot(), before);

    fs::remove(cache() / "install.ini");
    // Even a file of zero bytes makes the folder count as not empty.
    writeFile(portable() / "x", "");
    EXPECT_FALSE(port::moveDataToPortable(error, note));
    EXPECT_EQ(error, portable().string() + " already exists and is not empty");
    fs::remove(portable() / "x"); // an empty portable folder does not block
    tktest::captureStdout();
    EXPECT_TRUE(port::moveDataToPortable(error, note)) << error;
    tktest::capturedStdout();
}

TEST_F(DataMoveTest, MovingBackKeepsLauncherLogsUnlessThePortableFolderHasNewer) {
    writeFile(portable() / "settings.ini", "s");
    writeFile(portable() / "last_run.log", "new log");
    // Logs alone do not make the config folder count as holding data, so the move goes ahead. The
    // portable log replaces this one although it was written first, so the choice does not rest on
    // file times.
    writeFile(config() / "last_run.log", "old log");
    writeFile(config() / "previous_run.log", "older log");
    std::string error, note;
    tktest::captureStdout();
    ASSERT_TRUE(port::moveDataToSystem(error, note)) << error;
    tktest::capturedStdout();
    EXPECT_EQ(readFile(config() / "last_run.log"), "new log");
    EXPECT_EQ(readFile(config() / "previous_run.log"), "older log");
    EXPECT_EQ(readFile(config() / "settings.ini"), "s");

    // The first move has put a settings.ini into the config folder, so the same call that
    // succeeded before is now refused.
    writeFile(portable() / "settings.ini", "s2");
    EXPECT_FALSE(port::moveDataToSystem(error, note));
    EXPECT_EQ(error, config().string() + " already holds data (another installation?); move or delete it first");
}

// The 300-character name is longer than the 255 bytes Linux file systems commonly allow for one
// name, so asking for its status gives an error other than "not found".
TEST_F(DataMoveTest, AnEntryWhoseStatusCannotBeReadFailsTheCopy) {
    // Gone between the listing and the copy, or a name the system refuses: never skipped as if it were copied.
    for (const fs::path& source : {tmp / "vanished.gci", tmp / std::string(300, 'n')}) {
        std::string error;
        EXPECT_FALSE(port::copyTree(source, tmp / "copy", error));
        // rfind() with position 0 tests for a prefix. The rest is the system's reason, which
        // differs between the two sources.
        EXPECT_EQ(error.rfind("could not copy " + source.string() + ": ", 0), 0u) << error;
        EXPECT_FALSE(fs::exists(tmp / "copy"));
    }
}

TEST(MovedFiles, ConfigurationFilesGoBackToTheConfigFolder) {
    struct Case {
        const char* name;
        port::MovedFileKind kind;
    };
    using K = port::MovedFileKind;
    // Matching is exact and case-sensitive: a known name may be followed by a dot and more, but
    // "settings.ini2" and "install.inix.tmp" are other names. What fits neither group counts as
    // data, such as "game" or "pipeline_cache" without its ending.
    const Case cases[] = {{"settings.ini", K::Config},         {"settings.ini.tmp", K::Config},
                          {"settings.ini.bak-20260101-000000", K::Config}, {"install.ini", K::Config},
                          {"settings.ini.corrupt", K::Config}, {"install.ini.tmp", K::Config},
                          {"last_run_state.ini", K::Config},   {"last_run.log", K::Config},
                          {"previous_run.log", K::Config},     {".last_exit_status", K::Config},
                          {"pipeline_cache.db", K::Cache},     {"dawn_cache.db-shm", K::Cache},
                          {"Settings.ini", K::Data},           {"settings.ini2", K::Data},
                          {"install.inix.tmp", K::Data},       {"game", K::Data},
                          {"pipeline_cache", K::Data}};
    for (const Case& c : cases)
        EXPECT_EQ(port::classifyMovedFile(c.name), c.kind) << c.name;
}

TEST_F(DataMoveTest, PendingRequestIsCarriedOutBeforeTheLayoutIsChosen) {
    playerData();
    // Windows line ends are accepted in the request, and a process id of 0 does not hold up the
    // move.
    writeFile(program / ".tk-data-move", "to-portable\r\npid=0\r\n");
    tktest::captureStdout();
    // This first call does the move and then picks the layout, so it already reports portable
    // mode.
    const port::DataLayout& layout = port::dataLayout();
    std::string out = tktest::capturedStdout();
    EXPECT_TRUE(layout.portable);
    EXPECT_FALSE(layout.moveFailed);
    EXPECT_EQ(layout.moveMessage, "The data was moved into the portable folder. ");
    EXPECT_NE(out.find("[data] moving the data into the portable folder\n"), std::string::npos) << out;
    // The request is used up, otherwise the next start would try the move again.
    EXPECT_FALSE(fs::exists(program / ".tk-data-move"));
    EXPECT_TRUE(fs::exists(portable() / "settings.ini"));

    // The restart replaces the requesting program in place: its own id needs no waiting.
    restart();
    writeFile(program / ".tk-data-move", "to-system\npid=" + std::to_string(getpid()) + "\n");
    fs::remove(program / "portable.txt");
    tktest::captureStdout();
    // Waiting for its own id could not succeed and would use up the whole 15 s limit set in
    // SetUp(), so staying under 5 s shows that there was no wait.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(port::dataLayout().portable);
    tktest::capturedStdout();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(port::dataLayout().moveMessage, "The data was moved back to the system folder. ");

    restart();
    // An unknown direction moves nothing and gives no message, but the request file is still
    // removed.
    writeFile(program / ".tk-data-move", "sideways\npid=0\n");
    EXPECT_EQ(port::dataLayout().moveMessage, "");
    EXPECT_FALSE(fs::exists(program / ".tk-data-move"));
}

TEST_F(DataMoveTest, NoMoveWhileThePreviousInstanceStillRuns) {
    playerData();
    Snapshot before = snapshot();
    pid_t other = fork();
    // The child sleeps until it is killed and must not return into the test runner, or the
    // remaining tests would run twice.
    if (other == 0) {
        pause();
        _exit(0);
    }
    writeFile(program / ".tk-data-move", "to-portable\npid=" + std::to_string(other) + "\n");
    before.erase(".tk-data-move");
    // Shortens the wait from 15 s to 50 ms, as the child will not end by itself.
    port::testing::setProcessWaitLimit(50);
    tktest::captureStdout();
    const port::DataLayout& layout = port::dataLayout();
    tktest::capturedStdout();
    // Killed before the checks, so a failing one leaves no process behind.
    kill(other, SIGKILL);
    // Collects the ended child. Until then its id stays taken, and the last check expects it to be
    // gone.
    waitpid(other, nullptr, 0);
    EXPECT_TRUE(layout.moveFailed);
    EXPECT_EQ(layout.moveMessage, "Moving the data into the portable folder failed: the previous instance of the game "
                                  "(process " + std::to_string(other) + ") is still running. Nothing was changed; the "
                                  "data is where it was.");
    EXPECT_FALSE(layout.portable);
    Snapshot after = snapshot();
    // This one file in the config folder is left out of the comparison; erase() does nothing if it
    // is absent.
    after.erase("home/.config/" + std::string(kFolderName) + "/.tk-write-test");
    // The first snapshot predates the request file, so equality also shows that a failed request
    // is removed.
    EXPECT_EQ(after, before);
    EXPECT_TRUE(port::waitForProcessExit(uint32_t(other), 1000)); // ended now
}

TEST_F(DataMoveTest, StatusSentencesFollowTheLayout) {
    EXPECT_EQ(port::dataMoveStatus(false), "This installation is not portable.");
    // A plain file with the folder's name blocks the move just as a filled folder does.
    writeFile(program / "portable", "a file");
    EXPECT_EQ(port::dataMoveStatus(true), portable().string() + " already exists and is not empty.");

    fs::remove(program / "portable");
    // The earlier status calls may already have fixed the layout, so the variable set next needs a
    // fresh start to count.
    restart();
    setenv("TK_PORTABLE", "1", 1);
    tktest::captureStdout();
    ASSERT_TRUE(port::dataLayout().portable);
    tktest::capturedStdout();
    EXPECT_EQ(port::dataMoveStatus(true), "This installation is already portable.");
    EXPECT_EQ(port::dataMoveStatus(false), "Portable mode is forced by the environment variable TK_PORTABLE=1; remove it first.");
    unsetenv("TK_PORTABLE");
    restart();
    tktest::captureStdout();
    ASSERT_TRUE(port::dataLayout().portable); // the folder beside the program now asks for it
    tktest::capturedStdout();
    // An empty file is enough for the system folder to count as holding data.
    writeFile(data() / "game/x", "");
    EXPECT_EQ(port::dataMoveStatus(false), data().string() +
                                               " already holds data (another installation of the game?). Move or "
                                               "delete it first; nothing is overwritten.");
}

} // namespace
} // namespace porttest
