// The build driver with stand-in tools: steps, installs, failures and cancel.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "fixtures.h"
#include "port/data_dirs.h"
#include "recompiler/ppc_builder.h"
#include "recompiler/recompiler.h"
#include "setup/module_build.h"
#include "setup/module_key.h"
#include "support/captured_output.h"
#include "support/covered_folder.h"
#include "support/write_override.h"

namespace {

using namespace mbtest;

// Every test here runs the real setup::buildGameModule on a hand-made image record, with shell
// scripts as compiler and linker and a temporary data folder. The progress callback fills `steps`,
// and `cancel` and `error` carry the other two channels between a test and the build.
class BuildDriver : public ::testing::Test {
protected:
    void SetUp() override {
        texts.symbolMap = smallSymbolMap();
        texts.hooks = "";
        // The override is handed over by pointer, and tests that edit `texts` later expect the
        // next build to see the edit. `texts` must therefore outlive the override.
        setup::testing::overrideEmbeddedTexts(&texts);
        makeImage(image, smallDol(), 0);
        // The lock keeps `steps` whole should reports come from more than one thread. Tests read
        // it without the lock, but only after build() has returned.
        progress.progress = [this](const std::string& s, float f) {
            std::lock_guard lock(mutex);
            steps.push_back({s, f});
        };
        progress.cancel = &cancel;
    }
    // gtest runs this before the fixture's members are destroyed, so the override never points at
    // a dead `texts`.
    void TearDown() override { setup::testing::overrideEmbeddedTexts(nullptr); }
    // The extra lines are spliced into the scripts ahead of the write of the output file, so an
    // `exit` in them gives a tool that fails without output. Sandbox puts TK_LLVM_DIR back
    // afterwards.
    void tools(const std::string& clangExtra = "", const std::string& lldExtra = "") {
        fakeToolchain(box.root() / "llvm", clangExtra, lldExtra);
        setenv("TK_LLVM_DIR", (box.root() / "llvm").c_str(), 1);
    }
    bool build() { return setup::buildGameModule(image, progress, error); }

