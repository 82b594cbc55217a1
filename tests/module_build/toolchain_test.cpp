// Finding the tools and running them from a short folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "fixtures.h"
#include "port/data_dirs.h"
#include "setup/toolchain.h"
#include "support/captured_output.h"

namespace {

using namespace mbtest;

// Replaces PATH for the lifetime of the object and puts the old value back on leaving the scope,
// even when a fatal check returns early.
class PathEnv {
public:
    // The old value is copied before setenv runs, as the pointer from getenv may not survive the
    // change. A missing PATH is taken as empty text, because a string cannot be built from null.
    explicit PathEnv(const std::string& value) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        setenv("PATH", value.c_str(), 1);
    }
    ~PathEnv() { setenv("PATH", old_.c_str(), 1); }

private:
    std::string old_;
};

TEST(FindLlvmBin, ToolsBesideTheProgramWinOverTheVariable) {
    Sandbox box;
    // Both folders hold a full set of tools, so the order of the search alone decides.
    fakeToolchain(box.programDir() / "llvm/bin");
    fakeToolchain(box.root() / "other");
    setenv("TK_LLVM_DIR", (box.root() / "other").c_str(), 1);
    fs::path clang, lld;
    std::string error;
    ASSERT_TRUE(setup::findLlvmBin(clang, lld, error)) << error;
    EXPECT_EQ(clang, box.programDir() / "llvm/bin/clang++");
    EXPECT_EQ(lld, box.programDir() / "llvm/bin/ld.lld");
}

TEST(FindLlvmBin, AFolderWithOnlyTheCompilerIsPassedOver) {
    Sandbox box;
    fakeToolchain(box.root() / "other");
    // The linker is left out here: a folder counts only when it has both tools, and the search
    // goes on to the next one.
    writeScript(box.programDir() / "llvm/bin/clang++", "exit 0\n");
    setenv("TK_LLVM_DIR", (box.root() / "other").c_str(), 1);
    fs::path clang, lld;
    std::string error;
    ASSERT_TRUE(setup::findLlvmBin(clang, lld, error)) << error;
    EXPECT_EQ(clang, box.root() / "other/clang++");
}

TEST(FindLlvmBin, CandidateOrderAndPathEntries) {
    Sandbox box;
    setenv("TK_LLVM_DIR", "/opt/llvm", 1);
    // Of these six entries just /usr/local/bin and /usr/bin are kept. The empty one between the
    // two colons would also mean the current folder.
    PathEnv path("relative/bin::\"/quoted/bin\":/usr/local/bin:./bin:/usr/bin");
    std::vector<fs::path> c = setup::llvmCandidateFolders();
    // Relative entries (which would run a compiler from the current folder) are
    // dropped; quoted entries stay as they are and so are never found.
    std::vector<fs::path> expected = {box.programDir() / "llvm/bin", "/opt/llvm", setup::kSystemLlvmBin,
                                      "/usr/local/bin", "/usr/bin"};
    // Comparing whole lists checks the order as well: the program's own folder, the variable, the
    // system folder, then PATH.
    EXPECT_EQ(c, expected);
}

TEST(FindLlvmBin, NothingFoundSaysWhat) {
    Sandbox box;
    setenv("TK_LLVM_DIR", (box.root() / "none").c_str(), 1);
    PathEnv path("/nonexistent-folder");
    // This machine's own LLVM must not be found.
    setup::testing::setSystemLlvmBin(box.root() / "no-system-llvm");
    fs::path clang, lld;
    std::string error;
    EXPECT_FALSE(setup::findLlvmBin(clang, lld, error));
    // Put back before the text is compared, so the override does not reach later tests; the last
    // check shows that an empty path restores the default.
    setup::testing::setSystemLlvmBin({});
    EXPECT_EQ(error, "The bundled compiler (llvm/bin/clang++ and ld.lld next to the game) is missing. Reinstall the "
                     "game, or set TK_LLVM_DIR to an LLVM bin directory.");
    EXPECT_EQ(setup::systemLlvmBin(), fs::path(setup::kSystemLlvmBin));
}

