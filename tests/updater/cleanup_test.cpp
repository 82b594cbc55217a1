// The start-up removal of what an install left: listed ".old" files only, inside the folder, links never followed.
#include "support/captured_output.h"
#include "updater_fixture.h"

namespace updtest {
namespace {

namespace upd = port::update;

// Each test lays out files in a scratch game folder, writes the list update-cleanup.txt and calls
// run(), then checks the printed line, the files that remain and the list itself. The retry
// setting lives outside the fixture, so TearDown resets it for whatever test runs next.
class CleanupTest : public UpdaterTest {
protected:
    void SetUp() override {
        UpdaterTest::SetUp();
        // With no delay, the entry that cannot be deleted does not slow the test down.
        upd::testing::setCleanupRetry(3, std::chrono::milliseconds(0));
    }
    void TearDown() override {
        upd::testing::setCleanupRetry(0, {});
        UpdaterTest::TearDown();
    }
    std::string run() {
        tktest::captureStdout();
        upd::oldFileCleanupThread(game, game / "update-cleanup.txt");
        return tktest::capturedStdout();
    }
};

TEST_F(CleanupTest, ListedOldFilesGoAndTheListWithThem) {
    // The upd and update.tmp folders are not in the list, yet they are expected to go too.
    writeTree(game, {{"tamros-korvath.old", "old"}, {"llvm/bin/clang++.old", "old"}, {"llvm/bin/ld.lld.old2", "old"},
                     {"upd/leftover/part", "x"}, {"update.tmp/y", "y"}});
    // The list mixes a CRLF ending, an empty line, backslash separators and a file that does not
    // exist; none of them may count as a failure.
    tktest::writeFile(game / "update-cleanup.txt",
                      "tamros-korvath.old\r\n\nllvm/bin/clang++.old\nllvm\\bin\\ld.lld.old2\ngone.old\n");
    EXPECT_EQ(run(), "[update] removed the previous version's files\n");
    for (const char* f : {"tamros-korvath.old", "llvm/bin/clang++.old", "llvm/bin/ld.lld.old2", "upd", "update.tmp",
                          "update-cleanup.txt"})
        EXPECT_FALSE(fs::exists(game / f)) << f;
    EXPECT_EQ(tktest::readFile(game / "tamros-korvath"), programFile("program 1.0.0"));
}

TEST_F(CleanupTest, EntriesOutsideTheRulesAreIgnoredAndDropped) {
    fs::path outside = tmp / "outside";
    writeTree(outside, {{"outside.old", "keep"}, {"passwd.old", "keep"}, {"target.old", "keep"}});
    writeTree(game, {{"settings.ini", "keep"}, {"notes.old.txt", "keep"}, {"Shout.OLD", "keep"}});
    fs::create_directory_symlink(outside, game / "linked");
    fs::create_symlink(outside / "target.old", game / "pointer.old");
    // Entries in order: a parent path, an absolute path, no .old suffix, .old in mid-name, upper
    // case, a path through a linked folder, and a link itself.
    tktest::writeFile(game / "update-cleanup.txt", "../outside/outside.old\n" + (outside / "passwd.old").string() +
                                                       "\nsettings.ini\nnotes.old.txt\nShout.OLD\nlinked/passwd.old\n"
                                                       "pointer.old\n");
    run();
    for (const char* f : {"outside.old", "passwd.old", "target.old"})
        EXPECT_EQ(tktest::readFile(outside / f), "keep") << f;
    for (const char* f : {"settings.ini", "notes.old.txt", "Shout.OLD"}) EXPECT_EQ(tktest::readFile(game / f), "keep") << f;
    // A listed link is removed itself; what it points to stays.
    EXPECT_FALSE(fs::exists(fs::symlink_status(game / "pointer.old")));
    // Refused entries are not kept for a later start, so no list remains.
    EXPECT_FALSE(fs::exists(game / "update-cleanup.txt"));
}

TEST_F(CleanupTest, WhatCannotBeDeletedStaysListed) {
    fs::create_directories(game / "busy.old" / "inside"); // a folder with content is not deleted
    writeTree(game, {{"free.old", "x"}});
    tktest::writeFile(game / "update-cleanup.txt", "free.old\nbusy.old\n");
    // Of two entries free.old goes and busy.old stays, hence the count of 1.
    EXPECT_EQ(run(), "[update] 1 old files still in use; deleted at a later start\n");
    EXPECT_FALSE(fs::exists(game / "free.old"));
    EXPECT_TRUE(fs::exists(game / "busy.old"));
    // The list is rewritten with just the entry still to delete.
    EXPECT_EQ(tktest::readFile(game / "update-cleanup.txt"), "busy.old\n");
    EXPECT_FALSE(fs::exists(game / "update-cleanup.txt.tmp"));
}

} // namespace
} // namespace updtest
