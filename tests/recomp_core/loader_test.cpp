// The game-module loader and the module's side of the interface, with a
// hand-written module built by clang and lld as the module build does.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "module_builder.h"
#include "run_program.h"
#include "recomp/core/guest_calls.h"
#include "recomp/core/guest_memory.h"
#include "recomp/core/cpu_features.h"
#include "recomp/core/hle.h"
#include "recomp/core/module_loader.h"
#include "recomp/core/time_base.h"
#include "temp_dir.h"

namespace {

using namespace recomp;
namespace fs = std::filesystem;

// The included file supplies the initialiser itself, so it must hold a string literal and no
// statement.
const std::string kModuleText =
#include "test_module.inc"
    ;

// The recompiler's header shape: included by the sources, never compiled.
const tktest::ModuleSource kFuncsHeader = {"funcs.h", "#pragma once\n#include \"recomp/ctx.h\"\n"};

// Changes the first occurrence only. It throws when the text is absent, because otherwise a
// refusal test would quietly build an unchanged module after an edit to the sources.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("text to replace not found: " + from);
    return text.replace(at, from.size(), to);
}

HLE(TestRegistered) { c.r[3] = 0x600D; }

// A type of its own, so that EXPECT_THROW cannot be satisfied by some other runtime_error.
struct Thrown : std::runtime_error {
    using std::runtime_error::runtime_error;
};
HLE(TestThrower) { throw Thrown("through the module"); }

// The hook doubles what the game's body computes.
void hookedHook(Ctx& c) {
    callOriginal(c, "hooked_fn");
    c.r[3] += 1000;
}
HLE_AS(hookedHook, "hooked_fn");

// The module is compiled and loaded once for the whole suite, and the tests share it along with
// g_mem. The refusal tests at the end count on it staying loaded, and reuse the built file in the
// "good" directory.
class Loader : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new tktest::TempDir("tk-loader");
        g_mem = allocGuestMemory();
        ASSERT_NE(g_mem, nullptr);
        auto build = tktest::buildGameModule(dir->path() / "good", {kFuncsHeader, {"funcs.cpp", kModuleText}});
        ASSERT_TRUE(build.ok) << build.output;
        std::string error;
        // Loading comes after allocGuestMemory, since the loader refuses to work while g_mem is
        // null.
        ASSERT_TRUE(loadGameModule(build.path, error)) << error;
        EXPECT_TRUE(error.empty());
    }
    static void TearDownTestSuite() { delete dir; }

    static tktest::TempDir* dir;
};
tktest::TempDir* Loader::dir = nullptr;

TEST_F(Loader, ModuleTablesAreKept) {
    const GameModule* m = gameModule();
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->gameId, "GTKE52");
    EXPECT_EQ(m->funcCount, 14u);
    EXPECT_EQ(m->origCount, 1u);
    EXPECT_EQ(guestSymbol("last_fn"), 0x80005000u);
}

TEST_F(Loader, ModuleIndirectCallsFindFirstAndLast) {
    Ctx c;
    // r12 carries the target of the indirect call made by the module function at 0x80003100. The
    // first and last table entries are tried because they are the limits of the search.
    c.r[12] = 0x80003000;
    callGuest(c, 0x80003100);
    EXPECT_EQ(c.r[3], 0x1111u);
    c.r[12] = 0x80005000;
    callGuest(c, 0x80003100);
    EXPECT_EQ(c.r[3], 0x2222u);
}

TEST_F(Loader, ModuleIndirectCallBetweenEntriesIsMissing) {
    Ctx c;
    c.r[12] = 0x80003004;
    // lr is the return address the module's caller set before the branch.
    EXPECT_DEATH(callGuest(c, 0x80003100), "\\[recomp FATAL\\] call to 80003004: no function starts there \\(lr=80003108\\)");
    // One instruction below the last entry, where a search that settles for a neighbour would go
    // wrong.
    c.r[12] = 0x80004FFC;
    EXPECT_DEATH(callGuest(c, 0x80003100), "call to 80004FFC: no function starts there");
    // Past the last entry, so the search must end without a match instead of returning the last
    // function.
    c.r[12] = 0x80005004;
    EXPECT_DEATH(callGuest(c, 0x80003100), "call to 80005004: no function starts there");
}

