// The controller-input layer's router: host input sources, prioritised layers and routed events.
#pragma once

#include <SDL3/SDL_events.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace easel::input {

enum class SourceKind : uint32_t { Keyboard = 0, Mouse = 1, Gamepad = 2, Touch = 3 };

/// The public view of a source; ids start at 1 and are never reused.
struct SourceRef {
  uint64_t id = 0;
  uint32_t kind = 0;
  uint32_t is_virtual = 0;
};

/// The input state of one source.
struct SourceState {
  uint64_t keys[8] = {};        ///< bit per SDL scancode; bit 0 never set
  uint32_t mouse_buttons = 0;   ///< bit b-1 for mouse button b
  uint32_t gamepad_buttons = 0; ///< bits 0..25
  float axes[6] = {};           ///< SDL gamepad axis order
};

struct KeyEvent {
  uint32_t scancode = 0;
  uint32_t keycode = 0;
  uint16_t mod = 0;
  bool down = false;
  bool repeat = false;
};
struct GamepadButtonEvent {
  uint32_t button = 0;
  bool down = false;
};
struct GamepadAxisEvent {
  uint32_t axis = 0;
  float value = 0.0f;
};
enum PointerPhase : uint32_t { PointerMove = 0, PointerDown = 1, PointerUp = 2, PointerCancel = 3 };
struct PointerEvent {
  uint64_t pointer = 0;
  uint32_t phase = PointerMove;
  float x = 0, y = 0, dx = 0, dy = 0;
  uint8_t button = 0;
  float pressure = 0;
  uint16_t mod = 0;
};
struct WheelEvent {
  float x = 0, y = 0, dx = 0, dy = 0;
  uint16_t mod = 0;
};
struct TextInputEvent {
  std::string text;
};
struct TextEditEvent {
  std::string text;
  int32_t start = 0;
  int32_t length = 0;
};
/// Forget everything held from the source (made by the router only).
struct ResetEvent {};
/// 0 added, 1 removed, 2 remapped (made by the router only).
struct SourceChangeEvent {
  int32_t change = 0;
};

using Payload = std::variant<KeyEvent, GamepadButtonEvent, GamepadAxisEvent, PointerEvent, WheelEvent, TextInputEvent,
                             TextEditEvent, ResetEvent, SourceChangeEvent>;

struct InputEvent {
  SourceRef source;
  uint64_t timestamp = 0; ///< SDL tick nanoseconds; 0 is filled in when routed
  Payload payload;
};

struct ClaimState {
  bool blocked = false;  ///< an enabled layer above claims the source
  bool claiming = false; ///< this layer's last claim answer
};

/// The router's record of a source; a removed source stays, disconnected.
struct Source : SourceRef {
  std::string name;
  uint32_t instance = 0; ///< SDL joystick instance of a gamepad source
  bool connected = true;
  SourceState state;
  uint32_t axis_active = 0; ///< bit i while |axis i| > 0.25
  std::unordered_map<uint64_t, ClaimState> claims;
};

struct LayerDesc {
  const char* name = nullptr;
  int32_t priority = 0;
  bool (*on_event)(const InputEvent& event, void* user) = nullptr; ///< true = consumed
  bool (*claims)(const Source& source, void* user) = nullptr;      ///< true = takes the whole source
  int (*cursor)(void* user) = nullptr;                             ///< a cursor mode, 0 for none
  void* user = nullptr;
  bool enabled = true;
};

/// The one input lock: the router, the ports' binding states, the PAD tables and the gamepad
/// records are used from the main thread and the guest thread that reads the pads. Re-entrant,
/// since layer callbacks call back in. Order: port::controlsMutex before this one, never after.
std::recursive_mutex& input_mutex();

uint64_t add_layer(const LayerDesc& desc);
void remove_layer(uint64_t id);
void set_layer_enabled(uint64_t id, bool enabled);
/// Runs the pending deferred changes and queued deliveries.
void route();
/// Routes one event; `native` is what current_native_event shows during its delivery.
void push_event(InputEvent event, const SDL_Event* native);
/// Routes an event of a virtual source only.
void push_virtual_event(InputEvent event);
const SDL_Event* current_native_event();
SourceRef keyboard_source();
SourceRef mouse_source();
SourceRef touch_source();
/// Connected sources in creation order.
std::vector<SourceRef> list_sources();
std::optional<SourceRef> find_source(uint64_t id);
std::string source_name(uint64_t id);
/// True when an enabled layer above `priority` claims the connected source.
bool source_claimed_above(uint64_t source, int32_t priority);
int cursor_mode();
SourceRef add_gamepad_source(uint32_t instance, const std::string& name, const SourceState& initial);
void remove_gamepad_source(uint32_t instance);
void update_gamepad_source(uint32_t instance);
uint64_t find_gamepad_source(uint32_t instance);
uint32_t gamepad_instance(uint64_t id);
bool gamepad_button(uint64_t id, uint32_t button);
float gamepad_axis(uint64_t id, uint32_t axis);
SourceRef add_virtual_source(SourceKind kind, const std::string& name);
void remove_virtual_source(uint64_t id);
/// Runs `fn` now (followed by a routing pass), or defers it while routing or inside a callback.
void apply_mutation(std::function<void()> fn);
/// Applies an event to a state (key bits, buttons, axes; a reset zeroes it).
void update_source_state(SourceState& state, const InputEvent& event);
/// A fresh router with new built-in sources; the id counters go on.
void reset_router();

// SDL adapter and cursor policy.

/// Key, mouse-button/motion/wheel, gamepad axis/button and touch-finger events.
bool is_input_event(const SDL_Event& ev);
/// Translates an SDL input event and routes it.
void translate_sdl_event(const SDL_Event& ev);
SourceRef on_sdl_gamepad_added(uint32_t instance);
void on_sdl_gamepad_removed(uint32_t instance);
void on_sdl_gamepad_remapped(uint32_t instance);
/// The per-pump cursor policy.
void poll_cursor();
void apply_cursor_mode(uint64_t now_ns);
void set_mouse_wheel(float x, float y);
void get_mouse_wheel(float* x, float* y);
/// An SDL axis value in -1..1 (triggers 0..1).
float normalize_axis(uint32_t axis, int16_t value);
SourceState read_gamepad_state(uint32_t instance);

// Gamepads.

/// Starts SDL's gamepad, joystick, haptic and sensor subsystems (fatal on failure).
void init_gamepads();
/// Opens a newly attached gamepad; its instance, or 0xFFFFFFFF when refused.
uint32_t on_gamepad_added(uint32_t instance);
void on_gamepad_removed(uint32_t instance);
/// Stops rumble on every open gamepad.
void stop_all_rumble();

namespace detail {
/// Releases everything held on the keyboard, mouse and touch sources.
void focus_lost();
} // namespace detail

} // namespace easel::input
