// Restored scanner features on the shared fake guest: D-pad edges drive the camera, clock and
// tracker, patches 1-3 and the screen mode; the draw-pass and ghost-light hooks; the teleport aid.
#include "patches/patch_guest.h"
#include "port/settings/settings.h"
#include "recomp/core/hle.h"
#include "recomp/enhanced_lighting/enhanced_lighting.h"
#include "recomp/hle/hle_pad.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/unused2/restored_assets.h"
#include "recomp/unused2/scanner_features.h"
#include "support/captured_output.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace recomp;
namespace u2 = recomp::unused2;

// Guest address of the 32-bit screen mode. In these tests 4 is the normal screen, 2 the camera, 1
// the clock, and 3 stands for another screen that the features must leave alone.
constexpr u32 kMode = 0x804D846C;
constexpr u16 kLeft = 0x0001, kDown = 0x0004, kUp = 0x0008;

std::string captured(const std::function<void()>& f) {
    tktest::captureStdout();
    f();
    return tktest::capturedStdout();
}

class Scanner : public ::testing::Test {
protected:
    // The variables are removed before resetScanner(), so a value from the developer's shell can't
    // reach a test. A test that sets one calls resetScanner() again afterwards, so that the
    // scanner starts afresh with the new value.
    void SetUp() override {
        for (const char* v : {"TK_PKO_CAM", "TK_PKO_CLOCK", "TK_TELEPORT", "TK_EARLY_GHOSTS"}) unsetenv(v);
        g = &patchtest::guest();
        patchtest::reset(*g);
        port::settings() = port::Settings{};
        u2::testing::resetScanner();
        u2::testing::resetRestoredAssets(0);
    }
    void TearDown() override {
        for (const char* v : {"TK_PKO_CAM", "TK_PKO_CLOCK", "TK_TELEPORT", "TK_EARLY_GHOSTS"}) unsetenv(v);
        port::settings() = port::Settings{};
        u2::testing::resetScanner();
        u2::testing::resetRestoredAssets();
        recomp::testing::setLastPadButtons(0);
    }
    // The frame's scanner and teleport lines (the passes run after the update log their own).
    std::string frame(u16 buttons) {
        // The buttons must be in place before the hook runs, since it compares them with the frame
        // before. One call is one frame, so a second press of the same button needs a frame(0) in
        // between.
        recomp::testing::setLastPadButtons(buttons);
        const std::string out = captured([&] { hleLookup("fn_8003CFC0")(c); });
        std::string kept;
        // Splits the output at newlines. A last line without one ends at out.size(), and the step
        // to end + 1 then takes the index past the size and stops the loop.
        for (size_t at = 0, end; at < out.size(); at = end + 1) {
            end = out.find('\n', at);
            if (end == std::string::npos) end = out.size();
            const std::string line = out.substr(at, end - at);
            if (line.find("Pokoscope") != std::string::npos || line.find("teleported") != std::string::npos)
                kept += line + "\n";
        }
        return kept;
    }
    tktest::FakeGuest* g = nullptr;
    Ctx c{};
};

TEST_F(Scanner, DpadEdgesToggleTheCameraAndClockAndSetTheScreenMode) {
    port::settings().enhancements.pko_camera = true;
    port::settings().enhancements.pko_clock = true;
    wr32(kMode, 4);
    std::string out;
    // Five frames with Up held produce a single log line: only the change from released to pressed
    // counts. Without that rule the camera would flip on each frame and end up on only by chance.
    for (int i = 0; i < 5; i++) out += frame(kUp); // held: one toggle
    EXPECT_EQ(out, "[unused] Pokoscope camera on\n");
    EXPECT_EQ(rd32(kMode), 2u);
    EXPECT_EQ(g_patches[3], 0);

    // The clock turned on while the camera is on: the camera goes off, screen mode 1, patch 3 on.
    frame(0);
    // Camera and clock exclude each other: Left moves the mode from 2 to 1 and sets patch 3, and
    // the later Up moves it back to 2 and clears the patch.
    out = frame(kLeft);
    EXPECT_EQ(out, "[unused] Pokoscope clock on\n");
    EXPECT_EQ(rd32(kMode), 1u);
    EXPECT_EQ(g_patches[3], 1);
    frame(0);
    EXPECT_EQ(frame(kUp), "[unused] Pokoscope camera on\n");
    EXPECT_EQ(rd32(kMode), 2u);
    EXPECT_EQ(g_patches[3], 0) << "the camera turned the clock off";

    // Disabling the feature drops the state at the next frame, back to the normal screen.
    port::settings().enhancements.pko_camera = false;
    frame(0);
    EXPECT_EQ(rd32(kMode), 4u);
    // Ten frames were run: five with Up held, then release, Left, release, Up and release. The
    // original function must appear once for each, and nothing else may be called.
    const std::vector<std::string> every(10, "fn_8003CFC0");
    EXPECT_EQ(g->names(), every) << "the game's update runs every frame";
}

TEST_F(Scanner, OtherScannerScreensAreNeverTouched) {
    port::settings().enhancements.pko_clock = true;
    // The clock still toggles, as patch 3 shows, but the mode is written neither when it turns on
    // nor when it turns off, because the screen showing is not one the features own.
    wr32(kMode, 3);
    frame(kLeft);
    EXPECT_EQ(rd32(kMode), 3u);
    EXPECT_EQ(g_patches[3], 1);
    port::settings().enhancements.pko_clock = false;
    frame(0);
    EXPECT_EQ(rd32(kMode), 3u);
    EXPECT_EQ(g_patches[3], 0);
}