    Sandbox box;
    setup::testing::EmbeddedTextOverride texts;
    setup::DiscImage image;
    setup::BuildProgress progress;
    std::atomic<bool> cancel{false};
    std::mutex mutex;
    std::vector<std::pair<std::string, float>> steps;
    std::string error;
};

TEST_F(BuildDriver, InstallsModuleDigestAndKey) {
    tools();
    tktest::captureStdout();
    ASSERT_TRUE(build()) << error;
    std::string out = tktest::capturedStdout();
    EXPECT_NE(out.find("[setup] building the GTKE52 game module with "), std::string::npos) << out;
    EXPECT_NE(out.find("[setup] game module built in "), std::string::npos) << out;

    const fs::path dir = setup::moduleDir(0);
    EXPECT_EQ(tktest::readFile(dir / "module.so"), "module bytes");
    EXPECT_EQ(tktest::readFile(dir / "module.key"), setup::computeModuleKey(image));
    EXPECT_EQ(tktest::readFile(dir / "module.sha256"), setup::fileSha256(dir / "module.so"));
    EXPECT_TRUE(tktest::readFile(dir / "recompiler.log").ends_with("\n"));
    // Sandbox unset TK_KEEP_BUILD, so this is the default: the work folder goes once the module is
    // installed.
    EXPECT_FALSE(fs::exists(dir / "build"));
    EXPECT_TRUE(setup::isModuleCurrent(image));

    // 32 chunks, the function table and module_rt.cpp.
    ASSERT_GE(steps.size(), 4u + 34u);
    // Beside the 34 per-source reports there are four others: two before them, two after. With
    // exactly 38 steps, the sources take indices 2 to 35, so size() - 3 is the last source, where
    // the compile share of the bar ends at 0.95.
    EXPECT_EQ(steps.front(), std::make_pair(std::string("Translating the game code"), 0.0f));
    EXPECT_EQ(steps[1], std::make_pair(std::string("Compiling the game"), 0.02f));
    EXPECT_EQ(steps[steps.size() - 3].first, "Compiling the game (34/34)");
    EXPECT_FLOAT_EQ(steps[steps.size() - 3].second, 0.95f);
    EXPECT_EQ(steps[steps.size() - 2], std::make_pair(std::string("Linking the game module"), 0.96f));
    EXPECT_EQ(steps.back(), std::make_pair(std::string("Done"), 1.0f));
}

TEST_F(BuildDriver, KeepBuildKeepsTheFolderAndRebuildReplacesTheModule) {
    tools();
    // Being set is what counts, not the value: even "0" keeps the folder.
    setenv("TK_KEEP_BUILD", "0", 1);
    tktest::captureStdout();
    ASSERT_TRUE(build()) << error;
    const fs::path dir = setup::moduleDir(0);
    EXPECT_TRUE(fs::exists(dir / "build/src/func_table.cpp"));
    EXPECT_TRUE(fs::exists(dir / "build/include/recomp/module_abi.h"));
    EXPECT_TRUE(fs::exists(dir / "build/obj/module_rt.log"));
    struct stat before{};
    stat((dir / "module.so").c_str(), &before);
    ASSERT_TRUE(build()) << error;
    tktest::capturedStdout();
    struct stat after{};
    stat((dir / "module.so").c_str(), &after);
    // Writing into the old file would keep its inode. With a rename, the old and new files exist
    // side by side until the switch, so their inodes must differ.
    EXPECT_NE(before.st_ino, after.st_ino) << "the new module was renamed over the old one";
    EXPECT_TRUE(setup::isModuleCurrent(image));
}

// The player's module leaves out the processor's NaN rule, which costs a test of every arithmetic
// result: its sources are the recompiler's without the rule, which a function of float arithmetic
// tells from those with it.
TEST_F(BuildDriver, ThePlayersModuleIsBuiltWithoutTheNanRule) {
    using namespace rctest;
    // fadds f1,f2,f3; fmul f4,f1,f5; blr
    makeImage(image, makeDol({{0x80003100, {0xEC22182Au, 0xFC810172u, blr()}}}), 0);
    // Three instructions of 4 bytes each make the 12. This replaces the map from SetUp, which
    // describes the two functions of smallDol instead.
    texts.symbolMap = sym("arith", 0x80003100, 12);
    tools();
    setenv("TK_KEEP_BUILD", "1", 1);
    tktest::captureStdout();
    ASSERT_TRUE(build()) << error;
    tktest::capturedStdout();

    // Indexed by the bool `exact`: 0 holds the sources without the rule, 1 those with it.
    std::string sources[2];
    for (const bool exact : {false, true}) {
        tkrc::Input in;
        in.dol = image.dol;
        in.version = "GTKE52";
        in.symbols = setup::embeddedSymbolMap(0);
        in.splits = setup::embeddedSplits(0);
        in.hooks = setup::embeddedHooks();
        in.exactNans = exact;
        tkrc::Output out;
        std::string why;
        ASSERT_TRUE(tkrc::recompile(in, out, why)) << why;
        // The file name goes in front of each text, so a text under the wrong name also shows as a
        // difference. The order of out.files has to match that of outputFileNames(), which the
        // loop over the built files follows.
        for (const auto& [name, text] : out.files) sources[exact] += name + "\n" + text;
    }
    // Without this check, a sample that the rule does not touch would let the comparison below
    // pass whichever way the module was built.
    ASSERT_NE(sources[false], sources[true]) << "the NaN rule changes nothing in these sources";
    std::string built;
    for (const std::string& name : tkrc::outputFileNames())
        built += name + "\n" + tktest::readFile(setup::moduleDir(0) / "build/src" / name);
    // The comparison sits inside EXPECT_TRUE so that a failure prints one short phrase; EXPECT_EQ
    // would print both source texts.
    EXPECT_TRUE(built == sources[false]) << (built == sources[true] ? "built with the NaN rule" : "built from other sources");
}

TEST_F(BuildDriver, AFailingSourceReportsTheFirstFailureAndLinksNothing) {
    // The pattern is matched against the whole command line, and the script exits before it writes
    // an object. The checks below leave the rest of the source's name open, so they hold for
    // whichever matching source is reported.
    tools("case \"$*\" in *funcs_0*) echo \"broken source\"; exit 3;; esac\n");
    tktest::captureStdout();
    EXPECT_FALSE(build());
    tktest::capturedStdout();
    EXPECT_TRUE(error.starts_with("Compiling funcs_0")) << error;
    EXPECT_TRUE(error.ends_with(".cpp failed (exit 3):\nbroken source\n")) << error;
    // The search starts at 1 to step over the message's own first word; a hit further on would be
    // a second failure.
    EXPECT_EQ(error.find("Compiling", 1), std::string::npos) << "one failure only";
    EXPECT_FALSE(fs::exists(setup::moduleDir(0) / "build/link.log"));
    EXPECT_FALSE(fs::exists(setup::moduleDir(0) / "module.so"));
}

TEST_F(BuildDriver, CancelStopsRunningCompilersAndLinksNothing) {
    const fs::path fifo = box.root() / "started";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Each compiler starts a helper that would run for a minute and announces it.
    tools(announcedHelper(fifo));
    bool ok = true;
    auto start = std::chrono::steady_clock::now();
    tktest::captureStdout();
    // The build needs its own thread because this one has to read the fifo, where each script
    // blocks until there is a reader. `ok` is read only after join().
    std::thread t([&] { ok = build(); });
    // `cancel` is set as soon as the first helper id arrives, while compilers are running. Ids of
    // helpers that have ended before the watch opens count as gone.
    ProcessWatch helpers(readAnnouncedPids(fifo, [&] { cancel = true; }));
    t.join();
    tktest::capturedStdout();
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "Cancelled.");
    // The helpers sleep for 60 seconds and their scripts wait for them, so an end within 50 shows
    // that the compilers were stopped and not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(50));
    EXPECT_FALSE(fs::exists(setup::moduleDir(0) / "build/link.log"));
    // The compilers' process groups went with them.
    EXPECT_EQ(helpers.survivors(20000), std::vector<int>{});
}

