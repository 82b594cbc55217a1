// The input router: layer order, holds, claims, deferred changes, focus loss, SDL translation.
#include "easel/input/input.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace easel::input {
namespace {

/// A layer that writes what it receives into a shared log as "<name>:<what>".
struct Recorder {
  std::string name;
  // Shared by the recorders of one test and not owned; the order of its entries is the order of
  // delivery across layers.
  std::vector<std::string>* log = nullptr;
  // Returned from on_event; true keeps the event from the layers below.
  bool consume = false;
  // Read each time the router asks, so a test can switch it on after add() and let route() find
  // the change.
  bool claim = false;
  uint64_t id = 0;

  // Pointer phases appear as numbers: 0 is a move, 1 a press, 2 a release. Axis values are cut to
  // four characters, so 0.8 prints as 0.80.
  static std::string describe(const InputEvent& ev) {
    if (const auto* k = std::get_if<KeyEvent>(&ev.payload)) return k->down ? (k->repeat ? "rep" : "down") : "up";
    if (const auto* a = std::get_if<GamepadAxisEvent>(&ev.payload)) return "axis" + std::to_string(a->axis) + "=" + std::to_string(a->value).substr(0, 4);
    if (const auto* p = std::get_if<PointerEvent>(&ev.payload)) return "ptr" + std::to_string(p->phase);
    if (std::holds_alternative<WheelEvent>(ev.payload)) return "wheel";
    if (std::holds_alternative<ResetEvent>(ev.payload)) return "reset";
    if (const auto* c = std::get_if<SourceChangeEvent>(&ev.payload)) return "change" + std::to_string(c->change);
    return "other";
  }
  static bool on_event(const InputEvent& ev, void* user) {
    auto* r = static_cast<Recorder*>(user);
    r->log->push_back(r->name + ":" + describe(ev));
    return r->consume;
  }
  // Claims keyboard sources only; a claiming recorder still leaves the mouse and gamepads to the
  // others.
  static bool claims(const Source& source, void* user) {
    auto* r = static_cast<Recorder*>(user);
    return r->claim && source.kind == static_cast<uint32_t>(SourceKind::Keyboard);
  }
  void add(int32_t priority) {
    LayerDesc d;
    d.name = name.c_str();
    d.priority = priority;
    d.on_event = &Recorder::on_event;
    d.claims = &Recorder::claims;
    // The callbacks cast this pointer back to a Recorder, so the object must stay at its address
    // once add() has run.
    d.user = this;
    id = add_layer(d);
  }
};

class RouterTest : public ::testing::Test {
protected:
  void SetUp() override { reset_router(); }
  void TearDown() override { reset_router(); }