TEST_F(Loader, HooksRunAndReachTheGamesBody) {
    Ctx c;
    c.r[3] = 20;
    callGuest(c, 0x80003200, 20);
    // The game's body turns 20 into 2 * 20 + 1 = 41, and the hook adds 1000, giving 1041.
    EXPECT_EQ(c.r[3], 20u * 2 + 1 + 1000);
    // A hook-less caller can still run the body directly.
    c.r[3] = 3;
    callOriginal(c, "hooked_fn");
    // 2 * 3 + 1 = 7: without the extra 1000, the hook was not entered.
    EXPECT_EQ(c.r[3], 7u);
}

TEST_F(Loader, ReplacementsRunAndMissingOnesAreFatal) {
    Ctx c;
    EXPECT_EQ(callGuest(c, 0x80003300), 0x600Du);
    // The fatal message must report this value, so lr has to reach the replacement stub unchanged.
    c.lr = 0x80001230;
    EXPECT_DEATH(callGuest(c, 0x80003400),
                 "SDK function TestUnregistered \\(80003400\\) has no HLE implementation \\(lr=80001230\\)");
}

// The message contains a conversion specifier and must come out as plain text; using it as a
// format would print some number in place of %d.
TEST_F(Loader, ModuleFatalPrintsItsFormatLiterally) {
    Ctx c;
    EXPECT_DEATH(callGuest(c, 0x80003500), "\\[recomp FATAL\\] value %d");
}

TEST_F(Loader, ModuleUnimplementedInstructionIsFatal) {
    Ctx c;
    EXPECT_DEATH(callGuest(c, 0x80003800), "unimplemented instruction 7C0007AE at 80003804");
}

TEST_F(Loader, ModuleMemoryRoutines) {
    const u32 base = 0x80100000;
    // Each byte holds its own index, so after the overlapping moves a byte's value tells where it
    // came from.
    for (u32 i = 0; i < 32; i++) hostp(base)[i] = static_cast<u8>(i);
    Ctx c;
    c.r[3] = base;
    callGuest(c, 0x80003600, base);
    const u8* p = hostp(base);
    // Forward overlap: [2..10) = old [0..8).
    for (u32 i = 0; i < 8; i++) EXPECT_EQ(p[2 + i], i) << i;
    // Backward overlap: [16..24) = old [18..26).
    for (u32 i = 0; i < 8; i++) EXPECT_EQ(p[16 + i], 18 + i) << i;
    EXPECT_EQ(static_cast<s32>(c.r[4]), 1);  // 0x80 > 0x7F: bytes compare unsigned
    EXPECT_EQ(static_cast<s32>(c.r[5]), -1);
    EXPECT_EQ(c.r[6], 0u);
}

TEST_F(Loader, PatchSwitchesAreSharedWithTheModule) {
    Ctx c;
    EXPECT_EQ(callGuest(c, 0x80003700, 0, 9), 0u);
    setPatch(9, true);
    // The switch is changed after the module was loaded, so this passes only if the module reads
    // the shared bytes and not a copy taken at load time.
    EXPECT_EQ(callGuest(c, 0x80003700, 0, 9), 1u);
    setPatch(9, false);
    EXPECT_EQ(callGuest(c, 0x80003700, 0, 9), 0u);
}

TEST_F(Loader, SpecialRegistersAndTimeBaseThroughTheTable) {
    // The upper half is 7 and the lower half starts from zero. That makes the upper word exact,
    // while the lower one has already advanced by the time the module reads it.
    setTimeBase(0x0000000700000000ull);
    Ctx c;
    callGuest(c, 0x80003900, 0xFEEDFACE);
    EXPECT_EQ(c.r[4], 0xFEEDFACEu);
    EXPECT_EQ(c.r[5], 7u);
    EXPECT_LT(c.r[6], 0x80000000u); // the seconds since process start, far below a wrap
    Ctx other;
    // Register 920 reads the same through a fresh context, so its value is not kept per Ctx.
    EXPECT_EQ(other.mfspr(920), 0xFEEDFACEu);
}

TEST_F(Loader, HostExceptionsUnwindThroughModuleFrames) {
    // Guest threads leave by a host exception thrown from a replacement
    // through translated frames; the module must carry its unwind tables.
    Ctx c;
    EXPECT_THROW(callGuest(c, 0x80003A00), Thrown);
    // The context belongs to the test and outlives the unwinding, so r3 keeps what it held when
    // the exception left.
    EXPECT_EQ(c.r[3], 1u);
}

