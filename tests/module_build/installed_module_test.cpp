// The installed module is checked against its stored digest and exactly the checked bytes are loaded.
#include <gtest/gtest.h>

#include <fstream>

#include "fixtures.h"
#include "module_builder.h"
#include "recomp/core/guest_memory.h"
#include "recomp/core/module_loader.h"
#include "setup/installed_module.h"
#include "setup/module_key.h"

namespace {

using namespace mbtest;

// The smallest module of the generated shape; `gameId` tells which one got loaded.
std::string moduleText(const char* gameId) {
    // The id is pasted unescaped into a C++ string literal between the two raw strings, so it must
    // hold no quote or backslash. The counts 1u beside the tables are written by hand: a second
    // function or symbol needs its count raised too.
    return std::string(R"(#include "funcs.h"
namespace recomp {
void f_80003000(Ctx& c) { c.r[3] = 1; }
extern const FuncEntry kFuncTable[] = {{0x80003000u, &f_80003000}};
extern const SymEntry kSymTable[] = {{"only_fn", 0x80003000u}};
extern const GameModule kGameModule = {kModuleAbiVersion, ")") +
           gameId + R"(", kFuncTable, 1u, kSymTable, 1u, nullptr, 0u};
}
)";
}

// Built modules live in one temporary folder shared by the tests, while each test installs copies
// of them into a sandbox of its own. The loaded module is state of the whole process and outlasts
// a test, so a test that expects none has to clear it first.
class InstalledModule : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Guest memory is made only if nothing in this process has made it yet, and it stays
        // allocated after the suite.
        if (!recomp::g_mem) recomp::g_mem = recomp::allocGuestMemory();
        dir = new tktest::TempDir("tk-installed-module");
    }
    static void TearDownTestSuite() { delete dir; }
    // A built module whose tables carry `gameId`, made once per test program.
    static fs::path module(const char* gameId) {
        const fs::path folder = dir->path() / gameId;
        // The finished file is the mark that this id has been built, so later calls with the same
        // id skip the compiler.
        if (!fs::exists(folder / "module.so")) {
            auto build = tktest::buildGameModule(folder, {{"funcs.h", "#pragma once\n#include \"recomp/ctx.h\"\n"},
                                                          {"funcs.cpp", moduleText(gameId)}});
            // EXPECT rather than ASSERT, because the fatal form cannot be used in a function that
            // returns a value.
            EXPECT_TRUE(build.ok) << build.output;
        }
        return folder / "module.so";
    }
    // Installs `bytes` as game/GTKE52/module.so with the digest of `digestOf`, as the build does.
    fs::path install(const fs::path& bytes, const fs::path& digestOf) {
        // Release 0's folder is used whatever id the module carries.
        const fs::path folder = setup::moduleDir(0);
        fs::create_directories(folder);
        // Overwriting lets a test install again over what an earlier round left at the path.
        fs::copy_file(bytes, folder / "module.so", fs::copy_options::overwrite_existing);
        // Passing another file as `digestOf` gives a module whose stored digest does not match its
        // bytes.
        tktest::writeFile(folder / "module.sha256", setup::fileSha256(digestOf));
        return folder / "module.so";
    }
    static std::string loadedId() { return recomp::gameModule() ? recomp::gameModule()->gameId : ""; }

    Sandbox box;
    static tktest::TempDir* dir;
};
tktest::TempDir* InstalledModule::dir = nullptr;

TEST_F(InstalledModule, AModuleWithItsDigestLoads) {
    // The id belongs to another release than the folder, and the load still succeeds: the digest
    // decides here.
    const fs::path installed = install(module("GTKP52"), module("GTKP52"));
    std::string error;
    ASSERT_TRUE(setup::loadInstalledModule(installed, error)) << error;
    EXPECT_EQ(loadedId(), "GTKP52");
}

TEST_F(InstalledModule, RefusalsNameTheModule) {
    const fs::path installed = setup::modulePath(0);
    const std::string shown = installed.string();
    struct Case {
        const char* name;
        bool installed;
        const char* digestText; // null: the digest of other bytes
        std::string expected;
    };
    const Case cases[] = {
        {"no module", false, "", "The game module " + shown + " cannot be read."},
        {"another module's digest", true, nullptr,
         "The game module " + shown + " differs from the one the setup built. Start the game with --setup to rebuild it."},
        {"no digest", true, "", "The game module " + shown +
                                    " differs from the one the setup built. Start the game with --setup to rebuild it."},
    };
    // A module loaded by an earlier test would make the null check below fail.
    recomp::setGameModule(nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty place; the first one relies on it to have no module at
        // all.
        fs::remove_all(setup::moduleDir(0));
        if (c.installed) {
            // Never loaded: any bytes serve, and the digest of other bytes.
            tktest::writeFile(dir->path() / "bytes", "module bytes");
            tktest::writeFile(dir->path() / "other", "other bytes");
            install(dir->path() / "bytes", dir->path() / "other");
            // Null keeps the mismatching digest written by install(), while empty text replaces it
            // with an empty digest file.
            if (c.digestText) tktest::writeFile(setup::moduleDigestPath(0), c.digestText);
        }
        std::string error;
        EXPECT_FALSE(setup::loadInstalledModule(installed, error));
        EXPECT_EQ(error, c.expected);
        EXPECT_EQ(recomp::gameModule(), nullptr) << "nothing was loaded";
        EXPECT_FALSE(setup::checkInstalledModule(installed, error));
    }
}

// A module put at the path after the check, by rename or by writing into the
// file, is not what runs: the checked bytes are.
TEST_F(InstalledModule, TheCheckedBytesAreLoadedWhateverLiesAtThePathLater) {
    // The rename round comes first, so a skip in the second, which ends the whole test, loses
    // nothing else.
    for (bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "written in place" : "renamed over");
        const fs::path installed = install(module("GTKE52"), module("GTKE52"));
        setup::CheckedModule checked;
        std::string error;
        ASSERT_TRUE(setup::openCheckedModule(installed, checked, error)) << error;
        if (inPlace) {
            // Writing in place changes the very file that was opened, so an open descriptor on it
            // would show the new bytes. Only a separate sealed copy can still hold the checked
            // ones.
            if (!checked.sealed()) GTEST_SKIP() << "no sealed in-memory files on this system";
            const std::string other = tktest::readFile(module("GTKP52"));
            std::ofstream(installed, std::ios::binary | std::ios::in | std::ios::out)
                .write(other.data(), std::streamsize(other.size()));
        } else {
            // The replacement is first copied into the same folder, because a rename cannot cross
            // file systems.
            fs::copy_file(module("GTKP52"), installed.parent_path() / "swap.so");
            fs::rename(installed.parent_path() / "swap.so", installed);
        }
        ASSERT_TRUE(setup::loadCheckedModule(checked, error)) << error;
        EXPECT_EQ(loadedId(), "GTKE52");
        // Loading takes the descriptor over from `checked`, which is left with -1.
        EXPECT_EQ(checked.descriptor(), -1) << "the loaded module keeps its descriptor";
    }
}

} // namespace