TEST_F(BuildDriver, CancelBeforeCompilingLeavesTheErrorAlone) {
    tools();
    // Set before the build starts, the flag still lets the translation write its sources; the
    // build stops before the first compile. Unlike a cancel during compiling, which reports
    // "Cancelled.", this one leaves `error` as it was.
    cancel = true;
    error = "unchanged";
    tktest::captureStdout();
    EXPECT_FALSE(build());
    tktest::capturedStdout();
    EXPECT_EQ(error, "unchanged");
    EXPECT_TRUE(fs::exists(setup::moduleDir(0) / "build/src/funcs.h"));
    EXPECT_FALSE(fs::exists(setup::moduleDir(0) / "build/obj/module_rt.log"));
}

TEST_F(BuildDriver, LinkFailureShowsTheLogHead) {
    // The script prints 3000 letters and exits with 5, while the message is expected to carry just
    // the first 2000 of them.
    tools("", "head -c 3000 /dev/zero | tr '\\0' L\nexit 5\n");
    tktest::captureStdout();
    EXPECT_FALSE(build());
    tktest::capturedStdout();
    EXPECT_EQ(error, "Linking the game module failed (exit 5):\n" + std::string(2000, 'L'));
    EXPECT_FALSE(fs::exists(setup::moduleDir(0) / "module.so"));
}

TEST_F(BuildDriver, RecompilerAndWriteFailures) {
    tools();
    tktest::captureStdout();
    // The symbol map knows only `first` and `second`, so this hook matches no function and the
    // recompiler refuses it before any tool runs.
    texts.hooks = "not_a_function us\n";
    EXPECT_FALSE(build());
    tktest::capturedStdout();
    EXPECT_TRUE(error.starts_with("Recompiling main.dol failed: hooks.txt names functions")) << error;

    // The module folder is a file: nothing can be written below it.
    texts.hooks = "";
    // The failed build above may have left a folder here, and a plain file can take the path only
    // once that is gone.
    fs::remove_all(setup::moduleDir(0));
    tktest::writeFile(setup::moduleDir(0), "in the way");
    tktest::captureStdout();
    EXPECT_FALSE(build());
    tktest::capturedStdout();
    EXPECT_EQ(error, "Could not write to " + (setup::moduleDir(0) / "build/src").string() + ": Not a directory");
}

