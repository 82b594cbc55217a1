// What the graphics core uses of the controller-input layer (gamepads, routing, cursor).
#pragma once

#include <SDL3/SDL_events.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace easel::input {

/// Kinds of input source: keyboard 0, mouse 1, gamepad 2, touch 3.
enum class SourceKind : uint32_t { Keyboard = 0, Mouse = 1, Gamepad = 2, Touch = 3 };

/// An input device as the router sees it.
struct Source {
  SourceKind kind = SourceKind::Keyboard;
  int32_t id = 0; ///< the SDL instance for gamepads and touch devices, 0 otherwise
};

/// The event kind that tells a layer to forget the source's held state (focus lost).
inline constexpr uint32_t kEventReset = 7;

/// The router's own form of an input event.
struct InputEvent {
  Source source;
  uint32_t kind = 0; ///< kEventReset, or the SDL event type it came from
};

/// A consumer of input, asked in priority order (highest first).
struct LayerDesc {
  const char* name = "";
  int32_t priority = 0;
  /// Receives one event; true when it consumed it.
  bool (*handler)(const InputEvent& event, void* user) = nullptr;
  /// True when the layer takes the whole source for this routing pass (lower layers then see nothing of it).
  bool (*claim)(const Source& source, void* user) = nullptr;
  void* user = nullptr;
  bool enabled = true;
};

/// The routing of queued input events to layers. Only the main thread touches it.
class Router {
public:
  /// Adds a layer (applied at the next routing pass); its handle, never 0.
  uint64_t add_layer(const LayerDesc& layer);
  /// Removes a layer (applied at the next routing pass).
  void remove_layer(uint64_t handle);
  /// The SDL event the event being routed now was translated from; null for reset events and outside routing.
  const SDL_Event* current_sdl_event() const { return current_; }

  /// Queues an SDL event (its texts are copied) or a reset of one source.
  void queue_sdl(const SDL_Event& ev, Source source);
  void queue_reset(Source source);
  /// Applies layer changes, then hands every queued event to the layers.
  void route();
  /// Layers in force, for diagnostics.
  size_t layer_count() const { return layers_.size(); }

private:
  struct Layer {
    uint64_t handle;
    LayerDesc desc;
  };
  struct Queued {
    InputEvent event;
    bool has_sdl = false;
    SDL_Event sdl{};
    std::string text; ///< owned copy of the event's text, when it has one
  };
  struct Change {
    bool add;
    Layer layer;
  };
  std::vector<Layer> layers_;
  std::vector<Change> changes_;
  std::deque<Queued> queue_;
  uint64_t next_handle_ = 1;
  const SDL_Event* current_ = nullptr;
};

/// The process-wide router.
extern Router router;

/// Key, mouse-button/motion/wheel, gamepad axis/button and touch-finger events.
bool is_input_event(const SDL_Event& ev);
/// Initializes SDL's gamepad, joystick, haptic and sensor subsystems (fatal on failure).
void init_gamepads();
/// Opens a newly attached gamepad; its joystick instance number, or -1 when refused or not opened.
int32_t on_gamepad_added(SDL_JoystickID which);
void on_gamepad_removed(SDL_JoystickID which);
void on_sdl_gamepad_added(int32_t instance);
void on_sdl_gamepad_remapped(int32_t instance);
void on_sdl_gamepad_removed(int32_t instance);
/// Queues an input event for the next routing pass.
void translate_sdl_event(const SDL_Event& ev);
/// Runs one routing pass.
void route();
/// The per-pump cursor policy.
void poll_cursor();
void set_mouse_wheel(float x, float y);
/// The latest mouse-wheel amounts of this pump.
void get_mouse_wheel(float* x, float* y);
/// Stops rumble on every open gamepad.
void stop_all_rumble();

namespace detail {
/// Releases every held input (the window lost focus).
void focus_lost();
} // namespace detail

} // namespace easel::input
