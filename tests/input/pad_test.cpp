// The PAD road on the host: a virtual SDL gamepad and the keyboard reach PADRead's records.
#include "easel/input/gamepad.h"
#include "easel/input/input.h"
#include "easel/input/pad.h"
#include "easel/input/pad_binding.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include "input/pad_pump.h"

namespace {

using namespace easel;

// Filled by record_rumble through the virtual device's userdata; calls lets a test tell one motor
// command from several.
struct RumbleLog {
  int calls = 0;
  uint16_t low = 0, high = 0;
};

// SDL calls this when the virtual pad is told to rumble; returning true reports the command as
// carried out.
bool SDLCALL record_rumble(void* user, Uint16 low, Uint16 high) {
  auto* log = static_cast<RumbleLog*>(user);
  ++log->calls;
  log->low = low;
  log->high = high;
  return true;
}

// Uses the default route = true, so each pump ends with a routing pass before the test reads the
// pads.
void pump() { tktest::pumpPadEvents(); }

class PadTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(SDL_Init(SDL_INIT_GAMEPAD)) << SDL_GetError();
    input::reset_router();
    pad::reset_for_tests();
  }
  // The order matters: the device is closed and detached first, then pumped so that the removal
  // event reaches the input layer while SDL is still running. The checks skip a device the test
  // has already unplugged.
  void TearDown() override {
    if (joy_ != nullptr) SDL_CloseJoystick(joy_);
    if (id_ != 0) SDL_DetachVirtualJoystick(id_);
    pump();
    pad::reset_for_tests();
    input::reset_router();
    SDL_Quit();
  }

  // Plugs in the pad and puts it on port 0. SDL_GetGamepadFromID finds only a gamepad that is
  // already open, so the player index can be set only after pump() has handled the added event.
  void attach() {
    SDL_VirtualJoystickDesc desc;
    SDL_INIT_INTERFACE(&desc);
    desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
    desc.naxes = SDL_GAMEPAD_AXIS_COUNT;
    desc.nbuttons = SDL_GAMEPAD_BUTTON_COUNT;
    desc.name = "Test Pad";
    // Points into the fixture, which outlives the device because TearDown detaches it.
    desc.userdata = &rumble_;
    desc.Rumble = &record_rumble;
    id_ = SDL_AttachVirtualJoystick(&desc);
    ASSERT_NE(id_, 0u) << SDL_GetError();
    joy_ = SDL_OpenJoystick(id_);
    ASSERT_NE(joy_, nullptr);
    pump();
    ASSERT_EQ(input::controller_count(), 1u);
    SDL_SetGamepadPlayerIndex(SDL_GetGamepadFromID(id_), 0);
  }

  RumbleLog rumble_;
  SDL_JoystickID id_ = 0;
  SDL_Joystick* joy_ = nullptr;
};

TEST_F(PadTest, VirtualGamepadButtonAndStickReachPortZero) {
  attach();
  PADInit();
  SDL_SetJoystickVirtualButton(joy_, SDL_GAMEPAD_BUTTON_SOUTH, true);
  SDL_SetJoystickVirtualAxis(joy_, SDL_GAMEPAD_AXIS_LEFTX, 16384); // half right
  SDL_SetJoystickVirtualAxis(joy_, SDL_GAMEPAD_AXIS_LEFTY, -32768); // fully up
  pump();
  PADStatus s[4];
  const uint32_t mask = PADRead(s);
  // The top bit stands for port 0. It depends on the Rumble callback: the keyboard port below
  // reads fine and still gives mask 0.
  EXPECT_EQ(mask, 0x80000000u);
  EXPECT_EQ(s[0].err, 0);
  EXPECT_EQ(s[0].buttons, PAD_BUTTON_A);
  // 16384 / 32767 * 127 is about 63.502, so 64 shows rounding to nearest, not truncation.
  EXPECT_EQ(s[0].stickX, 64);
  // SDL counts down as positive and the pad record counts up as positive, so -32768 turns into
  // +127.
  EXPECT_EQ(s[0].stickY, 127);
  for (int p = 1; p < 4; ++p) EXPECT_EQ(s[p].err, -1) << p;

  PADControlMotor(0, 1);
  EXPECT_EQ(rumble_.calls, 1);
  // 0x7FFF is about half of SDL's 0xFFFF maximum, and both motors get the same strength.
  EXPECT_EQ(rumble_.low, 0x7FFF);
  EXPECT_EQ(rumble_.high, 0x7FFF);

  // Unplugged between reads: the port reads empty, nothing of the old record is touched.
  SDL_CloseJoystick(joy_);
  // Cleared here, like id_ below, so that TearDown does not close and detach the device a second
  // time.
  joy_ = nullptr;
  SDL_DetachVirtualJoystick(id_);
  id_ = 0;
  pump();
  // The same array is passed again with A still in it from the first read, so the 0 expected below
  // has to be written by this read.
  PADRead(s);
  EXPECT_EQ(s[0].err, -1);
  EXPECT_EQ(s[0].buttons, 0);
}

