// The registered PAD replacements: a virtual SDL gamepad reaches the guest's PADStatus array,
// scripted input and the two-player mask adjust it.
#include "recomp/core/guest_memory.h"
#include "recomp/core/hle.h"
#include "recomp/patches/coop.h"
#include "recomp/hle/hle_pad.h"

#include "easel/input/gamepad.h"
#include "easel/input/input.h"
#include "easel/input/pad.h"
#include "port/launch_options.h"
#include "port/menu_state.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include "input/pad_pump.h"

namespace {

using namespace recomp;

// Guest address that receives the four records of 12 bytes, 48 bytes in all.
constexpr u32 kArray = 0x80001000;

// Hands over the SDL events without a routing pass, so the presses must reach PADRead without one
// from the test.
void pump() { tktest::pumpPadEvents(false); }

class PadReplacement : public ::testing::Test {
protected:
  // Guest memory is global and shared: it is allocated only if nothing has done so yet, and stays
  // for later tests.
  static void SetUpTestSuite() {
    if (g_mem == nullptr) g_mem = allocGuestMemory();
  }
  void SetUp() override {
    ASSERT_NE(g_mem, nullptr);
    ASSERT_TRUE(SDL_Init(SDL_INIT_GAMEPAD)) << SDL_GetError();
    easel::input::reset_router();
    easel::pad::reset_for_tests();
    recomp::testing::setControlsUpkeep(false); // the replacement's own chain
    call("PADInit");
    // The fill makes writes visible: an expected 0 must have been stored by PADRead, and byte 11
    // of a record must still be 0xAB.
    for (u32 i = 0; i < 48; ++i) wr8(kArray + i, 0xAB);
  }
  // Besides unplugging the device, this undoes the global state a test may have changed: menu,
  // two-player mode and controls upkeep.
  void TearDown() override {
    if (joy_) SDL_CloseJoystick(joy_);
    if (id_) SDL_DetachVirtualJoystick(id_);
    pump();
    port::setMenuOpen(false);
    coopState() = CoopState{};
    recomp::testing::setControlsUpkeep(true);
    easel::pad::reset_for_tests();
    SDL_Quit();
  }
  // Calls a replacement by name as the guest would: r3 carries the first argument in and the
  // result out. An unknown name fails the test but does not crash it; r3 then comes back
  // unchanged.
  u32 call(const char* name, u32 r3 = 0) {
    HleFn fn = hleLookup(name);
    EXPECT_NE(fn, nullptr) << name;
    c_.r[3] = r3;
    if (fn) fn(c_);
    return c_.r[3];
  }
  void attach() {
    SDL_VirtualJoystickDesc desc;
    SDL_INIT_INTERFACE(&desc);
    desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
    desc.naxes = SDL_GAMEPAD_AXIS_COUNT;
    desc.nbuttons = SDL_GAMEPAD_BUTTON_COUNT;
    desc.name = "Guest Test Pad";
    // Accepting rumble is what sets the port's bit in the mask PADRead returns.
    desc.Rumble = [](void*, Uint16, Uint16) { return true; };
    id_ = SDL_AttachVirtualJoystick(&desc);
    ASSERT_NE(id_, 0u) << SDL_GetError();
    joy_ = SDL_OpenJoystick(id_);
    pump();
    SDL_SetGamepadPlayerIndex(SDL_GetGamepadFromID(id_), 0);
  }