// A tool whose path has exactly `length` characters.
fs::path toolOfLength(const fs::path& root, size_t length, const std::string& name) {
    fs::path dir = root / "deep";
    // With a root of 20 characters, length 250 and "clang++", `dir` has 25 and left is 250 - 25 -
    // 1 - 7 = 217, filled by folders of 60, 60, 60 and 33 letters with a separator each. `length`
    // must exceed the fixed parts, or this unsigned value wraps round.
    size_t left = length - dir.string().size() - 1 - name.size(); // folders still to add, separators included
    if (left == 1) dir = root / "deep2", left--;                   // no folder fits in one character
    while (left > 0) {
        size_t n = std::min<size_t>(left - 1, 60);
        // Never leaves a single character over, which no folder could fill. With 62 left, 60
        // letters would leave 1, so 59 are taken and the remaining 2 become a separator and one
        // letter.
        if (left - (n + 1) == 1) n--;
        dir /= std::string(n, 'd');
        left -= n + 1;
    }
    fs::path tool = dir / name;
    writeScript(tool, "exit 0\n");
    EXPECT_EQ(tool.string().size(), length);
    return tool;
}

TEST(ShortenCompilerPath, ThresholdReuseAndUpdate) {
    Sandbox box;
    // 250 characters is the longest path that is left as it is; 251 below is the first to be
    // replaced.
    fs::path at250 = toolOfLength(box.root(), 250, "clang++");
    fs::path tool = at250;
    std::string error;
    ASSERT_TRUE(setup::shortenCompilerPath(tool, error)) << error;
    EXPECT_EQ(tool, at250);

    const fs::path at251 = toolOfLength(box.root() / "x", 251, "clang++");
    const fs::path target = port::dataDir() / "llvm/clang++";
    tool = at251;
    tktest::captureStdout();
    ASSERT_TRUE(setup::shortenCompilerPath(tool, error)) << error;
    std::string out = tktest::capturedStdout();
    EXPECT_EQ(tool, target);
    EXPECT_NE(out.find("is 251 characters long (deeper than the compiler accepts); linked to"), std::string::npos)
        << out;
    struct stat a{}, b{};
    stat(at251.c_str(), &a);
    stat(target.c_str(), &b);
    // The same inode means one file under two names, so nothing was copied.
    EXPECT_EQ(a.st_ino, b.st_ino) << "a hard link";

    // A second build reuses it and says nothing.
    tool = at251;
    tktest::captureStdout();
    ASSERT_TRUE(setup::shortenCompilerPath(tool, error)) << error;
    EXPECT_EQ(tktest::capturedStdout(), "");
    EXPECT_EQ(tool, target);

    // An updated tool (a new file: another size) replaces the old link.
    fs::remove(at251);
    writeScript(at251, "echo updated\nexit 0\n");
    tool = at251;
    tktest::captureStdout();
    ASSERT_TRUE(setup::shortenCompilerPath(tool, error)) << error;
    EXPECT_NE(tktest::capturedStdout(), "");
    EXPECT_EQ(tktest::readFile(target), tktest::readFile(at251));
}

TEST(ShortenCompilerPath, CopiesAcrossVolumes) {
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no second volume";
    Sandbox box;
    // The process id keeps test programs that run at the same time out of each other's folder.
    const fs::path shm = fs::path("/dev/shm") / ("tk-tool-" + std::to_string(getpid()));
    fs::create_directories(shm);
    // Hard links cannot cross file systems, so a tool on this one has to be copied.
    fs::path tool = toolOfLength(shm, 260, "ld.lld");
    const fs::path source = tool;
    std::string error;
    tktest::captureStdout();
    bool ok = setup::shortenCompilerPath(tool, error);
    std::string out = tktest::capturedStdout();
    // Cleared before the fatal check, so a failure leaves nothing behind; the copy is then looked
    // at with its source already gone.
    fs::remove_all(shm);
    ASSERT_TRUE(ok) << error;
    EXPECT_NE(out.find("; copied to "), std::string::npos) << out;
    EXPECT_EQ(tool, port::dataDir() / "llvm/ld.lld");
    EXPECT_TRUE(fs::status(tool).permissions() != fs::perms::none);
}

TEST(ShortenCompilerPath, TargetTooDeep) {
    Sandbox box;
    fs::path tool = toolOfLength(box.root() / "t", 251, "clang++");
    // Split into two folders because a single name is limited to 255 bytes on common file systems.
    // Together they exceed 250 characters, so a link below them would be too long as well.
    const std::string deepHome = (box.root() / std::string(200, 'h')).string() + "/" + std::string(60, 'i');
    fs::create_directories(deepHome);
    // Moves the data folder, where the short link would go, below the deep path.
    setenv("XDG_DATA_HOME", deepHome.c_str(), 1);
    std::string error;
    EXPECT_FALSE(setup::shortenCompilerPath(tool, error));
    EXPECT_NE(error.find("is 251 characters long (at most 250)"), std::string::npos) << error;
}

} // namespace
