// Installing a staged tree: portable data skipped, old files kept aside and listed, rollback in reverse order
// when a file cannot be moved in or the new program does not start.
#include "updater_fixture.h"

#include "support/captured_output.h"
#include "support/write_override.h"

#include <functional>
#include <map>

namespace updtest {
namespace {

namespace upd = port::update;
using upd::State;

class InstallTest : public UpdaterTest {
protected:
    void SetUp() override {
        UpdaterTest::SetUp();
        staged = game / "upd";
    }
    // Stages the files and installs them. The staged program is a file without exec mode, so the real
    // restart fails (as root too) and the install puts the old version back; atRestart sees the folder
    // with the new files in place.
    upd::Status install(const std::vector<std::pair<std::string, std::string>>& files,
                        std::function<void()> atRestart = {}) {
        writeTree(staged, files);
        upd::testing::setReady(staged, "v1.2.0");
        bool restarted = false;
        upd::testing::setBeforeRestart([&] {
            restarted = true;
            if (atRestart) atRestart();
        });
        tktest::captureStdout();
        upd::installStagedUpdate();
        log = tktest::capturedStdout();
        upd::testing::setBeforeRestart({});
        reachedRestart = restarted;
        return upd::status();
    }
    std::string cleanupList() { return tktest::readFile(game / "update-cleanup.txt"); }
    // Every file of the folder with its content, for a comparison of the whole tree.
    std::map<std::string, std::string> tree(const fs::path& root) {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root))
            out[e.path().lexically_relative(root).string()] = e.is_regular_file() ? tktest::readFile(e.path()) : "/";
        return out;
    }

    fs::path staged;
    std::string log;
    bool reachedRestart = false;
};

constexpr const char* kPutBack = "The new version could not be started (Permission denied); the old version was put back.";

TEST_F(InstallTest, ReplacesFilesKeepsTheOldOnesAsideAndSkipsPortableData) {
    fs::create_directories(game / "portable");
    tktest::writeFile(game / "portable" / "save.gci", "mine");
    tktest::writeFile(game / "update-cleanup.txt", "pending.old\n");
    const auto before = tree(game);
    auto files = releaseFiles("1.2.0");
    files.push_back({"new/data.bin", "new file"});
    files.push_back({"portable/save.gci", "theirs"});
    files.push_back({"portable.txt", ""});
    upd::Status s = install(files, [&] {
        for (const auto& [rel, text] : releaseFiles("1.2.0")) {
            EXPECT_EQ(tktest::readFile(game / rel), text) << rel;
            EXPECT_EQ(tktest::readFile(game / (rel + ".old")), text.substr(0, text.rfind(' ')) + " 1.0.0") << rel;
        }
        EXPECT_EQ(tktest::readFile(game / "new/data.bin"), "new file");
        EXPECT_EQ(tktest::readFile(game / "portable" / "save.gci"), "mine");
        EXPECT_FALSE(fs::exists(game / "portable.txt"));
        EXPECT_FALSE(fs::exists(staged));
        // Earlier pending lines stay in front; one line per replaced file (the walk order is sorted).
        EXPECT_EQ(cleanupList(), "pending.old\nllvm/bin/clang++.old\nllvm/bin/ld.lld.old\npipelines.bin.old\n"
                                 "tamros-korvath.old\n");
    });
    ASSERT_TRUE(reachedRestart) << log;
    EXPECT_NE(log.find("[update] skipped portable/save.gci (portable data)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[update] skipped portable.txt (portable data)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[update] installed 5 files; restarting\n"), std::string::npos) << log;

    // The new program did not start: the folder is as it was, its cleanup list included.
    EXPECT_EQ(s.state, State::Failed);
    EXPECT_EQ(s.message, kPutBack);
    auto after = tree(game);
    after.erase("portable/settings.ini"); // the settings the install saves, in the portable folder
    EXPECT_EQ(after, before);
    EXPECT_NE(log.find("[update] the new version could not be started (Permission denied); putting the old version "
                       "back\n"),
              std::string::npos)
        << log;
}

TEST_F(InstallTest, AnOldAsideFileThatCannotBeRemovedMovesTheNameOn) {
    tktest::writeFile(game / "pipelines.bin.old", "left from an earlier update");
    fs::create_directories(game / "tamros-korvath.old" / "busy"); // a folder with content is not deleted
    upd::Status s = install({{"tamros-korvath", "program 1.2.0"}, {"pipelines.bin", "pipelines 1.2.0"}}, [&] {
        EXPECT_EQ(tktest::readFile(game / "pipelines.bin.old"), "pipelines 1.0.0");
        EXPECT_EQ(tktest::readFile(game / "tamros-korvath.old2"), programFile("program 1.0.0"));
        EXPECT_EQ(cleanupList(), "pipelines.bin.old\ntamros-korvath.old2\n");
    });
    ASSERT_TRUE(reachedRestart) << log;
    EXPECT_EQ(s.message, kPutBack);
    // Each old file returns from the name it was moved to; the list that was not there goes again.
    EXPECT_EQ(tktest::readFile(game / "pipelines.bin"), "pipelines 1.0.0");
    EXPECT_EQ(tktest::readFile(game / "tamros-korvath"), programFile("program 1.0.0"));
    EXPECT_FALSE(fs::exists(game / "pipelines.bin.old"));
    EXPECT_FALSE(fs::exists(game / "tamros-korvath.old2"));
    EXPECT_TRUE(fs::is_directory(game / "tamros-korvath.old" / "busy"));
    EXPECT_FALSE(fs::exists(game / "update-cleanup.txt"));
}