// A pipe or a folder where the build writes the module's key or digest: the failure names that file, which
// the player can remove, not the module folder, which is fine.
TEST_F(BuildDriver, AnInstalledFileThatCannotBeWrittenIsNamed) {
    tools();
    struct Case {
        const char* file;
        bool pipe;
        const char* reason;
    };
    // A plain blocking open of a pipe for writing waits for a reader, so a build that did not look
    // at the file type would hang here and not fail.
    for (const Case& c : {Case{"module.key", true, "it is a named pipe, not a regular file"},
                          Case{"module.sha256", true, "it is a named pipe, not a regular file"},
                          Case{"module.key", false, "Is a directory"}}) {
        SCOPED_TRACE(std::string(c.file) + (c.pipe ? " as a pipe" : " as a folder"));
        const fs::path dir = setup::moduleDir(0);
        // Each case starts from an empty folder, so nothing installed or left by the previous case
        // affects it.
        fs::remove_all(dir);
        fs::create_directories(dir);
        const fs::path at = dir / c.file;
        ASSERT_EQ(c.pipe ? mkfifo(at.c_str(), 0600) : mkdir(at.c_str(), 0700), 0);
        tktest::captureStdout();
        EXPECT_FALSE(build());
        tktest::capturedStdout();
        EXPECT_EQ(error, "Could not write " + at.string() + ": " + c.reason);
        // The build must leave the obstacle as it found it, neither replaced nor removed.
        EXPECT_EQ(fs::status(at).type(), c.pipe ? fs::file_type::fifo : fs::file_type::directory);
    }
    fs::remove_all(setup::moduleDir(0));
}

// A data folder that cannot be written: the build says so with the system's reason for the folder it
// could not make, not a later write's "No such file or directory". A folder without write permission is
// refused to root too (its override dropped); a read-only file system is mounted in a namespace.
TEST_F(BuildDriver, AnUnwritableDataFolderIsNamedWithItsCause) {
    tools();
    const std::string expected = "Could not write to " + (setup::moduleDir(0) / "build/src").string() + ": ";
    {
        SCOPED_TRACE("a folder without write permission");
        const fs::path data = port::dataDir();
        fs::create_directories(data);
        fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec);
        bool built = true;
        tktest::captureStdout();
        {
            // Only the build runs with the override dropped. It ends with this block, and the
            // permissions are restored before the checks, so later steps can use the folder again
            // even if a check fails.
            tktest::NoWriteOverride asOrdinaryUser;
            built = build();
        }
        tktest::capturedStdout();
        fs::permissions(data, fs::perms::owner_all);
        EXPECT_FALSE(built);
        EXPECT_EQ(error, expected + "Permission denied");
    }
    {
        SCOPED_TRACE("a read-only file system");
        const fs::path said = box.root() / "said.txt";
        std::string why;
        // The error text travels through a file, which lies beside the covered data folder and so
        // stays writable. The result is 0 when the build failed as it should and 1 when it
        // succeeded.
        const int rc = tktest::runWithCoveredFolder(box.dataHome(), tktest::Cover::ReadOnly, [&] {
            tktest::captureStdout();
            const bool built = build();
            tktest::capturedStdout();
            tktest::writeFile(said, error);
            return built ? 1 : 0;
        }, &why);
        // The skip concerns this half alone; the permission checks above have already run.
        if (rc == tktest::kNoNamespace) GTEST_SKIP() << "this system grants no user namespace: " << why;
        ASSERT_EQ(rc, 0) << why;
        EXPECT_EQ(tktest::readFile(said), expected + "Read-only file system");
    }
}

} // namespace
