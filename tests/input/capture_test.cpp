// The binding capture layer: which events fire it, what it swallows, and that it fires once.
#include "easel/input/capture.h"
#include "easel/input/input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace easel::input {
namespace {

/// A lower layer (the menu or the pad) that records what reaches it.
struct Below {
  std::vector<std::string> seen;
  static bool on_event(const InputEvent& ev, void* user) {
    auto* b = static_cast<Below*>(user);
    if (const auto* k = std::get_if<KeyEvent>(&ev.payload)) b->seen.push_back(k->down ? (k->repeat ? "rep" : "down") : "up");
    else if (const auto* a = std::get_if<GamepadAxisEvent>(&ev.payload)) b->seen.push_back("axis" + std::to_string(a->value).substr(0, 3));
    else if (const auto* p = std::get_if<PointerEvent>(&ev.payload)) b->seen.push_back("ptr" + std::to_string(p->phase));
    else if (std::holds_alternative<WheelEvent>(ev.payload)) b->seen.push_back("wheel");
    return false;
  }
};

class CaptureTest : public ::testing::Test {
protected:
  void SetUp() override {
    reset_router();
    LayerDesc d;
    d.name = "below";
    d.priority = 200;
    d.on_event = &Below::on_event;
    d.user = &below;
    add_layer(d);
  }
  void TearDown() override {
    clear_capture();
    reset_router();
  }
  void arm() {
    set_capture([this](const binding::PhysicalInput& in) { captured.push_back(in); });
  }
  static void key(uint32_t sc, bool down, bool repeat = false) {
    InputEvent ev;
    ev.source = keyboard_source();
    ev.payload = KeyEvent{sc, 0, 0, down, repeat};
    push_event(ev, nullptr);
  }
  static void axis(const SourceRef& src, uint32_t a, float v) {
    InputEvent ev;
    ev.source = src;
    ev.payload = GamepadAxisEvent{a, v};
    push_event(ev, nullptr);
  }
  static void mouse(uint32_t phase, uint8_t button) {
    InputEvent ev;
    ev.source = mouse_source();
    PointerEvent p;
    p.phase = phase;
    p.button = button;
    ev.payload = p;
    push_event(ev, nullptr);
  }

  Below below;
  std::vector<binding::PhysicalInput> captured;
};

TEST_F(CaptureTest, KeyPressAndItsReleaseNeverReachBelow) {
  key(26, true); // held by the layer below before the capture is armed
  arm();
  key(26, true, true); // a repeat does not fire and passes
  key(26, false);      // nor does a release
  InputEvent wheel;
  wheel.source = mouse_source();
  wheel.payload = WheelEvent{};
  push_event(wheel, nullptr);
  mouse(PointerMove, 0);
  EXPECT_EQ(below.seen, (std::vector<std::string>{"down", "rep", "up", "wheel", "ptr0"}));
  below.seen.clear();
  key(7, true);
  key(7, false);
  route();
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(std::get<binding::KeyInput>(captured[0].input).scancode, 7u);
  EXPECT_EQ(captured[0].source, keyboard_source().id);
  EXPECT_TRUE(below.seen.empty());
  EXPECT_FALSE(capture_active());
  key(8, true); // the layer is gone: later input flows again
  EXPECT_EQ(below.seen, (std::vector<std::string>{"down"}));
}

TEST_F(CaptureTest, StickSwallowedUntilHalfTravel) {
  const SourceRef pad = add_gamepad_source(501, "pad", SourceState{});
  arm();
  axis(pad, 1, 0.4f);
  EXPECT_TRUE(below.seen.empty());
  EXPECT_TRUE(captured.empty());
  axis(pad, 1, -0.6f);
  ASSERT_EQ(captured.size(), 1u);
  const auto& a = std::get<binding::GamepadAxisInput>(captured[0].input);
  EXPECT_EQ(a.axis, 1u);
  EXPECT_EQ(a.half, 2u);
}

TEST_F(CaptureTest, StickHeldBeforeArmingGoesOnToItsHolders) {
  const SourceRef pad = add_gamepad_source(502, "pad", SourceState{});
  axis(pad, 0, 0.3f); // held by the layer below
  arm();
  axis(pad, 0, 0.35f);
  EXPECT_EQ(below.seen, (std::vector<std::string>{"axis0.3", "axis0.3"}));
  EXPECT_TRUE(captured.empty());
}

TEST_F(CaptureTest, MousePressAndRearming) {
  int first = 0;
  set_capture([&](const binding::PhysicalInput&) { ++first; });
  arm(); // replaces the first callback and keeps the one layer
  mouse(PointerDown, 3);
  mouse(PointerUp, 3);
  route();
  EXPECT_EQ(first, 0);
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(std::get<binding::MouseButtonInput>(captured[0].input).button, 3);
  EXPECT_TRUE(below.seen.empty());
}

} // namespace
} // namespace easel::input