TEST_F(Loader, MathForwardersKeepTheirSemantics) {
    Ctx c;
    c.f[2] = 0.1;
    c.f[3] = 10.0;
    c.f[4] = -1.0;
    c.f[6] = 2.5;
    c.f[8] = 2.0;
    callGuest(c, 0x80003B00);
    EXPECT_EQ(c.f[1], std::fma(0.1, 10.0, -1.0));
    // The double nearest 0.1 is slightly too large. Fused, the excess survives as about 5.55e-17;
    // done in two steps, the product rounds to exactly 1.0 and the difference is 0.
    EXPECT_NE(c.f[1], 0.1 * 10.0 - 1.0); // really fused
    u64 bits;
    // Compared as bits, because this pattern is a NaN as a double and would not equal even itself.
    // The low word is the integer 2 made from 2.5.
    std::memcpy(&bits, &c.f[5], 8);
    EXPECT_EQ(bits, 0xFFF8000000000002ull);
    EXPECT_EQ(c.f[7], std::sqrt(2.0));
}

TEST_F(Loader, ModuleSharesTheRuntimesWindow) {
    // The word is written at 0x80200000, the module is handed 0xC0200004 as its other address, and
    // the result is read at 0x80200004. Both address ranges must therefore lead to the same bytes.
    wr32(0x80200000, 41);
    Ctx c;
    callGuest(c, 0x80003C00, 0xC0200004, 0x80200000);
    EXPECT_EQ(rd32(0x80200004), 42u);
}

// Refusals, each with its own broken module.
TEST_F(Loader, RefusesMissingFileWithTheSystemsReason) {
    std::string error;
    fs::path missing = dir->path() / "absent" / "module.so";
    EXPECT_FALSE(loadGameModule(missing, error));
    // rfind with position 0 matches only at the start, so this is a prefix test. The system's own
    // wording follows in parentheses and is checked only for "No such file".
    EXPECT_EQ(error.rfind("could not load " + missing.string() + " (", 0), 0u) << error;
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
    EXPECT_EQ(error.back(), ')');
}

TEST_F(Loader, RefusesLibraryWithoutTheExport) {
    tktest::ModuleBuildOptions options;
    // Leaves out the support code, so the library loads but has no init function to find.
    options.withRuntimeSupport = false;
    options.moduleName = "plain.so";
    auto build = tktest::buildGameModule(dir->path() / "plain", {{"plain.cpp", "extern \"C\" int plain() { return 1; }\n"}},
                                         options);
    ASSERT_TRUE(build.ok) << build.output;
    std::string error;
    EXPECT_FALSE(loadGameModule(build.path, error));
    EXPECT_EQ(error, build.path.string() + " is not a game module");
}

TEST_F(Loader, RefusesModulesOfAnotherInterfaceVersion) {
    struct Case {
        const char* name;
        std::string file;
        std::string from, to;
    };
    const Case cases[] = {
        // The module's tables carry another version, though the table matches.
        {"tables", "funcs.cpp", "kModuleAbiVersion, \"GTKE52\"", "2u, \"GTKE52\""},
        // The module was compiled with another interface version.
        {"version", "ctx.h", "kModuleAbiVersion = 5;", "kModuleAbiVersion = 6;"},
        // The table differs by one field.
        {"size", "module_abi.h", "void (*cpuMissing)(u32 features);\n};",
         "void (*cpuMissing)(u32 features);\n    void* extra;\n};"},
    };
    // Each case changes one text and builds a complete module. A change to funcs.cpp goes into the
    // module's source, while a header change replaces the carried text for that build alone. All
    // three must be refused with the same message.
    for (const auto& tc : cases) {
        tktest::ModuleBuildOptions options;
        std::string funcs = kModuleText;
        if (tc.file == "funcs.cpp")
            funcs = replaced(funcs, tc.from, tc.to);
        else
            options.textOverrides[tc.file] = replaced(tktest::carriedText(tc.file), tc.from, tc.to);
        if (tc.file == "module_abi.h") // its own layout check would stop the build first
            options.textOverrides[tc.file] = replaced(options.textOverrides[tc.file], "== 192", "== 200");
        // In the size case the added pointer takes 8 bytes, hence the change of the layout check
        // from 192 to 200.
        auto build = tktest::buildGameModule(dir->path() / tc.name, {kFuncsHeader, {"funcs.cpp", funcs}}, options);
        ASSERT_TRUE(build.ok) << tc.name << "\n" << build.output;
        std::string error;
        EXPECT_FALSE(loadGameModule(build.path, error)) << tc.name;
        EXPECT_EQ(error, build.path.string() + " was built for a different version of the game executable")
            << tc.name;
    }
    // The refused modules did not replace the loaded one.
    Ctx c;
    EXPECT_EQ(callGuest(c, 0x80005000), 0x2222u);
}