TEST_F(PadTest, StickDeadZoneAndTriggerDerivedL) {
  attach();
  PADInit();
  SDL_SetJoystickVirtualAxis(joy_, SDL_GAMEPAD_AXIS_LEFTX, 8000); // inside the default dead zone
  SDL_SetJoystickVirtualAxis(joy_, SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 32767); // fully pressed
  pump();
  PADStatus s[4];
  PADRead(s);
  EXPECT_EQ(s[0].stickX, 0);
  EXPECT_EQ(s[0].buttons & PAD_TRIGGER_L, PAD_TRIGGER_L);
  EXPECT_EQ(s[0].triggerL, 180);
  // One step past 8000: the dead zone includes 8000 itself, and 8001 is the first value that gets
  // through.
  SDL_SetJoystickVirtualAxis(joy_, SDL_GAMEPAD_AXIS_LEFTX, 8001);
  // SDL maps a joystick trigger's -32768..32767 onto 0..32767: this is about 0.8, below 31151/32767.
  SDL_SetJoystickVirtualAxis(joy_, SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 20000);
  pump();
  PADRead(s);
  EXPECT_EQ(s[0].stickX, 31); // 8001/32767 * 127, not rescaled past the dead zone
  // 20000 becomes (20000 + 32768) / 65535 * 32767, about 26384, which is under 31151, so the L bit
  // goes out again.
  EXPECT_EQ(s[0].buttons & PAD_TRIGGER_L, 0);
}

TEST_F(PadTest, KeyboardPortAndOpposingInputs) {
  PADInit();
  // Key -1 leaves a button without a key; the entry still names its button.
  const KeyButtonBinding keys[12] = {{SDL_SCANCODE_X, PAD_BUTTON_A}, {-1, PAD_BUTTON_B}, {-1, PAD_BUTTON_X},
                                     {-1, PAD_BUTTON_Y}, {-1, PAD_BUTTON_START}, {-1, PAD_TRIGGER_Z},
                                     {-1, PAD_TRIGGER_L}, {-1, PAD_TRIGGER_R}, {-1, PAD_BUTTON_UP},
                                     {-1, PAD_BUTTON_DOWN}, {-1, PAD_BUTTON_LEFT}, {-1, PAD_BUTTON_RIGHT}};
  KeyAxisBinding axes[10];
  for (uint32_t i = 0; i < 10; ++i) axes[i] = {-1, i};
  axes[1].key = SDL_SCANCODE_LEFT;  // Left X-
  axes[0].key = SDL_SCANCODE_RIGHT; // Left X+
  ASSERT_TRUE(PADPortBindKeys(1, keys));
  ASSERT_TRUE(PADPortBindKeyAxes(1, axes));
  // Pushes straight into the router, so no SDL keyboard event is needed and the native event is
  // null.
  auto key = [](SDL_Scancode sc, bool down) {
    input::InputEvent ev;
    ev.source = input::keyboard_source();
    ev.payload = input::KeyEvent{static_cast<uint32_t>(sc), 0, 0, down, false};
    input::push_event(ev, nullptr);
  };
  PADStatus s[4];
  PADRead(s);
  EXPECT_EQ(s[1].err, -1); // keyboard flag off: no input
  PADEnableKeyboard(1, true);
  PADRead(s);
  key(SDL_SCANCODE_X, true);
  key(SDL_SCANCODE_LEFT, true);
  const uint32_t mask = PADRead(s);
  EXPECT_EQ(mask, 0u); // the keyboard cannot rumble
  EXPECT_EQ(s[1].err, 0);
  EXPECT_EQ(s[1].buttons, PAD_BUTTON_A);
  EXPECT_EQ(s[1].stickX, -127);
  // LEFT was never released, so both directions are held and cancel out to 0 instead of the later
  // key winning.
  key(SDL_SCANCODE_RIGHT, true);
  PADRead(s);
  EXPECT_EQ(s[1].stickX, 0);
}

TEST(PadClamp, StickAndTriggerLimits) {
  PADStatus s[4];
  s[0].stickX = 127;
  s[0].triggerL = 200;
  s[0].triggerR = 30;
  s[1].err = -1;
  // The -1 marks port 1 as having no controller, which is what makes PADClamp pass over its stick.
  s[1].stickX = 127;
  PADClamp(s);
  EXPECT_EQ(s[0].stickX, 72);
  EXPECT_EQ(s[0].stickY, 0);
  EXPECT_EQ(s[0].triggerL, 150);
  // 30 drops to 0 although it is far below the 150 that 200 ends at, so the low end of the
  // trigger's travel is cut off too.
  EXPECT_EQ(s[0].triggerR, 0);
  EXPECT_EQ(s[1].stickX, 127); // ports without a controller are left alone
}

TEST(PadActions, OnlySingleKnownBitsHaveActions) {
  // One bit that has no action, then two bits at once, then no bit: each gives 0, the value for
  // "no action".
  EXPECT_EQ(binding::action_for_pad_button(0x0080), 0u);
  EXPECT_EQ(binding::action_for_pad_button(0x0003), 0u);
  EXPECT_EQ(binding::action_for_pad_button(0), 0u);
  EXPECT_NE(binding::action_for_pad_button(PAD_BUTTON_START), 0u);
  EXPECT_EQ(binding::pad_action().size(), 33u);
  EXPECT_STREQ(PADAxisName(9), "Trigger R");
  EXPECT_EQ(PADButtonName(0x0003), nullptr);
}

} // namespace