  // Builds the event by hand with no SDL event behind it; the router needs only the source and the
  // scancode to match a release to its press.
  void key(uint32_t scancode, bool down, bool repeat = false) {
    InputEvent ev;
    ev.source = keyboard_source();
    ev.payload = KeyEvent{scancode, 0, 0, down, repeat};
    push_event(ev, nullptr);
  }
  void axis(uint64_t source, uint32_t a, float v) {
    InputEvent ev;
    ev.source.id = source;
    ev.payload = GamepadAxisEvent{a, v};
    push_event(ev, nullptr);
  }
  std::vector<std::string> log;
};

// C is added last yet comes first because 7 beats 5; A and B tie and keep the order in which they
// were added.
TEST_F(RouterTest, EqualPrioritiesKeepTheirOrderBelowHigherOnes) {
  Recorder a{"A", &log}, b{"B", &log}, c{"C", &log};
  a.add(5);
  b.add(5);
  c.add(7);
  InputEvent ev;
  ev.source = mouse_source();
  ev.payload = WheelEvent{};
  push_event(ev, nullptr);
  EXPECT_EQ(log, (std::vector<std::string>{"C:wheel", "A:wheel", "B:wheel"}));
}

// A press records which layers received it, and its repeats and release go to those holders alone.
// Without that, menu at 200 would see a release for a press it never got.
TEST_F(RouterTest, ReleaseReachesTheLayersThatSawThePress) {
  Recorder pad{"pad", &log}, menu{"menu", &log};
  pad.add(0);
  key(4, true);
  menu.add(200); // added while the key is held: it is no holder
  key(4, true, true);
  key(4, false);
  EXPECT_EQ(log, (std::vector<std::string>{"pad:down", "pad:rep", "pad:up"}));
}

TEST_F(RouterTest, NewlyClaimingLayerResetsAndLeavesTheHolders) {
  Recorder pad{"pad", &log}, menu{"menu", &log};
  pad.add(0);
  menu.add(200);
  key(4, true);
  ASSERT_EQ(log, (std::vector<std::string>{"menu:down", "pad:down"}));
  log.clear();
  menu.claim = true;
  // The claim is noticed in this pass. Since menu is not the only holder, both holders get a reset
  // and the hold ends, so the release below has nobody to go to and is not offered afresh.
  route();
  EXPECT_EQ(log, (std::vector<std::string>{"menu:reset", "pad:reset"}));
  log.clear();
  key(4, false);
  EXPECT_TRUE(log.empty()) << log.front();
}

TEST_F(RouterTest, SoleHolderThatStartsClaimingKeepsTheRelease) {
  // A click over the menu makes it take the mouse; the click's release must still reach it.
  Recorder menu{"menu", &log};
  menu.add(200);
  key(4, true);
  menu.claim = true;
  // Nothing is reset here, unlike in the test above with two holders: menu already has the key to
  // itself and stays its holder.
  route();
  key(4, false);
  EXPECT_EQ(log, (std::vector<std::string>{"menu:down", "menu:up"}));
}

TEST_F(RouterTest, ConsumedPressRemovedLayerReleaseReachesNobody) {
  Recorder pad{"pad", &log}, capture{"capture", &log};
  pad.add(0);
  capture.consume = true;
  // The largest int32_t priority puts capture above pad, and by consuming the press it keeps pad
  // from becoming a holder.
  capture.add(2147483647);
  key(9, true);
  // Takes away the only holder. The release is then dropped instead of falling through to pad,
  // which never saw the press.
  remove_layer(capture.id);
  key(9, false);
  EXPECT_EQ(log, (std::vector<std::string>{"capture:down"}));
}

TEST_F(RouterTest, AxisHoldsBeginAboveAQuarter) {
  Recorder pad{"pad", &log};
  pad.add(0);
  const SourceRef gp = add_gamepad_source(77, "pad", SourceState{});
  // Adding a gamepad source is itself announced to the layers, so that entry is cleared before the
  // axis values are checked.
  log.clear();
  // 0.2 is offered without a hold; 0.3 begins one; 0.26 goes to the holders; 0.25 ends it.
  for (float v : {0.2f, 0.3f, 0.26f, 0.25f}) axis(gp.id, 0, v);
  EXPECT_EQ(log, (std::vector<std::string>{"pad:axis0=0.20", "pad:axis0=0.30", "pad:axis0=0.26", "pad:axis0=0.25"}));
  // With the hold over, a layer that claims nothing and sits above now sees the next offer first.
  Recorder menu{"menu", &log};
  menu.add(200);
  log.clear();
  axis(gp.id, 0, 0.1f);
  EXPECT_EQ(log, (std::vector<std::string>{"menu:axis0=0.10", "pad:axis0=0.10"}));
}

TEST_F(RouterTest, ReEnabledLayerGetsHeldSticksReplayedButNotTriggers) {
  Recorder pad{"pad", &log};
  pad.add(0);
  const SourceRef gp = add_gamepad_source(78, "pad", SourceState{});
  // Both values are above 0.25, so stick axis 1 and trigger axis 4 are both held when the layer is
  // disabled.
  axis(gp.id, 1, 0.8f);
  axis(gp.id, 4, 0.9f);
  set_layer_enabled(pad.id, false);
  log.clear();
  set_layer_enabled(pad.id, true);
  // By the end of this pass the layer has been told the stick's current 0.80, since it may have
  // missed changes while disabled. Trigger axis 4 is left out although its 0.9 is still held.
  route();
  EXPECT_EQ(log, (std::vector<std::string>{"pad:axis1=0.80"}));
  log.clear();
  axis(gp.id, 1, 0.0f); // the replayed stick is held again: its return reaches the layer
  EXPECT_EQ(log, (std::vector<std::string>{"pad:axis1=0.00"}));
}

TEST_F(RouterTest, FocusLossResetsBuiltInSourcesAndKeepsGamepadHolds) {
  Recorder pad{"pad", &log};
  pad.add(0);
  const SourceRef gp = add_gamepad_source(79, "pad", SourceState{});
  key(4, true);
  InputEvent click;
  click.source = mouse_source();
  click.payload = PointerEvent{0, PointerDown, 0, 0, 0, 0, 1};
  push_event(click, nullptr);
  axis(gp.id, 0, 0.9f);
  log.clear();
  detail::focus_lost();
  // A logged reset does not name its source, so this checks the number of resets and not which
  // source each one belongs to.
  EXPECT_EQ(log, (std::vector<std::string>{"pad:reset", "pad:reset", "pad:reset"}));
  log.clear();
  key(4, false); // the key's hold is gone
  axis(gp.id, 0, 0.0f);
  EXPECT_EQ(log, (std::vector<std::string>{"pad:axis0=0.00"}));
}

TEST_F(RouterTest, MouseHoldLastsUntilTheLastButtonIsUp) {
  Recorder pad{"pad", &log};
  pad.add(0);
  auto ptr = [&](uint32_t phase, uint8_t button) {
    InputEvent ev;
    ev.source = mouse_source();
    ev.payload = PointerEvent{0, phase, 0, 0, 0, 0, button};
    push_event(ev, nullptr);
  };
  ptr(PointerDown, 1);
  ptr(PointerDown, 3);
  // Button 3 is still down, so this release does not end the hold. If it did, menu, added next at
  // a higher priority, would see the following move first.
  ptr(PointerUp, 1);
  Recorder menu{"menu", &log};
  menu.add(200);
  ptr(PointerMove, 0); // still held: only the holder
  ptr(PointerUp, 3);
  ptr(PointerMove, 0); // hold over: offered from the top
  EXPECT_EQ(log, (std::vector<std::string>{"pad:ptr1", "pad:ptr1", "pad:ptr2", "pad:ptr0", "pad:ptr2", "menu:ptr0",
                                           "pad:ptr0"}));
}

TEST_F(RouterTest, PassEndsAfterThirtyTwoIterations) {
  // A change that keeps deferring another change never settles: each pass runs 32 rounds of it.
  static int runs = 0;
  runs = 0;
  // Static because the lambdas capture nothing: on_event is a plain function pointer and can reach
  // only variables with static storage.
  static std::function<void()> again;
  again = [] {
    ++runs;
    apply_mutation(again);
  };
  LayerDesc d;
  d.on_event = [](const InputEvent&, void*) {
    apply_mutation(again); // deferred: a callback is running
    return false;
  };
  add_layer(d);
  InputEvent ev;
  ev.source = mouse_source();
  ev.payload = WheelEvent{};
  // The callback defers one change. Each round runs it once and it defers the next, so the limit
  // of 32 rounds gives runs == 32 and leaves one change waiting.
  push_event(ev, nullptr);
  EXPECT_EQ(runs, 32);
  // Picks up the waiting change and goes through another 32 rounds, which makes 64.
  route();
  EXPECT_EQ(runs, 64);
  reset_router();
}

TEST_F(RouterTest, RemovedSourceAnnouncedAndDropped) {
  Recorder pad{"pad", &log};
  pad.add(0);
  const SourceRef gp = add_gamepad_source(80, "Pad", SourceState{});
  EXPECT_EQ(find_gamepad_source(80), gp.id);
  remove_gamepad_source(80);
  // The addition logs change0. On removal the reset comes before change1, so a layer lets go of
  // held input before it hears that the source is gone.
  EXPECT_EQ(log, (std::vector<std::string>{"pad:change0", "pad:reset", "pad:change1"}));
  EXPECT_EQ(find_gamepad_source(80), 0u);
  EXPECT_FALSE(find_source(gp.id).has_value());
  const SourceRef again = add_gamepad_source(80, "Pad", SourceState{});
  // The same gamepad id, 80, gets a new and larger source id, so an id kept from before the
  // removal cannot mean the new source.
  EXPECT_GT(again.id, gp.id); // ids are never reused
}

TEST(SdlAdapter, NormalizesAxes) {
  struct Case {
    uint32_t axis;
    int16_t value;
    // Compared exactly. Axes 4 and 5 are triggers, which run from 0 to 1, so -32768 gives 0; on a
    // stick it gives exactly -1, although -32768 / 32767 is slightly below that.
    float expected;
  } cases[] = {{4, -32768, 0.0f}, {0, -32768, -1.0f}, {0, 32767, 1.0f}, {5, 32767, 1.0f}, {1, 0, 0.0f}};
  for (const Case& c : cases) EXPECT_EQ(normalize_axis(c.axis, c.value), c.expected) << c.axis << " " << c.value;
}

TEST(SdlAdapter, TranslatesKeyboardAndMouseEvents) {
  reset_router();
  struct Seen {
    std::vector<InputEvent> events;
    std::vector<bool> had_native;
  } seen;
  LayerDesc d;
  d.name = "probe";
  d.on_event = [](const InputEvent& ev, void* user) {
    auto* s = static_cast<Seen*>(user);
    s->events.push_back(ev);
    // The native event can be seen only while a callback runs; after the last translation it is
    // null again, so it has to be sampled here.
    s->had_native.push_back(current_native_event() != nullptr);
    return false;
  };
  d.user = &seen;
  add_layer(d);

  SDL_Event key{};
  key.type = SDL_EVENT_KEY_DOWN;
  key.key.scancode = SDL_SCANCODE_A;
  key.key.key = SDLK_A;
  key.key.down = true;
  translate_sdl_event(key);
  SDL_Event wheel{};
  wheel.type = SDL_EVENT_MOUSE_WHEEL;
  wheel.wheel.y = 1;
  wheel.wheel.x = 2;
  wheel.wheel.direction = SDL_MOUSEWHEEL_FLIPPED;
  translate_sdl_event(wheel);
  wheel.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
  translate_sdl_event(wheel);
  SDL_Event button{};
  button.type = SDL_EVENT_MOUSE_BUTTON_DOWN;
  button.button.button = 3;
  button.button.down = true;
  translate_sdl_event(button);
  SDL_Event touch_mouse = button; // made by SDL from a touch: ignored
  touch_mouse.button.which = SDL_TOUCH_MOUSEID;
  translate_sdl_event(touch_mouse);

  // One key, two wheel events and one button; the copy marked as coming from a touch adds nothing.
  ASSERT_EQ(seen.events.size(), 4u);
  const auto& k = std::get<KeyEvent>(seen.events[0].payload);
  EXPECT_EQ(k.scancode, static_cast<uint32_t>(SDL_SCANCODE_A));
  EXPECT_TRUE(k.down);
  EXPECT_EQ(seen.events[0].source.id, keyboard_source().id);
  // A normal wheel event has its y turned over, 1 to -1. The flipped direction negates both axes
  // once more, so y = 1 stays 1 and x = 2 becomes -2.
  const auto& flipped = std::get<WheelEvent>(seen.events[1].payload);
  EXPECT_EQ(flipped.dy, 1.0f);
  EXPECT_EQ(flipped.dx, -2.0f);
  EXPECT_EQ(std::get<WheelEvent>(seen.events[2].payload).dy, -1.0f);
  const auto& p = std::get<PointerEvent>(seen.events[3].payload);
  EXPECT_EQ(p.phase, static_cast<uint32_t>(PointerDown));
  EXPECT_EQ(p.button, 3);
  EXPECT_EQ(seen.had_native, (std::vector<bool>{true, true, true, true}));
  EXPECT_EQ(current_native_event(), nullptr);
  // There is no fixture to clean up here, and the layer points at the local seen, so it must be
  // gone before the function returns.
  reset_router();
}

} // namespace
} // namespace easel::input
