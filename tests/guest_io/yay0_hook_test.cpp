// The Yay0 unpacker's destination check reached from translated code: a cross-compiled loader and
// unpacker go through the recompiler with the program's own hook-list line for the unpacker and a
// module build (a build step); a destination that runs past the game's memory is refused before the
// game's unpacker runs, one inside it is unpacked by the game's own function.
#include <gtest/gtest.h>

#include <string>

#include "recomp/core/guest_calls.h"
#include "recomp/core/guest_memory.h"
#include "recomp/core/module_loader.h"
#include "support/captured_output.h"
#include "support/guest_dol.h"
#include "support/run_program.h"
#include "yay0/yay0_loader_fixture.h"

namespace {

using namespace recomp;

using yay0loader::kUnpacker;
using yay0loader::unpackerLines;
constexpr u32 kBlock = 0x80200000;

class Yay0Hook : public ::testing::Test {
protected:
    // The module its build step made from the same input (yay0_loader_module).
    static void SetUpTestSuite() {
        const tkrc::Input in = yay0loader::input(TK_YAY0_LOADER_DIR);
        std::string error;
        g_mem = allocGuestMemory();
        tktest::copyDolSections(in.dol);
        if (!loadGameModule(TK_YAY0_LOADER_MODULE, error)) setupError_ = "load: " + error;
    }
    void SetUp() override { ASSERT_EQ(setupError_, ""); }

    // The loader called as the game calls it; its result is the unpacker's run count.
    static u32 load(u32 dst) {
        Ctx c;
        c.r[1] = 0x81700000;
        return callGuest(c, guestSymbol("loadFile"), kBlock, dst);
    }
    static void block(u32 size) {
        wr32(kBlock + 4, size);
        for (u32 i = 0; i < 16; i++) wr8(kBlock + 8 + i, 0xA0 + i);
    }

    static inline std::string setupError_;
};

TEST_F(Yay0Hook, TheProgramsHookListNamesTheUnpacker) { EXPECT_EQ(unpackerLines(), std::string(kUnpacker) + "\n"); }

TEST_F(Yay0Hook, ADestinationPastTheGamesMemoryIsRefusedBeforeTheUnpackerRuns) {
    block(0x1000);
    for (u32 i = 0; i < 16; i++) wr8(0x81800000 + i, 0x5A);
    tktest::captureStdout();
    const u32 runs = load(0x817FF800);
    const std::string out = tktest::capturedStdout();
    EXPECT_EQ(runs, 0u) << "the game's unpacker ran";
    EXPECT_EQ(rd8(0x817FF800), 0u);
    EXPECT_EQ(rd8(0x81800000), 0x5Au) << "bytes past the game's memory were written";
    EXPECT_NE(out.find("[dvd] ERROR: Yay0 decompression of 1000 bytes to 817FF800 refused"), std::string::npos) << out;

    // Inside the game's memory the game's own unpacker runs.
    block(0x40);
    EXPECT_EQ(load(0x80300000), 1u);
    for (u32 i = 0; i < 0x40; i++) ASSERT_EQ(rd8(0x80300000 + i), 0xA0 + (i & 15)) << i;
}

} // namespace