// The module is built for this machine's processor; on one without an extension
// the module was built with, it refuses to start and the loader says why.
TEST_F(Loader, RefusesAProcessorWithoutTheModulesExtensions) {
    const u32 host = hostCpuFeatures();
    if (!(host & kCpuFma)) GTEST_SKIP() << "this processor has no FMA, so modules are built without it";
    // Makes the loader believe that the processor lacks both extensions. MOVBE is cleared even
    // where the host never had it, which does no harm.
    recomp::testing::setHostCpuFeatures(host & ~(kCpuFma | kCpuMovbe));
    std::string error;
    const bool loaded = loadGameModule(dir->path() / "good" / "module.so", error);
    // Goes back to the detected features before anything is checked, so later tests do not inherit
    // the reduced set.
    recomp::testing::setHostCpuFeatures(std::nullopt);
    EXPECT_FALSE(loaded);
    EXPECT_EQ(error, (dir->path() / "good" / "module.so").string() + " was built for a processor with " +
                         cpuFeatureNames(host & (kCpuFma | kCpuMovbe)) +
                         ", which this computer's processor lacks; rebuild the game module");
    // The loaded module stays.
    Ctx c;
    EXPECT_EQ(callGuest(c, 0x80005000), 0x2222u);
}

TEST_F(Loader, RefusesBeforeGuestMemoryExists) {
    u8* saved = g_mem;
    g_mem = nullptr;
    std::string error;
    EXPECT_FALSE(loadGameModule(dir->path() / "good" / "module.so", error));
    // Put back before the message is checked; the remaining tests and the loaded module still need
    // the window.
    g_mem = saved;
    EXPECT_EQ(error, "guest memory must be set up before loading the game module");
}

// Stands outside the fixture: it builds its own copy and only inspects the file, without loading
// it.
TEST(ModuleBuild, OnlyTheEntryIsVisibleAndNothingIsImported) {
    tktest::TempDir dir("tk-module-syms");
    auto build = tktest::buildGameModule(dir.path(), {kFuncsHeader, {"funcs.cpp", kModuleText}});
    ASSERT_TRUE(build.ok) << build.output;
    auto defined = tktest::runProgram({"/usr/bin/nm", "-D", "--defined-only", build.path.string()});
    ASSERT_EQ(defined.exitCode, 0) << defined.output;
    EXPECT_NE(defined.output.find(" T tk_module_init\n"), std::string::npos) << defined.output;
    // nm prints one line per symbol, so a single newline means a single export.
    EXPECT_EQ(std::count(defined.output.begin(), defined.output.end(), '\n'), 1) << defined.output;
    auto undefined = tktest::runProgram({"/usr/bin/nm", "-D", "--undefined-only", build.path.string()});
    // With no undefined symbols, the module depends on no C library, and its only way to the
    // runtime is the table passed to its init function.
    EXPECT_EQ(undefined.output, "");
    auto all = tktest::runProgram({"/usr/bin/nm", build.path.string()});
    // These two names belong to Windows toolchains and must not turn up in a module built for
    // Linux.
    EXPECT_EQ(all.output.find("__chkstk"), std::string::npos);
    EXPECT_EQ(all.output.find("_fltused"), std::string::npos);
    auto dynamic = tktest::runProgram({"/usr/bin/readelf", "-d", "-l", build.path.string()});
    EXPECT_EQ(dynamic.output.find("(NEEDED)"), std::string::npos) << dynamic.output;
    // The unwinder finds a library's unwind tables through this program header; without it, a host
    // exception could not pass through the module's frames.
    EXPECT_NE(dynamic.output.find("GNU_EH_FRAME"), std::string::npos) << dynamic.output;
}

} // namespace