// An old file gone by the time the new program fails to start cannot come back: the player is told so
// rather than that the old version was put back.
TEST_F(InstallTest, AnOldFileThatCannotBePutBackIsSaid) {
    upd::Status s = install({{"tamros-korvath", "program 1.2.0"}, {"pipelines.bin", "pipelines 1.2.0"}},
                            [&] { fs::remove(game / "pipelines.bin.old"); });
    ASSERT_TRUE(reachedRestart) << log;
    EXPECT_EQ(s.state, State::Failed);
    EXPECT_EQ(s.message, "The new version could not be started (Permission denied), and 1 file of the old version "
                         "could not be put back (the log names it). Download the game again from the release page.");
    EXPECT_NE(log.find("[update] rollback of " + (game / "pipelines.bin").string() + " failed: "), std::string::npos)
        << log;
    EXPECT_EQ(tktest::readFile(game / "tamros-korvath"), programFile("program 1.0.0"));
}

TEST_F(InstallTest, AFailureAtTheTenthFileRollsBackTheNine) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 1; i <= 9; i++) {
        std::string name = "f0" + std::to_string(i);
        files.push_back({name, "new " + name});
        if (i % 2) tktest::writeFile(game / name, "old " + name); // odd ones replace a file
    }
    files.push_back({"f10/x", "new f10"});
    tktest::writeFile(game / "f10", "a file where the package wants a folder");
    upd::Status s = install(files);

    EXPECT_EQ(s.state, State::Failed);
    EXPECT_EQ(s.message, "Installing failed (could not install f10/x: Not a directory); the old version was kept.");
    EXPECT_NE(log.find("install failed: could not install f10/x: Not a directory; rolling back 9 files"),
              std::string::npos)
        << log;
    for (int i = 1; i <= 9; i++) {
        std::string name = "f0" + std::to_string(i);
        if (i % 2)
            EXPECT_EQ(tktest::readFile(game / name), "old " + name);
        else
            EXPECT_FALSE(fs::exists(game / name)) << name;
        EXPECT_FALSE(fs::exists(game / (name + ".old"))) << name;
    }
    EXPECT_EQ(tktest::readFile(game / "f10"), "a file where the package wants a folder");
    EXPECT_EQ(tktest::readFile(game / "tamros-korvath"), programFile("program 1.0.0"));
    EXPECT_FALSE(fs::exists(game / "update-cleanup.txt"));
    EXPECT_TRUE(fs::exists(staged)); // kept until the next download or start
}

// The failing file had an old version, already moved aside when its replacement cannot be moved in
// (the staged folder it sits in is read-only): the old version goes back under its own name, as do
// the files installed before it.
TEST_F(InstallTest, AFailingFileGetsItsOwnOldVersionBack) {
    tktest::writeFile(game / "data" / "b.bin", "old b");
    writeTree(staged, {{"a.bin", "new a"}, {"data/b.bin", "new b"}});
    fs::permissions(staged / "data", fs::perms::owner_read | fs::perms::owner_exec);
    upd::Status s;
    {
        tktest::NoWriteOverride asOrdinaryUser; // root would move files out of the read-only folder
        s = install({});
    }
    fs::permissions(staged / "data", fs::perms::owner_all);

    EXPECT_EQ(s.state, State::Failed);
    EXPECT_EQ(s.message, "Installing failed (could not install data/b.bin: Permission denied); the old version was kept.");
    EXPECT_FALSE(fs::exists(game / "data" / "b.bin.old"));
    ASSERT_TRUE(fs::exists(game / "data" / "b.bin")) << "the old version was not put back";
    EXPECT_EQ(tktest::readFile(game / "data" / "b.bin"), "old b");
    EXPECT_FALSE(fs::exists(game / "a.bin"));
    EXPECT_EQ(tktest::readFile(staged / "data" / "b.bin"), "new b");
    EXPECT_FALSE(fs::exists(game / "update-cleanup.txt"));
}

TEST_F(InstallTest, NothingToInstallOrNotReady) {
    fs::create_directories(staged / "empty-folder");
    EXPECT_EQ(install({}).message, "The staged update is empty.");

    upd::setState(State::Available, "");
    upd::installStagedUpdate();
    EXPECT_EQ(upd::status().state, State::Available);
}

TEST(UpdaterInstall, WithinFolder) {
    struct Case {
        const char* path;
        const char* folder;
        bool within;
    } cases[] = {
        {"/g/a/b", "/g", true},
        {"/g", "/g/", true},
        {"/g/a/../b", "/g", true},
        {"/g/../h/x", "/g", false},
        {"/gx/a", "/g", false},
        {"/G/a", "/g", false}, // names differing in case are other folders here
        {"/h", "/g/a", false},
        {"../g/a", "/g", false},
    };
    for (const Case& c : cases) EXPECT_EQ(upd::isWithinFolder(c.path, c.folder), c.within) << c.path;
}

} // namespace
} // namespace updtest
