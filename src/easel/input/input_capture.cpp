// The "easel.capture" router layer: takes the next physical input for a waiting callback.
#include "easel/input/capture.h"

#include <climits>
#include <cmath>
#include <mutex>

namespace easel::input {
namespace {

// Arms a one-shot wait for the next usable press or axis push and hands it to a stored callback.
// While a callback waits, a router layer of the highest priority is registered; its handler turns
// an event into a physical input, takes the layer out again and then calls back. Callback and
// layer id share one slot, used under the input lock, and a layer id of 0 means that none is
// registered.
struct CaptureSlot {
  CaptureCallback callback;
  uint64_t layer = 0;
};

CaptureSlot& slot() {
  static auto* s = new CaptureSlot();
  return *s;
}

bool capture_event(const InputEvent& event, void* user) {
  auto* s = static_cast<CaptureSlot*>(user);
  if (event.source.is_virtual || std::holds_alternative<ResetEvent>(event.payload) ||
      std::holds_alternative<SourceChangeEvent>(event.payload)) {
    return false;
  }
  binding::PhysicalInput input;
  if (!to_physical_input(event, input)) {
    // Small stick and trigger motions stay here while a capture waits.
    return std::holds_alternative<GamepadAxisEvent>(event.payload);
  }
  // The slot is emptied before the callback runs, so a callback that calls set_capture again finds
  // layer 0 and registers a fresh layer instead of relying on the one being removed.
  const uint64_t layer = s->layer;
  s->layer = 0;
  remove_layer(layer); // applied after this delivery
  CaptureCallback callback = std::move(s->callback);
  s->callback = nullptr;
  if (callback) callback(input);
  return true;
}

} // namespace

bool to_physical_input(const InputEvent& event, binding::PhysicalInput& out) {
  out.source = event.source.id;
  if (const auto* k = std::get_if<KeyEvent>(&event.payload)) {
    if (!k->down || k->repeat) return false;
    out.input = binding::KeyInput{k->scancode};
    return true;
  }
  if (const auto* b = std::get_if<GamepadButtonEvent>(&event.payload)) {
    if (!b->down) return false;
    out.input = binding::GamepadButtonInput{b->button};
    return true;
  }
  if (const auto* a = std::get_if<GamepadAxisEvent>(&event.payload)) {
    if (std::fabs(a->value) < 0.5f) return false;
    // Direction 1 is positive and 2 negative: -0.7 on axis 1 gives {1, 2}, while 0.4 was refused
    // above.
    out.input = binding::GamepadAxisInput{a->axis, a->value > 0.0f ? 1u : 2u};
    return true;
  }
  if (const auto* p = std::get_if<PointerEvent>(&event.payload)) {
    if (event.source.kind != static_cast<uint32_t>(SourceKind::Mouse) || p->phase != PointerDown || p->button == 0) {
      return false;
    }
    out.input = binding::MouseButtonInput{p->button};
    return true;
  }
  return false;
}

void set_capture(CaptureCallback callback) {
  if (!callback) {
    clear_capture();
    return;
  }
  std::lock_guard lock(input_mutex());
  CaptureSlot& s = slot();
  s.callback = std::move(callback);
  // A second call while one waits just replaces the callback and keeps the layer.
  if (s.layer == 0) {
    LayerDesc d;
    d.name = "easel.capture";
    d.priority = INT_MAX;
    d.on_event = &capture_event;
    d.user = &s;
    d.enabled = true;
    s.layer = add_layer(d);
  }
}

void clear_capture() {
  std::lock_guard lock(input_mutex());
  CaptureSlot& s = slot();
  s.callback = nullptr;
  if (s.layer != 0) remove_layer(s.layer);
  s.layer = 0;
}

bool capture_active() {
  std::lock_guard lock(input_mutex());
  return static_cast<bool>(slot().callback);
}

} // namespace easel::input