  Ctx c_;
  SDL_JoystickID id_ = 0;
  SDL_Joystick* joy_ = nullptr;
};

TEST_F(PadReplacement, GamepadReachesGuestRecordsBigEndian) {
  attach();
  SDL_SetJoystickVirtualButton(joy_, SDL_GAMEPAD_BUTTON_SOUTH, true);
  SDL_SetJoystickVirtualButton(joy_, SDL_GAMEPAD_BUTTON_START, true);
  SDL_SetJoystickVirtualAxis(joy_, SDL_GAMEPAD_AXIS_RIGHTX, -32768);
  pump();
  const u32 mask = call("PADRead", kArray);
  EXPECT_EQ(mask, 0x80000000u);
  EXPECT_EQ(rd16(kArray), 0x1100u);          // A | START, big-endian
  EXPECT_EQ(rd8(kArray + 2), 0u);            // stickX
  // -127 as an unsigned byte is 256 - 127 = 129, or 0x81.
  EXPECT_EQ(rd8(kArray + 4), 0x81u);         // cStickX -127
  EXPECT_EQ(rd8(kArray + 10), 0u);           // err: present
  EXPECT_EQ(rd8(kArray + 11), 0xABu);        // never written
  for (u32 p = 1; p < 4; ++p) {
    // Record p starts at 12 * p and its err is byte 10, so port 1's is at offset 22; 0xFF is -1.
    EXPECT_EQ(rd8(kArray + 12 * p + 10), 0xFFu) << p; // no controller
    EXPECT_EQ(rd16(kArray + 12 * p), 0u) << p;
    EXPECT_EQ(rd8(kArray + 12 * p + 11), 0xABu) << p;
  }
  EXPECT_EQ(lastPadButtons(), 0x1100u);
}

TEST_F(PadReplacement, CoopMaskAndMenuBlanking) {
  PADStatus injected;
  injected.buttons = 0x1F7F;
  injected.stickX = 100;
  PADSetPortStatus(1, &injected);
  coopState().modeOn = coopState().improvementsOn = true;
  call("PADRead", kArray);
  // 0x1F7F & 0xF3F0 is 0x1370: X, Y and the four D-pad bits are gone, the rest stays.
  EXPECT_EQ(rd16(kArray + 12), 0x1F7Fu & 0xF3F0u);
  EXPECT_EQ(static_cast<s8>(rd8(kArray + 14)), 100);
  EXPECT_EQ(rd8(kArray + 10), 0xFFu);
  // Port 1 has buttons down, yet 0 is expected because port 0 has none.
  EXPECT_EQ(lastPadButtons(), 0u);

  port::setMenuOpen(true);
  // The injected state is still there, but an open menu blanks buttons and stick. Keeping err at 0
  // means the game does not take the controller for unplugged.
  call("PADRead", kArray);
  EXPECT_EQ(rd16(kArray + 12), 0u);
  EXPECT_EQ(rd8(kArray + 14), 0u);
  EXPECT_EQ(rd8(kArray + 22), 0u); // port 1 keeps its err (present)
  EXPECT_EQ(rd8(kArray + 10), 0xFFu);
}

TEST_F(PadReplacement, ScriptDrivesPortsWithoutDevices) {
  // The retrace count is 0 here: "0:B" is active, the p3 entry is not yet, but names port 2.
  port::launchOptions().inputScript = "0:B+STICKUP,p3:1000:A";
  call("PADRead", kArray);
  // The launch options are global, so the script is cleared at once and cannot drive later tests.
  port::launchOptions().inputScript.clear();
  EXPECT_EQ(rd16(kArray), 0x0200u);
  // A scripted stick word gives 100, not the 127 of a real stick.
  EXPECT_EQ(rd8(kArray + 3), 100u);
  EXPECT_EQ(rd8(kArray + 10), 0u);
  EXPECT_EQ(rd8(kArray + 24 + 10), 0u);    // port 2: connected and idle
  EXPECT_EQ(rd16(kArray + 24), 0u);
  EXPECT_EQ(rd8(kArray + 12 + 10), 0xFFu); // port 1 is not named
}

TEST(InputScript, ParsesPortsDurationsAndWords) {
  // The empty piece and "nocolon" are dropped, which leaves three entries. Ports count from 1 in
  // the text and from 0 in the result, p and P both work, no prefix means port 0 and no "*" means
  // 6. BOGUS is ignored without losing its entry.
  const auto e = parseInputScript("p2:120:A+STICKLEFT*30,,300:START,nocolon,P4:7:L+CUP+CDOWN+BOGUS");
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].port, 1u);
  EXPECT_EQ(e[0].start, 120u);
  EXPECT_EQ(e[0].duration, 30u);
  EXPECT_EQ(e[0].buttons, 0x0100);
  EXPECT_EQ(e[0].stick[0], -100);
  EXPECT_EQ(e[1].port, 0u);
  EXPECT_EQ(e[1].start, 300u);
  EXPECT_EQ(e[1].duration, 6u);
  EXPECT_EQ(e[1].buttons, 0x1000);
  EXPECT_EQ(e[2].port, 3u);
  EXPECT_EQ(e[2].buttons, 0x0040);
  EXPECT_EQ(e[2].stick[3], -100); // the later word for one axis wins
}

} // namespace
