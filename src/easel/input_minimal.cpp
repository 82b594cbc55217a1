// The least of the controller-input layer the graphics core needs: gamepads opened and closed,
// wheel values kept, and a router that hands keyboard and mouse events to its layers in priority
// order; bindings, controller ports and the cursor policy come with the controller-input layer.
#include "easel/input.h"

#include "easel/log.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <vector>

namespace easel::input {
namespace {

// Opens and closes gamepads, remembers the last wheel values and delivers input events to layers.
// translate_sdl_event tags an event with its source and queues it; route later applies pending
// layer changes and offers each queued event to the layers from highest to lowest priority.
// Delivery stops at the first layer that claims the source or consumes the event, except for
// resets.
constexpr LogModule Log{"easel::gamepad"};

std::vector<SDL_Gamepad*> g_pads;
float g_wheel_x = 0.0f;
float g_wheel_y = 0.0f;

Source source_of(const SDL_Event& ev) {
  const uint32_t t = ev.type;
  if (t >= 0x300 && t <= 0x303) return {SourceKind::Keyboard, 0};
  if (t >= 0x400 && t <= 0x403) return {SourceKind::Mouse, 0};
  if (t >= 0x650 && t <= 0x652) return {SourceKind::Gamepad, static_cast<int32_t>(ev.gdevice.which)};
  // Whatever is outside the three ranges above is read as a finger event, so callers filter with
  // is_input_event first.
  return {SourceKind::Touch, static_cast<int32_t>(ev.tfinger.touchID)};
}

} // namespace

Router router;

// The handle is valid at once, but the layer joins at the next route(). Deferring the change lets
// a handler add or remove layers without disturbing the loop over layers_.
uint64_t Router::add_layer(const LayerDesc& layer) {
  const uint64_t handle = next_handle_++;
  changes_.push_back({true, {handle, layer}});
  return handle;
}

// When called from a handler, the layer can still receive the rest of that pass, so its user
// pointer must stay valid until the pass ends.
void Router::remove_layer(uint64_t handle) { changes_.push_back({false, {handle, {}}}); }

void Router::queue_sdl(const SDL_Event& ev, Source source) {
  Queued& q = queue_.emplace_back();
  q.event = {source, ev.type};
  q.has_sdl = true;
  q.sdl = ev;
  // SDL owns event texts only until its next poll; routing runs after the whole pump.
  if (ev.type == SDL_EVENT_TEXT_INPUT && ev.text.text) {
    q.text = ev.text.text;
  } else if (ev.type == SDL_EVENT_TEXT_EDITING && ev.edit.text) {
    q.text = ev.edit.text;
  }
}

void Router::queue_reset(Source source) {
  Queued& q = queue_.emplace_back();
  q.event = {source, kEventReset};
}

void Router::route() {
  // Applied in call order, so a layer added and removed before the same pass never receives an
  // event.
  for (Change& c : changes_) {
    if (c.add) {
      // Inserts before the first lower priority, so equals keep their order of adding: 7 joining
      // 10, 5 lands between them, and a second 5 goes last.
      auto at = std::find_if(layers_.begin(), layers_.end(),
                             [&](const Layer& l) { return l.desc.priority < c.layer.desc.priority; });
      layers_.insert(at, c.layer);
    } else {
      std::erase_if(layers_, [&](const Layer& l) { return l.handle == c.layer.handle; });
    }
  }
  changes_.clear();
  // Events that a handler queues are delivered in this same pass.
  while (!queue_.empty()) {
    Queued q = std::move(queue_.front());
    queue_.pop_front();
    // Set only after the last move of q: moving a short string can change where its characters
    // lie, and SDL's own pointer may be dead by now.
    if (q.event.kind == SDL_EVENT_TEXT_INPUT) q.sdl.text.text = q.text.c_str();
    if (q.event.kind == SDL_EVENT_TEXT_EDITING) q.sdl.edit.text = q.text.c_str();
    // Points into the local q, so it holds only while the handlers run and is cleared afterwards.
    current_ = q.has_sdl ? &q.sdl : nullptr;
    for (const Layer& l : layers_) {
      if (!l.desc.enabled || l.desc.handler == nullptr) continue;
      // A claim does not skip this layer's own handler; it keeps the event from lower layers even
      // if the handler returns false.
      const bool claimed = l.desc.claim && l.desc.claim(q.event.source, l.desc.user);
      const bool consumed = l.desc.handler(q.event, l.desc.user);
      // A reset reaches every layer: each forgets what it held of the source.
      if (q.event.kind != kEventReset && (claimed || consumed)) break;
    }
    current_ = nullptr;
  }
}

// Covers the ranges source_of tells apart plus the finger events; keep the two in step.
bool is_input_event(const SDL_Event& ev) {
  const uint32_t t = ev.type;
  return (t >= 0x300 && t <= 0x303) || (t >= 0x400 && t <= 0x403) || (t >= 0x650 && t <= 0x652) ||
         (t >= 0x700 && t <= 0x703);
}

void init_gamepads() {
  if (!SDL_InitSubSystem(SDL_INIT_GAMEPAD | SDL_INIT_JOYSTICK | SDL_INIT_HAPTIC | SDL_INIT_SENSOR)) {
    Log.fatal("Failed to initialize SDL subsystems: {}", SDL_GetError());
  }
}

// Returns the instance id, or -1 when the device cannot be opened or is rejected.
int32_t on_gamepad_added(SDL_JoystickID which) {
  SDL_Gamepad* pad = SDL_OpenGamepad(which);
  if (pad == nullptr) return -1;
  const uint16_t vid = SDL_GetGamepadVendor(pad);
  const uint16_t pid = SDL_GetGamepadProduct(pad);
  if (vid == 0x05AC && pid == 0x0003) { // not a game controller
    SDL_CloseGamepad(pad);
    return -1;
  }
  const char* name = SDL_GetGamepadName(pad);
  Log.report(EASEL_LOG_INFO, "Added controller '{}' (instance {}, vid {:04x}, pid {:04x}, type {})",
             name ? name : "", which, vid, pid, static_cast<int>(SDL_GetGamepadType(pad)));
  // From here g_pads owns the open handle, until on_gamepad_removed closes it.
  g_pads.push_back(pad);
  return static_cast<int32_t>(SDL_GetJoystickID(SDL_GetGamepadJoystick(pad)));
}

void on_gamepad_removed(SDL_JoystickID which) {
  auto it = std::find_if(g_pads.begin(), g_pads.end(), [&](SDL_Gamepad* p) {
    return SDL_GetJoystickID(SDL_GetGamepadJoystick(p)) == which;
  });
  // Devices that were never kept, such as a rejected one, end here.
  if (it == g_pads.end()) return;
  // Fetched and logged before the close, since the name belongs to the open gamepad.
  const char* name = SDL_GetGamepadName(*it);
  Log.report(EASEL_LOG_INFO, "Removed controller '{}' (instance {})", name ? name : "", which);
  SDL_CloseGamepad(*it);
  g_pads.erase(it);
}

void on_sdl_gamepad_added(int32_t) {}
void on_sdl_gamepad_remapped(int32_t) {}
void on_sdl_gamepad_removed(int32_t) {}
void translate_sdl_event(const SDL_Event& ev) { router.queue_sdl(ev, source_of(ev)); }
void route() { router.route(); }
void poll_cursor() {}

void set_mouse_wheel(float x, float y) {
  g_wheel_x = x;
  g_wheel_y = y;
}

void get_mouse_wheel(float* x, float* y) {
  *x = g_wheel_x;
  *y = g_wheel_y;
}

void stop_all_rumble() {
  for (SDL_Gamepad* pad : g_pads) {
    (void)SDL_RumbleGamepad(pad, 0, 0, 0);
  }
}

namespace detail {
void focus_lost() {
  // Releases that happen while another window has focus may not arrive, so layers are told to
  // forget held keys and buttons. The resets are delivered at the next route().
  router.queue_reset({SourceKind::Keyboard, 0});
  router.queue_reset({SourceKind::Mouse, 0});
}
} // namespace detail

} // namespace easel::input
