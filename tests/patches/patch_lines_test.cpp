// A cross-compiled function taken through the recompiler with a hook list of patch and hook lines,
// and built into a module by a build step: the first listed line whose switch is on supplies the
// instruction, untagged lines hook only the US build, and a wrap hook's guest words come back when
// the thread-exit leaves the translated original.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recomp/core/guest_calls.h"
#include "recomp/core/guest_memory.h"
#include "recomp/core/hle.h"
#include "recomp/core/module_loader.h"
#include "recomp/core/sched.h"
#include "recomp/patches/patch_guest.h"
#include "patch_lines_fixture.h"
#include "recompiler/recompiler.h"
#include "support/guest_dol.h"
#include "support/run_program.h"

namespace {

using namespace recomp;

constexpr u32 kWord = 0x80400000;

bool gThrow = false;

void hookStopHere(Ctx& c) {
    if (gThrow) throw sched::ThreadExit{};
    callOriginal(c, "stop_here");
}

void hookWrapped(Ctx& c) {
    GuestWordGuard words;
    words.set(kWord, 7);
    callOriginal(c, "wrapped");
}

class PatchLines : public ::testing::Test {
protected:
    // The module its build step made from the same input (patch_lines_module).
    static void SetUpTestSuite() {
        tkrc::Input in = patchlines::input(TK_PATCH_LINES_DIR);
        bump_ = patchlines::mapAddress(in.symbols, "bump");
        tkrc::Output out;
        std::string error;
        if (!tkrc::recompile(in, out, error)) {
            setupError_ = "recompile: " + error;
            return;
        }
        for (const auto& [file, text] : out.files) usText_ += text;
        g_mem = allocGuestMemory();
        tktest::copyDolSections(in.dol);
        static const void* t1 = registerHle(&t1, "stop_here", &hookStopHere);
        static const void* t2 = registerHle(&t2, "wrapped", &hookWrapped);
        if (!loadGameModule(TK_PATCH_LINES_MODULE, error)) setupError_ = "load: " + error;

        // The same list for the European build: its lines carry no tag, so nothing is hooked there.
        in.version = "GTKP52";
        tkrc::Output pal;
        if (!tkrc::recompile(in, pal, error)) setupError_ = "recompile (European): " + error;
        for (auto& [file, text] : pal.files) palText_ += text;
    }
    void SetUp() override { ASSERT_EQ(setupError_, ""); }

    static u32 callBump(u32 x) {
        Ctx c;
        c.r[1] = 0x81700000;
        return callGuest(c, bump_, x);
    }

    static inline std::string setupError_, usText_, palText_;
    static inline u32 bump_ = 0;
};

TEST_F(PatchLines, TheFirstListedLineWhoseSwitchIsOnRuns) {
    ASSERT_EQ(rd32(bump_), 0x38630001u) << "bump is not addi r3,r3,1";
    struct Case {
        bool five, nine;
        u32 result;
    };
    // Line order: switch 9 (+3) before switch 5 (+2); none on runs the original (+1).
    const Case cases[] = {{false, false, 11}, {true, false, 12}, {false, true, 13}, {true, true, 13}};
    for (const Case& k : cases) {
        setPatch(5, k.five);
        setPatch(9, k.nine);
        EXPECT_EQ(callBump(10), k.result) << "switch 5 " << k.five << ", switch 9 " << k.nine;
    }
    setPatch(5, false);
    setPatch(9, false);
}

TEST_F(PatchLines, UntaggedHookLinesHookOnlyTheUsBuild) {
    EXPECT_NE(usText_.find("hleLookup(\"wrapped\")"), std::string::npos);
    EXPECT_EQ(palText_.find("hleLookup(\"wrapped\")"), std::string::npos);
    EXPECT_EQ(palText_.find("g_patches[9]"), std::string::npos);
}

TEST_F(PatchLines, AWrapHooksGuestWordsComeBackOnEveryWayOut) {
    const u32 wrapped = guestSymbol("wrapped");
    wr32(kWord, 2);
    Ctx c;
    c.r[1] = 0x81700000;
    gThrow = false;
    EXPECT_EQ(callGuest(c, wrapped, kWord), 22u); // the original read the changed word: 7 * 3 + 1
    EXPECT_EQ(rd32(kWord), 2u);

    gThrow = true;
    Ctx t;
    t.r[1] = 0x81700000;
    EXPECT_THROW(callGuest(t, wrapped, kWord), sched::ThreadExit);
    EXPECT_EQ(rd32(kWord), 2u);
    gThrow = false;
}

} // namespace