TEST_F(Scanner, ThreePressesOfDownGoFarCloseOff) {
    port::settings().enhancements.pko_tracker = true;
    const struct {
        const char* log;
        u8 far, close;
    } steps[] = {{"far mode", 1, 0}, {"close mode", 0, 1}, {"off", 0, 0}};
    // Each step releases the button at its end, so the next Down is a new edge. Patches 1 and 2
    // are never on together.
    for (const auto& s : steps) {
        const std::string out = frame(kDown);
        EXPECT_EQ(out, std::string("[unused] Pokoscope ghost tracker: ") + s.log + "\n");
        EXPECT_EQ(g_patches[1], s.far) << s.log;
        EXPECT_EQ(g_patches[2], s.close) << s.log;
        frame(0);
    }
    // Disabled: the tracker is off whatever is pressed.
    frame(kDown);
    // The cycle had returned to off, so the Down just before this put it in far mode with patch 1
    // on. Turning the option off must clear that patch without a button press.
    port::settings().enhancements.pko_tracker = false;
    frame(0);
    EXPECT_EQ(g_patches[1], 0);
}

TEST_F(Scanner, TeleportFiresOnceOnTheGivenCall) {
    const u32 hero = 0x80300000;
    // The hook finds the hero through this pointer. The x and y position are floats at offsets 68
    // and 72 of the object.
    wr32(0x803D48A0, hero);
    struct Case {
        const char* value;
        u32 call;
    };
    // The value is x,y,z with an optional fourth number, the call on which to teleport. Without it
    // the teleport comes on call 300.
    for (const Case& k : {Case{"100,-20.5,7", 300}, Case{"1,2,3,1", 1}}) {
        setenv("TK_TELEPORT", k.value, 1);
        u2::testing::resetScanner();
        wrf(hero + 68, 0);
        std::string out;
        // Just before the target call, x must still be 0: for 300 this is checked after call 299,
        // while for 1 there is no earlier call to check. Running on to 301 and comparing the whole
        // log shows that the teleport doesn't repeat.
        for (u32 i = 1; i <= 301; i++) {
            out += frame(0);
            if (i + 1 == k.call) EXPECT_EQ(rdf(hero + 68), 0.0f) << "not before call " << k.call;
        }
        EXPECT_EQ(rdf(hero + 68), k.call == 300 ? 100.0f : 1.0f) << k.value;
        EXPECT_EQ(rdf(hero + 72), k.call == 300 ? -20.5f : 2.0f) << k.value;
        // The log line holds whole numbers, so a y of -20.5 in guest memory is printed as -20.
        const std::string want = k.call == 300 ? "[unused] teleported Tamro to 100,-20,7\n" : "[unused] teleported Tamro to 1,2,3\n";
        EXPECT_EQ(out, want) << k.value;
    }
}

TEST_F(Scanner, TheDrawPassSetsTheDrawClassForItsDurationAndEarlyGhostsMapTheFlags) {
    setenv("TK_EARLY_GHOSTS", "1", 1);
    u2::testing::resetScanner();
    setDrawClass(0);
    setMaterialFlag(true);
    u8 classInside = 9;
    bool materialInside = true;
    u32 flagsInside = 0;
    // This body runs inside the hooked call, the only time the temporary draw class and material
    // flag can be seen. The starting values differ from what the first case expects, so a body
    // that never ran would fail the test.
    g->setBody("fn_80060E70", [&](Ctx& x) {
        classInside = drawClass();
        materialInside = materialFlag();
        flagsInside = x.r[3];
    });
    // Bit 0x10 is removed from the flags passed on, so 0x31 becomes 0x21 and 0x11 becomes 0x01.
    // Only 0x31, with both 0x10 and 0x20 set, gets draw class 1 and a cleared material flag.
    const struct {
        u32 in, out;
        u8 cls;
    } cases[] = {{0x31, 0x21, 1}, {0x11, 0x01, 0}, {0x21, 0x21, 0}, {0x01, 0x01, 0}};
    for (const auto& k : cases) {
        c.r[3] = k.in;
        hleLookup("fn_80060E70")(c);
        EXPECT_EQ(flagsInside, k.out) << std::hex << k.in;
        EXPECT_EQ(classInside, k.cls) << std::hex << k.in;
        EXPECT_EQ(materialInside, k.cls == 0) << std::hex << k.in;
        EXPECT_EQ(drawClass(), 0) << "restored";
        EXPECT_TRUE(materialFlag()) << "restored";
    }
    // The fixture doesn't reset the material flag, so the test clears it itself.
    setMaterialFlag(false);
}

TEST_F(Scanner, TheGhostLightHookChangesOnlyTheOneCallSite) {
    port::settings().enhancements.early_ghost_lighting = true;
    u32 r7 = 0, r9 = 0;
    g->setBody("fn_8005A5D4", [&](Ctx& x) {
        r7 = x.r[7];
        r9 = x.r[9];
    });
    // The return address in lr tells the call sites apart and must match exactly. At 0x80058294 r7
    // goes from 5 to 64 and r9 from 6 to 2, while the addresses four bytes either side leave both
    // as they were.
    for (u32 lr : {0x80058294u, 0x80058290u, 0x80058298u}) {
        c.lr = lr;
        c.r[7] = 5;
        c.r[9] = 6;
        hleLookup("fn_8005A5D4")(c);
        EXPECT_EQ(r7, lr == 0x80058294u ? 64u : 5u) << std::hex << lr;
        EXPECT_EQ(r9, lr == 0x80058294u ? 2u : 6u) << std::hex << lr;
    }
    // With the option off, even the matching return address must leave the registers unchanged.
    port::settings().enhancements.early_ghost_lighting = false;
    c.lr = 0x80058294;
    c.r[7] = 5;
    hleLookup("fn_8005A5D4")(c);
    EXPECT_EQ(r7, 5u);
}

} // namespace
