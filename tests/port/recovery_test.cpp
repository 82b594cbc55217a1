// Run state and start-up recovery: counting failed starts and crashes, the question, the remedies.
#include "port/run_state.h"
#include "port/settings/settings.h"
#include "port_fixture.h"
#include "support/captured_output.h"
#include "support/special_files.h"

#include <sys/stat.h>

#include <ctime>

#include <fstream>

namespace porttest {
namespace {

using tktest::readFile;
using tktest::writeFile;

// The tests lay down the record of a supposed last run, play a start inside this process with
// start(), and check the record read back, the [recovery] lines and the files touched. The
// decision first counts how the last run ended into a new record, then acts on an answer:
// TK_RECOVERY gives it (0 start normally, 1 reset the settings, 2 rebuild game data, 3 put the
// saves aside), otherwise the question does. Updates such as markRunning and markExited take
// effect only after that decision, so a test that needs them calls start() first.
class RecoveryTest : public ShellTest {
protected:
    fs::path statePath() const { return configFolder() / "last_run_state.ini"; }
    // The version is fixed at 0.0.9, which the expected "last run" lines quote. The leading
    // comment line also checks that the reader passes over such lines.
    void writeState(const std::string& state, const std::string& phase, int failed, int crashes,
                    const std::string& reason = "") {
        writeFile(statePath(), "; comment\nstate=" + state + "\nphase=" + phase + "\nreason=" + reason +
                                   "\nversion=0.0.9\nfailed_starts=" + std::to_string(failed) +
                                   "\ncrashes_in_row=" + std::to_string(crashes) + "\n");
    }
    // Takes the names the card folder would be put aside under during the next minute: each becomes a folder
    // holding one file, so the rename of the card folder fails.
    void takeAsideNames(const fs::path& card, const std::string& file, const std::string& text) {
        // The stamp counts whole seconds, so 60 names cover a minute; the start that follows has
        // to reach its rename within that time.
        for (int k = 0; k < 60; ++k) {
            std::time_t t = std::time(nullptr) + k;
            std::tm local{};
            localtime_r(&t, &local);
            char stamp[32];
            std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
            // The file inside matters: a rename may replace an empty folder, but not one that
            // holds something.
            writeFile(card.string() + " (put aside " + stamp + ")/" + file, text);
        }
    }
    // One start: returns what it printed.
    std::string start(bool canRebuild = true) {
        // Forgets the folders and the run state held in memory, so that variables set since the
        // last start, such as TK_CARD_DIR, are read and the state file alone tells of the last
        // run.
        restart();
        port::setupRunLogs();
        // Capturing begins after the logs are set up, so the returned text holds only what the
        // decision printed.
        tktest::captureStdout();
        port::decideRecovery(canRebuild);
        return tktest::capturedStdout();
    }
};

TEST_F(RecoveryTest, HowTheLastRunEnded) {
    struct Case {
        const char* name;
        const char* state; // null: no file
        const char* phase;
        int failed, crashes;
        int newFailed, newCrashes;
        const char* line; // expected "[recovery] the last run" line, or "" for none
        bool asked;
    };
    // A run that ended in start-up adds one to the failed starts and any other ending sets them to
    // 0; a crash adds one to the crashes in a row and any other ending sets those to 0. The
    // question comes after a crash or from the second failed start on: a start left unfinished
    // with 0 failed gives 1 and no question, with 1 it gives 2 and the question.
    const Case cases[] = {
        {"first start", nullptr, "", 0, 0, 0, 0, "", false},
        {"clean exit", "exited", "play", 3, 4, 0, 0, "", false},
        {"killed in play", "running", "play", 0, 1, 0, 0,
         "[recovery] the last run (0.0.9) ended without a clean exit (closed or killed) in play; failed starts in a row 0, crashes in a row 0",
         false},
        {"one unfinished start", "starting", "startup", 0, 0, 1, 0,
         "[recovery] the last run (0.0.9) ended during start-up in startup; failed starts in a row 1, crashes in a row 0",
         false},
        {"second unfinished start", "starting", "startup", 1, 0, 2, 0,
         "[recovery] the last run (0.0.9) ended during start-up in startup; failed starts in a row 2, crashes in a row 0",
         true},
        {"crash in play", "crashed", "play", 0, 2, 0, 3,
         "[recovery] the last run (0.0.9) ended with a crash in play: abort(); failed starts in a row 0, crashes in a row 3",
         true},
        {"crash at start", "crashed", "startup", 1, 0, 2, 1,
         "[recovery] the last run (0.0.9) ended with a crash in startup: abort(); failed starts in a row 2, crashes in a row 1",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(statePath());
        if (c.state)
            writeState(c.state, c.phase, c.failed, c.crashes, std::string(c.state) == "crashed" ? "abort()" : "");
        std::string out = start();
        auto now = port::readRunState();
        // The new record is on disk as "starting" with its counters before anything else runs, so
        // a start that dies without another update is still counted by the next one.
        EXPECT_EQ(now.state, "starting");
        EXPECT_EQ(now.phase, "startup");
        EXPECT_EQ(now.failedStarts, c.newFailed);
        EXPECT_EQ(now.crashesInRow, c.newCrashes);
        if (*c.line)
            EXPECT_NE(out.find(std::string(c.line) + "\n"), std::string::npos) << out;
        else
            EXPECT_EQ(out.find("[recovery] the last run"), std::string::npos) << out;
        // With TK_BACKGROUND the question answers "start normally".
        EXPECT_EQ(out.find("[recovery] starting normally") != std::string::npos, c.asked) << out;
    }
}

TEST_F(RecoveryTest, RecordThroughARun) {
    port::markRunning(); // before the decision: nothing happens
    EXPECT_FALSE(fs::exists(statePath()));
    start();
    EXPECT_EQ(readFile(statePath()),
              "; How the last run of Tamro's Korvath Recompiled ended: the next start reads it to offer recovery\n"
              "state=starting\nphase=startup\nreason=\nversion=" +
                  port::currentRunState().version + "\nfailed_starts=0\ncrashes_in_row=0\n");

    // The prefix counts towards the limit: 29 characters of prefix and 637 of text are cut to 500
    // in all. CR and LF become one blank each, hence the two blanks before "loading".
    std::string hang = "no progress for 15 s during\r\nloading " + std::string(600, 'x');
    port::setHangReason(hang.c_str());
    auto r = port::readRunState();
    EXPECT_EQ(r.reason.size(), 500u);
    EXPECT_EQ(r.reason.rfind("the game stopped responding: no progress for 15 s during  loading", 0), 0u) << r.reason;

    port::markRunning();
    r = port::readRunState();
    EXPECT_EQ(r.state, "running");
    EXPECT_EQ(r.phase, "play");
    EXPECT_EQ(r.reason.size(), 500u) << "a hang reason stays after the run counts as running";
    port::setHangReason(nullptr); // only while starting
    EXPECT_EQ(port::readRunState().reason.size(), 500u);

    port::setFatalReason("[recomp FATAL] bad\nthing");
    // The fatal reason set just before wins over the text given here, and it replaces the hang
    // reason. The second call, as from a terminate handler following an abort, leaves the record
    // as it is.
    port::markCrashed("abort()");
    port::markCrashed("std::terminate");
    r = port::readRunState();
    EXPECT_EQ(r.state, "crashed");
    EXPECT_EQ(r.reason, "[recomp FATAL] bad thing");
    // A crash is final for the run: going back to "running" would make the next start see a kill
    // in play and drop the crash count to 0.
    port::markRunning();
    EXPECT_EQ(port::readRunState().state, "crashed");
    // The main thread's shutdown after a fatal error on another thread (the window closed, a quit while
    // the error box is up) keeps the crash for the next start.
    EXPECT_TRUE(port::crashRecorded());
    port::markExited();
    r = port::readRunState();
    EXPECT_EQ(r.state, "crashed");
    EXPECT_EQ(r.reason, "[recomp FATAL] bad thing");
    // The phase was still "play" when the crash was recorded, so it counts as a crash in a row but
    // not as a failed start.
    EXPECT_NE(start().find("[recovery] the last run (" + r.version +
                           ") ended with a crash in play: [recomp FATAL] bad thing; failed starts in a row 0, crashes "
                           "in a row 1\n[recovery] starting normally\n"),
              std::string::npos);
    // The crash belongs to the run before; if the new start kept the mark, the markExited below
    // would be held back too.
    EXPECT_FALSE(port::crashRecorded());

    port::markExited();
    r = port::readRunState();
    EXPECT_EQ(r.state, "exited");
    EXPECT_EQ(r.reason, "");
    EXPECT_EQ(r.failedStarts, 0);
}

TEST_F(RecoveryTest, CrashWithoutFatalReasonUsesItsOwnText) {
    start();
    // With neither a fatal reason nor a text, a fixed word is stored, so that the question still
    // has something to show.
    port::markCrashed(nullptr);
    EXPECT_EQ(port::readRunState().reason, "crash");
}

TEST_F(RecoveryTest, ReadingIsStrictAboutKeys) {
    // One rule per line: a CR at the end is dropped, a blank before the equals sign makes it
    // another key so phase stays empty, a value that is no number reads as 0, the last of two
    // equal keys wins (5, not 2), and a line without an equals sign is passed over.
    writeFile(statePath(), "state=running\r\nphase = play\nfailed_starts=x\ncrashes_in_row=2\ncrashes_in_row=5\nbogus\n");
    auto r = port::readRunState();
    EXPECT_EQ(r.state, "running");
    EXPECT_EQ(r.phase, "");
    EXPECT_EQ(r.failedStarts, 0);
    EXPECT_EQ(r.crashesInRow, 5);
}

TEST_F(RecoveryTest, QuestionText) {
    // The fields are state, phase, reason, version, failed starts and crashes in a row. The
    // opening sentence depends on the first two and on the count: a crash in play, several
    // unfinished starts and a single crashed start are each worded differently.
    port::RunState crashPlay{"crashed", "play", "abort()", "1", 0, 1};
    std::string m = port::recoveryMessage(crashPlay, false);
    EXPECT_EQ(m.rfind("Tamro's Korvath Recompiled stopped with an error last time:\n\nabort()\n\nUsually", 0), 0u) << m;
    // The rebuild is offered only when the second argument allows it.
    EXPECT_EQ(m.find("Rebuild game data"), std::string::npos);
    EXPECT_NE(m.find("last_run.log and previous_run.log in " + configFolder().string() + " have the details"),
              std::string::npos);
    port::RunState unfinished{"starting", "startup", "", "1", 2, 0};
    m = port::recoveryMessage(unfinished, true);
    // Without a reason its paragraph is left out, and the opening runs straight on to "Usually".
    EXPECT_EQ(m.rfind("The last starts of Tamro's Korvath Recompiled did not finish\n\nUsually", 0), 0u) << m;
    EXPECT_NE(m.find("Rebuild game data: recompile"), std::string::npos);
    port::RunState crashStart{"crashed", "startup", "", "1", 1, 1};
    EXPECT_EQ(port::recoveryMessage(crashStart, true).rfind("The last start of Tamro's Korvath Recompiled stopped", 0), 0u);
}

TEST_F(RecoveryTest, ResetSettingsKeepsABackup) {
    // Any value but the default 30 would do; the reset has to be visible both in memory and
    // against the backup.
    port::settings().video.target_fps = 120;
    ASSERT_TRUE(port::saveSettings());
    std::string before = readFile(configFolder() / "settings.ini");
    // A clean exit asks no question, so this shows that TK_RECOVERY is acted on even when nothing
    // went wrong.
    writeState("exited", "play", 0, 0);
    setenv("TK_RECOVERY", "1", 1);
    std::string out = start();
    EXPECT_EQ(out.find("[recovery] the last run"), std::string::npos);
    EXPECT_EQ(port::settings().video.target_fps, 30);
    // The end of the backup's name is not known here, so the folder is searched by its beginning;
    // exactly one may be found.
    std::vector<fs::path> backups;
    for (auto& e : fs::directory_iterator(configFolder()))
        if (e.path().filename().string().rfind("settings.ini.bak-", 0) == 0)
            backups.push_back(e.path());
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(readFile(backups[0]), before);
    EXPECT_NE(out.find("[recovery] settings.ini saved as " + backups[0].filename().string() + "\n"), std::string::npos);
    EXPECT_NE(out.find("[recovery] settings reset to the defaults\n"), std::string::npos);
    EXPECT_NE(readFile(configFolder() / "last_run.log").find("[recovery] settings reset to the defaults"),
              std::string::npos);

    setenv("TK_RECOVERY", "0", 1);
    // The start before left one unfinished start behind, which alone would not bring up the
    // question; the line appears because the variable gives an answer.
    EXPECT_NE(start().find("[recovery] starting normally"), std::string::npos);
}

TEST_F(RecoveryTest, RebuildGameDataRemovesModulesOverlaysAndCaches) {
    fs::path data = home / ".local/share" / kFolderName;
    fs::path cache = home / ".cache" / kFolderName;
    writeFile(data / "game/GTKE52/module.so", "m");
    writeFile(data / "hidden_korvath/usa/manifest.txt", "h");
    // The saves lie in the same data folder as the game data to be removed, and other.bin beside
    // the caches: both must survive, so neither folder may be cleared as a whole.
    writeFile(data / "USA/Card A/save.gci", "keep");
    writeFile(cache / "pipeline_cache.db", "p");
    writeFile(cache / "dawn_cache.db-wal", "d");
    writeFile(cache / "other.bin", "keep");
    setenv("TK_RECOVERY", "2", 1);
    std::string out = start(false);
    EXPECT_TRUE(fs::exists(data / "game")) << "answer 2 without canRebuild does nothing";
    EXPECT_EQ(out.find("[recovery]"), std::string::npos) << out;

    out = start(true);
    EXPECT_FALSE(fs::exists(data / "game"));
    EXPECT_FALSE(fs::exists(data / "hidden_korvath"));
    EXPECT_FALSE(fs::exists(cache / "pipeline_cache.db"));
    EXPECT_FALSE(fs::exists(cache / "dawn_cache.db-wal"));
    EXPECT_TRUE(fs::exists(cache / "other.bin"));
    EXPECT_TRUE(fs::exists(data / "USA/Card A/save.gci"));
    // The text is matched as one piece: each removed folder has its line, in this order, while the
    // removed cache files have none before the closing line.
    EXPECT_NE(out.find("[recovery] removed " + (data / "game").string() + "\n[recovery] removed " +
                       (data / "hidden_korvath").string() + "\n[recovery] game data and shader caches will be rebuilt\n"),
              std::string::npos)
        << out;
}

// The caches in use are those of the folder TK_CACHE_DIR names; one that cannot be removed is said.
TEST_F(RecoveryTest, RebuildGameDataClearsTheNamedCacheFolder) {
    const fs::path named = tmp / "my caches";
    setenv("TK_CACHE_DIR", named.c_str(), 1);
    writeFile(home / ".local/share" / kFolderName / "game/GTKE52/module.so", "m");
    for (const char* name : {"pipeline_cache.db", "pipeline_cache.db-wal", "pipeline_cache.journal", "dawn_cache.db"})
        writeFile(named / name, "c");
    // A folder with something in it cannot be removed as a single file. Unlike a permission, this
    // also stops root.
    writeFile(named / "dawn_cache.db-shm/in the way", "a folder where the file would be");
    writeFile(named / "other.bin", "keep");
    setenv("TK_RECOVERY", "2", 1);
    const std::string out = start();
    for (const char* name : {"pipeline_cache.db", "pipeline_cache.db-wal", "pipeline_cache.journal", "dawn_cache.db"})
        EXPECT_FALSE(fs::exists(named / name)) << name;
    EXPECT_TRUE(fs::exists(named / "other.bin"));
    EXPECT_NE(out.find("[recovery] " + (named / "dawn_cache.db-shm").string() + " could not be removed: "),
              std::string::npos)
        << out;
    // One cache file that stays does not end the rebuild: the others are gone and the closing line
    // still comes.
    EXPECT_NE(out.find("[recovery] game data and shader caches will be rebuilt\n"), std::string::npos) << out;
}

TEST_F(RecoveryTest, CardFoldersNeverComeFromTheCurrentFolder) {
    fs::path cwd = tmp / "cwd";
    tktest::writeFile(cwd / "USA/Card A/x.gci", "x");
    tktest::writeFile(home / ".local/share" / kFolderName / "EUR/Card B/y.gci", "y");
    fs::path before = fs::current_path();
    // Cards now lie both below the working folder and in the data folder. A card path taken as
    // relative would find the first and make the count 2.
    fs::current_path(cwd);
    setenv("TK_CARD_DIR", "", 1);
    auto folders = port::cardFolders();
    // The working folder belongs to the whole process, so it is put back before the first check
    // that can leave the test.
    fs::current_path(before);
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0], home / ".local/share" / kFolderName / "EUR/Card B");
}

TEST_F(RecoveryTest, PutSavesAside) {
    fs::path cards = tmp / "cards";
    setenv("TK_CARD_DIR", cards.c_str(), 1);
    setenv("TK_RECOVERY", "3", 1);
    EXPECT_EQ(start().find("[recovery] memory card"), std::string::npos) << "no card folders: no line";

    writeFile(cards / "USA/Card A/a.gci", "a");
    writeFile(cards / "JAP/Card B/b.gci", "b");
    ASSERT_EQ(port::cardFolders().size(), 2u);
    std::string out = start();
    EXPECT_FALSE(fs::exists(cards / "USA/Card A"));
    EXPECT_FALSE(fs::exists(cards / "JAP/Card B"));
    std::vector<std::string> aside;
    // Walking USA before JAP fixes the order of the names found, so aside[0] below is the American
    // card.
    for (auto& region : {"USA", "JAP"})
        for (auto& e : fs::directory_iterator(cards / region))
            aside.push_back(e.path().filename().string());
    ASSERT_EQ(aside.size(), 2u);
    EXPECT_EQ(aside[0].rfind("Card A (put aside ", 0), 0u);
    EXPECT_EQ(readFile(cards / "USA" / aside[0] / "a.gci"), "a");
    EXPECT_NE(out.find("[recovery] memory card " + (cards / "USA/Card A").string() + " moved to " + aside[0]),
              std::string::npos)
        << out;
}

// A card that cannot be renamed is copied, and the original may go only once the copy is complete.
// This test makes the copying itself fail; the next one damages a copy that had succeeded.
TEST_F(RecoveryTest, SavesStayWhenTheirCopyCannotBeCompleted) {
    fs::path cards = tmp / "cards";
    setenv("TK_CARD_DIR", cards.c_str(), 1);
    setenv("TK_RECOVERY", "3", 1);
    writeFile(cards / "USA/Card A/a.gci", "a");
    // A folder of the target's name already holds another a.gci: the rename fails and so does the copy.
    takeAsideNames(cards / "USA/Card A", "a.gci", "other");
    std::string out = start();
    EXPECT_NE(out.find("[recovery] memory card " + (cards / "USA/Card A").string() + " could not be moved"),
              std::string::npos)
        << out;
    EXPECT_EQ(readFile(cards / "USA/Card A/a.gci"), "a");
}

TEST_F(RecoveryTest, SavesStayWhenTheirCopyDoesNotReadBackTheSame) {
    fs::path cards = tmp / "cards";
    setenv("TK_CARD_DIR", cards.c_str(), 1);
    setenv("TK_RECOVERY", "3", 1);
    const std::string save(4096, 's');
    writeFile(cards / "USA/Card A/a.gci", save);
    // The target name is a folder holding another file: the rename fails, the copy into it succeeds, and the
    // copy is then damaged behind the copier's back with its size kept.
    takeAsideNames(cards / "USA/Card A", "other.gci", "o");
    int copies = 0;
    port::testing::setSaveCopyHook([&](const fs::path& copy) {
        // The same 4096 bytes in length but other content: comparing sizes would accept this copy
        // and delete the only good save.
        writeFile(copy / "a.gci", std::string(4096, 'x'));
        ++copies;
    });
    std::string out = start();
    // Removed before the checks, because the hook refers to the local counter and a failing
    // ASSERT_EQ leaves the test at once.
    port::testing::setSaveCopyHook({});
    // Proves that the copy was really made and damaged; had the rename worked, the checks below
    // would say nothing about reading back.
    ASSERT_EQ(copies, 1);
    EXPECT_NE(out.find("[recovery] memory card " + (cards / "USA/Card A").string() + " could not be moved"),
              std::string::npos)
        << out;
    EXPECT_EQ(readFile(cards / "USA/Card A/a.gci"), save);
}

TEST_F(RecoveryTest, CountersFromTheStateFileNeverWrap) {
    const struct {
        const char* failed;
        const char* crashes;
        int32_t failedRead, crashesRead;
    } cases[] = {
        {"2147483647", "2147483647", INT32_MAX, INT32_MAX},
        {"99999999999999999999", "4294967297", INT32_MAX, INT32_MAX},
        {"-5", "-2147483648", 0, 0},
        {" 7x", "+3", 7, 3},
        {"x", "", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failed);
        writeFile(statePath(), std::string("state=crashed\nphase=startup\nfailed_starts=") + c.failed +
                                   "\ncrashes_in_row=" + c.crashes + "\n");
        auto last = port::readRunState();
        EXPECT_EQ(last.failedStarts, c.failedRead);
        EXPECT_EQ(last.crashesInRow, c.crashesRead);
        std::string out = start();
        auto now = port::readRunState();
        // Both counters go up because the state is a crash in start-up. At INT32_MAX they stay:
        // one more would overflow, and a negative count could keep the question from being asked.
        EXPECT_EQ(now.failedStarts, c.failedRead == INT32_MAX ? INT32_MAX : c.failedRead + 1);
        EXPECT_EQ(now.crashesInRow, c.crashesRead == INT32_MAX ? INT32_MAX : c.crashesRead + 1);
        EXPECT_NE(out.find("[recovery] starting normally"), std::string::npos) << "the question is still asked: " << out;
    }
}

TEST_F(RecoveryTest, UpdatesBeforeTheDecisionChangeNothing) {
    writeState("running", "play", 0, 0);
    port::setFatalReason("x");
    port::markCrashed("abort()");
    port::markExited();
    port::setHangReason("y");
    // The file still tells of the last run, which the decision has yet to read; had markExited
    // been written, a killed run would pass for a clean exit.
    EXPECT_EQ(port::readRunState().state, "running");
}

TEST_F(RecoveryTest, RestartRecordsACleanExitFirst) {
    start();
    fs::path out = tmp / "args.txt";
    setenv("PORT_ECHO_ARGS_OUT", out.c_str(), 1);
    // A restart that works replaces the calling process, so it is tried in a child. The 42 is
    // reached only if the call comes back; the expected 0 is the exit code of the program started
    // in its place.
    int rc = tktest::exitCodeInChild([] {
        port::restartWithSetup(false, PORT_ECHO_ARGS);
        return 42;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(port::readRunState().state, "exited");
}

// A restart the system refuses leaves this run going on: its record says so again, so that a later crash or
// kill is seen at the next start, as it was before the restart was tried.
TEST_F(RecoveryTest, ARestartThatDidNotHappenKeepsTheRunsRecord) {
    // One crash in a row here becomes 2 at the start below, and that 2 has to be found again after
    // the failed restart.
    writeState("crashed", "play", 0, 1);
    setenv("TK_RECOVERY", "0", 1);
    start();
    unsetenv("TK_RECOVERY");
    port::markRunning();
    const fs::path missing = tmp / "no-such-program";
    int rc = tktest::exitCodeInChild([&] {
        port::restartWithSetup(false, missing);
        return 7;
    });
    // The child's 7 shows that the call returned instead of ending the process.
    EXPECT_EQ(rc, 7);
    const auto now = port::readRunState();
    EXPECT_EQ(now.state, "running");
    EXPECT_EQ(now.phase, "play");
    EXPECT_EQ(now.crashesInRow, 2);
}

// A named pipe at the run state's file holds no start: the record is neither read nor written, each said
// once at start, and the later updates of the run return at once too. The pipe stays as it was.
TEST_F(RecoveryTest, APipeAtTheStateFileHoldsNoStart) {
    fs::create_directories(configFolder());
    // Opening a pipe usually waits for someone at its other end, so a plain open of the state file
    // would hang the start here.
    ASSERT_EQ(mkfifo(statePath().c_str(), 0600), 0);
    std::string out;
    const auto took = tktest::timeUnblocked(
        [&] {
            out = start();
            port::markRunning();
            port::setHangReason("x");
            port::markExited();
        },
        statePath().string(), std::chrono::seconds(5));
    ASSERT_TRUE(took.has_value()) << "the start waited on the pipe\n" << out;
    const std::string p = statePath().string();
    EXPECT_NE(out.find("[recovery] the last run's record " + p +
                       " could not be read (it is a named pipe, not a regular file); no recovery is offered for it"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[recovery] this run's record is not kept: " + p + " is a named pipe, not a regular file"),
              std::string::npos)
        << out;
    // Writing a new file and renaming it over the old one would not hang, but it would replace the
    // pipe; this check rules that out.
    EXPECT_TRUE(fs::is_fifo(statePath()));
}

} // namespace
} // namespace porttest
