// The input router: sources, layers by priority, claims, held inputs and deferred changes.
#include "easel/input/input.h"

#include <SDL3/SDL_timer.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace easel::input {
namespace {

// Routes input events to prioritised layers, tracking source states, claims, held inputs, queued
// deliveries and deferred changes. An event enters through dispatch, which settles pending work,
// updates the source's state and then either offers the event down the layer list or sends it to
// the layers already holding that input, so a release goes where the press went. Callbacks run
// with depth raised; layer changes they ask for wait in deferred until route applies them,
// recomputes the claims and delivers the queue. Entry points that touch the one shared router take
// the input lock.
constexpr int kMaxIterations = 32;
constexpr float kAxisHoldThreshold = 0.25f;

enum HeldKind : uint8_t { HeldKey = 0, HeldButton = 1, HeldAxis = 2, HeldPointer = 3 };

// The list of these is kept in falling priority. The removed flag is set at once by remove_layer,
// while the erase itself may have to wait, so code that walks the layers has to skip flagged ones.
struct Layer {
  uint64_t id = 0;
  std::string name;
  int32_t priority = 0;
  bool (*on_event)(const InputEvent&, void*) = nullptr;
  bool (*claims)(const Source&, void*) = nullptr;
  int (*cursor)(void*) = nullptr;
  void* user = nullptr;
  bool enabled = true;
  bool removed = false;
};

// One pressed key or button, deflected axis or active pointer, with the layers that are owed its
// further events. The code is the scancode, button, axis or pointer id, and 0 for the mouse. A
// record whose last holder goes is erased.
struct HeldInput {
  uint64_t source = 0;
  uint8_t kind = 0;
  uint64_t code = 0;
  std::vector<uint64_t> holders; ///< in layer-list order
  uint32_t pointer_buttons = 0;
};

struct QueuedDelivery {
  uint64_t layer = 0;
  InputEvent event;
  // A conditional delivery is dropped if its layer is disabled or blocked, or its source gone, by
  // the time it runs. Resets are unconditional, because they are meant for layers that have just
  // been blocked or disabled.
  bool conditional = false;
};

uint64_t now_ns() { return SDL_GetTicksNS(); }

class Router {
public:
  Router(uint64_t next_layer, uint64_t next_source) : next_layer_id(next_layer), next_source_id(next_source) {
    keyboard = create_source(SourceKind::Keyboard, "Keyboard", false)->id;
    mouse = create_source(SourceKind::Mouse, "Mouse", false)->id;
    touch = create_source(SourceKind::Touch, "Touch", false)->id;
  }

  std::vector<Layer> layers;
  std::vector<std::unique_ptr<Source>> sources;
  std::vector<HeldInput> held;
  std::vector<QueuedDelivery> queue;
  std::vector<std::function<void()>> deferred;
  uint64_t next_layer_id = 1;
  uint64_t next_source_id = 1;
  int32_t depth = 0;
  bool routing = false;
  const SDL_Event* native_event = nullptr;
  uint64_t keyboard = 0, mouse = 0, touch = 0;

  Source* create_source(SourceKind kind, const std::string& name, bool is_virtual) {
    auto s = std::make_unique<Source>();
    s->id = next_source_id++;
    s->kind = static_cast<uint32_t>(kind);
    s->is_virtual = is_virtual ? 1 : 0;
    s->name = name;
    // Sources are held by pointer so that a Source reference stays good when the list grows, as it
    // can when a callback adds a source.
    sources.push_back(std::move(s));
    return sources.back().get();
  }

  Source* find_source(uint64_t id) {
    for (auto& s : sources) {
      if (s->id == id) return s.get();
    }
    return nullptr;
  }
  Layer* find_layer(uint64_t id) {
    for (Layer& l : layers) {
      if (l.id == id) return &l;
    }
    return nullptr;
  }
  size_t layer_pos(uint64_t id) const {
    for (size_t i = 0; i < layers.size(); ++i) {
      if (layers[i].id == id) return i;
    }
    return layers.size();
  }
  HeldInput* find_held(uint64_t source, uint8_t kind, uint64_t code) {
    for (HeldInput& h : held) {
      if (h.source == source && h.kind == kind && h.code == code) return &h;
    }
    return nullptr;
  }
  // A layer without a record for this source counts as not blocked.
  static bool blocked_on(const Source& s, uint64_t layer) {
    auto it = s.claims.find(layer);
    return it != s.claims.end() && it->second.blocked;
  }
  static SourceRef ref_of(const Source& s) { return SourceRef{s.id, s.kind, s.is_virtual}; }

  InputEvent made_event(const Source& s, Payload payload) const {
    InputEvent ev;
    ev.source = ref_of(s);
    ev.timestamp = now_ns();
    ev.payload = std::move(payload);
    return ev;
  }

  void deliver(uint64_t layer_id, const InputEvent& ev) {
    Layer* l = find_layer(layer_id);
    if (l == nullptr || l->removed) return;
    auto fn = l->on_event;
    void* user = l->user;
    // While depth is above 0, apply_mutation defers and route returns at once, so the layer list
    // keeps its shape during the call.
    ++depth;
    fn(ev, user);
    --depth;
  }

  void enqueue(uint64_t layer, const InputEvent& ev, bool conditional) { queue.push_back({layer, ev, conditional}); }

  void queue_to_enabled(const Source& s, const Payload& p, bool skip_blocked) {
    for (const Layer& l : layers) {
      if (!l.enabled || l.removed) continue;
      // A blocked layer already had its reset when it became blocked, so callers sending resets
      // skip it; source changes go to blocked layers too.
      if (skip_blocked && blocked_on(s, l.id)) continue;
      enqueue(l.id, made_event(s, p), false);
    }
  }

  void drop_layer_holds(uint64_t source, uint64_t layer) {
    for (HeldInput& h : held) {
      if (h.source == source) std::erase(h.holders, layer);
    }
    std::erase_if(held, [](const HeldInput& h) { return h.holders.empty(); });
  }

  // Queues a reset for the layers that can see the source, then forgets its holds and state. A key
  // that is still physically down has no hold afterwards, so route_button drops its later release
  // and repeats.
  void release_source(Source& s) {
    queue_to_enabled(s, ResetEvent{}, true);
    std::erase_if(held, [&](const HeldInput& h) { return h.source == s.id; });
    s.axis_active = 0;
    s.state = SourceState{};
  }

  // [SECTION] The routing pass

  bool claim_answer(const Layer& l, const Source& s) {
    // The answer is asked for with depth raised, so a claims callback that changes layers has the
    // change deferred and the loop over the layers stays valid.
    if (l.claims == nullptr) return false;
    ++depth;
    const bool answer = l.claims(s, l.user);
    --depth;
    return answer;
  }

  void sort_holders(HeldInput& h) {
    std::sort(h.holders.begin(), h.holders.end(),
              [&](uint64_t a, uint64_t b) { return layer_pos(a) < layer_pos(b); });
  }

  // Walks the layers from the top for each connected source. Once one layer claims it, the enabled
  // layers below are blocked; the pass compares that with the stored record and queues what each
  // layer needs to catch up.
  void recompute_claims() {
    // Indexes are used because a claims callback may add a source and so grow this list.
    for (size_t si = 0; si < sources.size(); ++si) {
      Source& s = *sources[si];
      if (!s.connected) continue;
      bool above = false;
      for (size_t li = 0; li < layers.size(); ++li) {
        const Layer& l = layers[li];
        if (!l.enabled || l.removed) continue;
        const uint64_t lid = l.id;
        const bool claims = claim_answer(l, s);
        auto it = s.claims.find(lid);
        if (it == s.claims.end()) {
          // A layer met for the first time on this source has nothing to let go of, so it is
          // recorded without a reset.
          s.claims[lid] = ClaimState{above, false};
        } else if (above && !it->second.blocked) {
          // Newly blocked: the reset tells the layer to let go, and its holds are dropped so that
          // later releases no longer go to it.
          enqueue(lid, made_event(s, ResetEvent{}), false);
          drop_layer_holds(s.id, lid);
          it->second.blocked = true;
        } else if (!above && it->second.blocked) {
          it->second.blocked = false;
          // Newly unblocked: axes 0 to 3 are replayed, because a stick held still sends no new
          // event. With axis 1 at 0.6 the layer gets 0.6 now and joins the holders, so it also
          // gets the return to centre. Keys and buttons are not replayed and need a new press.
          for (uint32_t axis = 0; axis < 4; ++axis) {
            const float v = s.state.axes[axis];
            if (v == 0.0f) continue;
            if (s.axis_active & (1u << axis)) {
              HeldInput* h = find_held(s.id, HeldAxis, axis);
              if (h == nullptr) {
                held.push_back(HeldInput{s.id, HeldAxis, axis, {lid}, 0});
              } else if (std::find(h->holders.begin(), h->holders.end(), lid) == h->holders.end()) {
                h->holders.push_back(lid);
                sort_holders(*h);
              }
            }
            // Conditional, because a change made before the delivery runs may block or disable the
            // layer again.
            enqueue(lid, made_event(s, GamepadAxisEvent{axis, v}), true);
          }
        } else if (!above && claims && !it->second.claiming) {
          // A press that only this layer saw stays with it (a click that makes the menu take the
          // mouse must still get its release); one it shares with layers below is dropped.
          bool holder = false;
          for (const HeldInput& h : held) {
            if (h.source == s.id && h.holders.size() > 1 &&
                std::find(h.holders.begin(), h.holders.end(), lid) != h.holders.end()) {
              holder = true;
            }
          }
          if (holder) {
            enqueue(lid, made_event(s, ResetEvent{}), false);
            drop_layer_holds(s.id, lid);
          }
        }
        // Recorded after the comparison above, which needs the previous answer to spot a layer
        // that has just begun to claim.
        s.claims[lid].claiming = claims;
        if (claims) above = true;
      }
    }
  }

  void run_queued(const QueuedDelivery& d) {
    Layer* l = find_layer(d.layer);
    Source* s = find_source(d.event.source.id);
    if (l == nullptr || s == nullptr || l->removed) return;
    if (d.conditional && (!l->enabled || !s->connected || blocked_on(*s, l->id))) return;
    deliver(d.layer, d.event);
  }

  // Settles pending work in rounds: changes first, then claims, then deliveries, so that
  // deliveries are checked against the new claims. It ends when a round leaves nothing to do.
  // After 32 rounds it gives up, which stops callbacks that keep triggering each other from
  // looping forever; what is left waits for the next pass.
  void route() {
    if (depth >= 1 || routing) return;
    routing = true;
    for (int it = 0; it < kMaxIterations; ++it) {
      // The list is taken out before it runs, since a change may itself ask for another one; that
      // one lands in the emptied list and runs in the next round.
      std::vector<std::function<void()>> muts = std::move(deferred);
      deferred.clear();
      for (auto& m : muts) m();
      recompute_claims();
      std::vector<QueuedDelivery> q = std::move(queue);
      queue.clear();
      if (q.empty() && deferred.empty()) break;
      for (const QueuedDelivery& d : q) run_queued(d);
    }
    routing = false;
  }

  void apply_mutation(std::function<void()> fn) {
    if (depth > 0 || routing) {
      deferred.push_back(std::move(fn));
      return;
    }
    fn();
    route();
  }

  // [SECTION] Routing one event

  std::vector<uint64_t> offer(const Source& s, const InputEvent& ev) {
    // Returns the layers that saw the event, including the one that consumed it, so begin_hold can
    // make them the holders. If A returns false and B true, the result is A and B, and C below
    // never sees the event.
    std::vector<uint64_t> receivers;
    for (size_t i = 0; i < layers.size(); ++i) {
      const Layer& l = layers[i];
      if (!l.enabled || l.removed) continue;
      // Blocking covers every enabled layer below the claiming one, so the first blocked layer
      // ends the walk.
      if (blocked_on(s, l.id)) break;
      const uint64_t lid = l.id;
      receivers.push_back(lid);
      Layer* lp = find_layer(lid);
      auto fn = lp->on_event;
      void* user = lp->user;
      ++depth;
      const bool consumed = fn(ev, user);
      --depth;
      if (consumed) break;
    }
    return receivers;
  }

  // The holders' return values are ignored: each enabled holder gets the event even if one before
  // it consumed it.
  void deliver_to_holders(const std::vector<uint64_t>& holders, const InputEvent& ev) {
    for (uint64_t id : holders) {
      Layer* l = find_layer(id);
      if (l == nullptr || !l->enabled || l->removed) continue;
      deliver(id, ev);
    }
  }

  void begin_hold(const Source& s, const InputEvent& ev, uint8_t kind, uint64_t code, uint32_t bits) {
    std::vector<uint64_t> receivers = offer(s, ev);
    // If no layer was there to receive the press, no hold is made and its release will be dropped.
    if (!receivers.empty()) held.push_back(HeldInput{s.id, kind, code, std::move(receivers), bits});
  }

  // The caller must have found the hold already; there is no null check here. The holders are
  // moved out first because the record is erased before the last event is delivered.
  void end_hold(uint64_t source, uint8_t kind, uint64_t code, const InputEvent& ev) {
    HeldInput* h = find_held(source, kind, code);
    std::vector<uint64_t> holders = std::move(h->holders);
    h->holders.clear();
    std::erase_if(held, [](const HeldInput& x) { return x.holders.empty(); });
    deliver_to_holders(holders, ev);
  }

  // An input that is held goes to its holders alone, repeats included. Without a hold only a fresh
  // press is offered; a stray release or repeat is dropped, so no layer gets the end of a press it
  // did not see.
  void route_button(const Source& s, const InputEvent& ev, uint8_t kind, uint64_t code, bool down, bool repeat) {
    if (HeldInput* h = find_held(s.id, kind, code)) {
      if (down) {
        std::vector<uint64_t> holders = h->holders;
        deliver_to_holders(holders, ev);
      } else {
        end_hold(s.id, kind, code, ev);
      }
    } else if (down && !repeat) {
      begin_hold(s, ev, kind, code, 0);
    }
  }

  // Treats a push beyond 0.25 as a press. Values 0.1, 0.4, 0.6, 0.2 are offered, start a hold, go
  // to the holders and end the hold. The caller keeps the axis within 0 to 5.
  void route_axis(Source& s, const InputEvent& ev, const GamepadAxisEvent& a) {
    const bool active = std::fabs(a.value) > kAxisHoldThreshold;
    const uint32_t bit = 1u << a.axis;
    const bool was = (s.axis_active & bit) != 0;
    s.axis_active = active ? (s.axis_active | bit) : (s.axis_active & ~bit);
    if (HeldInput* h = find_held(s.id, HeldAxis, a.axis)) {
      if (active) {
        std::vector<uint64_t> holders = h->holders;
        deliver_to_holders(holders, ev);
      } else {
        end_hold(s.id, HeldAxis, a.axis, ev);
      }
    } else if (!active) {
      offer(s, ev);
    } else if (!was) {
      begin_hold(s, ev, HeldAxis, a.axis, 0);
    }
  }

  void route_pointer(const Source& s, const InputEvent& ev, const PointerEvent& p) {
    const bool is_mouse = s.kind == static_cast<uint32_t>(SourceKind::Mouse);
    // The mouse has one hold for all its buttons, so a drag stays with its layers until the last
    // button is up. Pressing buttons 1 and 3 and releasing 1, then 3 gives the bits 1, 5, 4, 0,
    // and the hold ends at 0. A finger has no bits, so its first up ends the hold.
    const uint64_t code = is_mouse ? 0 : p.pointer;
    const uint32_t bit = (is_mouse && p.button >= 1 && p.button <= 32) ? (1u << (p.button - 1)) : 0;
    if (HeldInput* h = find_held(s.id, HeldPointer, code)) {
      switch (p.phase) {
      case PointerMove: {
        std::vector<uint64_t> holders = h->holders;
        deliver_to_holders(holders, ev);
        break;
      }
      case PointerDown: {
        h->pointer_buttons |= bit;
        std::vector<uint64_t> holders = h->holders;
        deliver_to_holders(holders, ev);
        break;
      }
      case PointerUp:
        h->pointer_buttons &= ~bit;
        if (h->pointer_buttons != 0) {
          std::vector<uint64_t> holders = h->holders;
          deliver_to_holders(holders, ev);
        } else {
          end_hold(s.id, HeldPointer, code, ev);
        }
        break;
      case PointerCancel: end_hold(s.id, HeldPointer, code, ev); break;
      default: break;
      }
      return;
    }
    // With no hold, mouse motion is offered as hovering, while finger motion and stray ups are
    // dropped.
    if (p.phase == PointerMove && is_mouse) {
      offer(s, ev);
    } else if (p.phase == PointerDown) {
      begin_hold(s, ev, HeldPointer, code, bit);
    }
  }

  void dispatch(InputEvent ev, const SDL_Event* native) {
    Source* s = find_source(ev.source.id);
    // Events pushed from inside a callback or a routing pass are dropped, not queued.
    if (s == nullptr || depth > 0 || routing || !s->connected) return;
    if (std::holds_alternative<ResetEvent>(ev.payload) || std::holds_alternative<SourceChangeEvent>(ev.payload)) return;
    // The reference is rebuilt from the router's record, so the caller only has to get the id
    // right.
    ev.source = ref_of(*s);
    if (ev.timestamp == 0) ev.timestamp = now_ns();
    // Pending changes are applied before the event, so it meets the current layers and claims. The
    // state is updated next, so that a callback asking gamepad_button or gamepad_axis already sees
    // the new value.
    route();
    update_source_state(s->state, ev);
    native_event = native;
    if (const auto* k = std::get_if<KeyEvent>(&ev.payload)) {
      if (k->scancode >= 1 && k->scancode < 512) route_button(*s, ev, HeldKey, k->scancode, k->down, k->repeat);
    } else if (const auto* b = std::get_if<GamepadButtonEvent>(&ev.payload)) {
      if (b->button <= 25) route_button(*s, ev, HeldButton, b->button, b->down, false);
    } else if (const auto* a = std::get_if<GamepadAxisEvent>(&ev.payload)) {
      if (a->axis <= 5) route_axis(*s, ev, *a);
    } else if (const auto* p = std::get_if<PointerEvent>(&ev.payload)) {
      route_pointer(*s, ev, *p);
    } else {
      offer(*s, ev);
    }
    // Cleared before the second pass, so queued deliveries made there see no native event.
    native_event = nullptr;
    route();
  }

  // [SECTION] Mutations

  void insert_layer(const Layer& layer) {
    // A new layer goes behind those of equal priority: with 10, 5, 5, 1 in the list, another 5
    // lands just before the 1 and is asked after the older fives.
    auto at = std::find_if(layers.begin(), layers.end(), [&](const Layer& l) { return l.priority < layer.priority; });
    layers.insert(at, layer);
  }

  void erase_layer(uint64_t id) {
    for (auto& s : sources) {
      drop_layer_holds(s->id, id);
      s->claims.erase(id);
    }
    std::erase_if(layers, [&](const Layer& l) { return l.id == id; });
  }

  // Enabling just sets the flag, and the routing pass that follows works out the claims. Disabling
  // sends a reset for each connected source the layer could see and drops its holds.
  void enable_layer(uint64_t id, bool enabled) {
    Layer* l = find_layer(id);
    if (l == nullptr || l->removed || l->enabled == enabled) return;
    if (enabled) {
      l->enabled = true;
      return;
    }
    for (auto& s : sources) {
      if (!s->connected || blocked_on(*s, id)) continue;
      enqueue(id, made_event(*s, ResetEvent{}), false);
      drop_layer_holds(s->id, id);
      // Marked as blocked so that recompute_claims takes a later enabling as an unblocking and
      // replays the stick positions.
      s->claims[id].blocked = true;
    }
    l->enabled = false;
  }

  void remove_source(uint64_t id) {
    Source* s = find_source(id);
    if (s == nullptr || !s->connected) return;
    // The reset is queued ahead of the removal notice, so layers let go before they hear that the
    // source is gone. It reads the claims, which therefore must be cleared last.
    release_source(*s);
    queue_to_enabled(*s, SourceChangeEvent{1}, false);
    s->connected = false;
    s->claims.clear();
  }
};

Router& router_ref() {
  // Never destroyed: the exit path may still route a focus loss.
  static Router* r = new Router(1, 1);
  return *r;
}

Source* connected_source(uint64_t id) {
  Source* s = router_ref().find_source(id);
  return (s != nullptr && s->connected) ? s : nullptr;
}

Source* gamepad_source_of(uint32_t instance) {
  for (auto& s : router_ref().sources) {
    // Disconnected records stay in the list with their instance, so they have to be skipped here.
    if (s->connected && !s->is_virtual && s->kind == static_cast<uint32_t>(SourceKind::Gamepad) &&
        s->instance == instance) {
      return s.get();
    }
  }
  return nullptr;
}

using Lock = std::lock_guard<std::recursive_mutex>;

} // namespace

std::recursive_mutex& input_mutex() {
  static std::recursive_mutex m;
  return m;
}

uint64_t add_layer(const LayerDesc& desc) {
  // Ids start at 1, which leaves 0 free to mean that no layer was added.
  if (desc.on_event == nullptr) return 0;
  Lock lock(input_mutex());
  Router& r = router_ref();
  Layer layer;
  layer.id = r.next_layer_id++;
  layer.name = desc.name ? desc.name : "";
  layer.priority = desc.priority;
  layer.on_event = desc.on_event;
  layer.claims = desc.claims;
  layer.cursor = desc.cursor;
  layer.user = desc.user;
  layer.enabled = desc.enabled;
  // The layer is captured by value because the insertion may run long after this call has
  // returned; the id is valid at once.
  r.apply_mutation([layer] { router_ref().insert_layer(layer); });
  return layer.id;
}

void remove_layer(uint64_t id) {
  Lock lock(input_mutex());
  Router& r = router_ref();
  Layer* l = r.find_layer(id);
  // The flag takes effect at once, even in the middle of a delivery, while the erase may wait. A
  // layer whose insertion is still deferred is not found here, but its erase is queued behind that
  // insertion and removes it.
  if (l != nullptr) l->removed = true;
  r.apply_mutation([id] { router_ref().erase_layer(id); });
}

void set_layer_enabled(uint64_t id, bool enabled) {
  Lock lock(input_mutex());
  // Unlike a removal, this has no immediate effect inside a callback: the layer goes on as before
  // until the deferred change runs.
  router_ref().apply_mutation([id, enabled] { router_ref().enable_layer(id, enabled); });
}

void route() {
  Lock lock(input_mutex());
  router_ref().route();
}

void push_event(InputEvent event, const SDL_Event* native) {
  Lock lock(input_mutex());
  router_ref().dispatch(std::move(event), native);
}

void push_virtual_event(InputEvent event) {
  Lock lock(input_mutex());
  Source* s = router_ref().find_source(event.source.id);
  if (s == nullptr || !s->is_virtual) return;
  router_ref().dispatch(std::move(event), nullptr);
}

const SDL_Event* current_native_event() {
  Lock lock(input_mutex());
  return router_ref().native_event;
}

SourceRef keyboard_source() {
  Lock lock(input_mutex());
  // The result is not checked for null because the constructor makes the built-in sources and
  // records are not erased when a source is removed.
  return Router::ref_of(*router_ref().find_source(router_ref().keyboard));
}
SourceRef mouse_source() {
  Lock lock(input_mutex());
  return Router::ref_of(*router_ref().find_source(router_ref().mouse));
}
SourceRef touch_source() {
  Lock lock(input_mutex());
  return Router::ref_of(*router_ref().find_source(router_ref().touch));
}

std::vector<SourceRef> list_sources() {
  Lock lock(input_mutex());
  std::vector<SourceRef> out;
  for (auto& s : router_ref().sources) {
    if (s->connected) out.push_back(Router::ref_of(*s));
  }
  return out;
}

std::optional<SourceRef> find_source(uint64_t id) {
  Lock lock(input_mutex());
  if (Source* s = connected_source(id)) return Router::ref_of(*s);
  return std::nullopt;
}

std::string source_name(uint64_t id) {
  Lock lock(input_mutex());
  Source* s = router_ref().find_source(id);
  return s ? s->name : std::string();
}

bool source_claimed_above(uint64_t source, int32_t priority) {
  Lock lock(input_mutex());
  Router& r = router_ref();
  Source* s = connected_source(source);
  if (s == nullptr) return false;
  // The falling order lets the loop stop at the first layer not above the given priority; equal
  // priority does not count. The claims are asked afresh instead of being read from the last pass.
  for (size_t i = 0; i < r.layers.size() && r.layers[i].priority > priority; ++i) {
    const Layer& l = r.layers[i];
    if (!l.enabled || l.removed || l.claims == nullptr) continue;
    if (r.claim_answer(l, *s)) return true;
  }
  return false;
}

// The highest layer with a nonzero answer decides, and layers cut off from the mouse have no say.
// The result is 1 when nobody answers.
int cursor_mode() {
  Lock lock(input_mutex());
  Router& r = router_ref();
  Source* mouse = r.find_source(r.mouse);
  for (const Layer& l : r.layers) {
    if (!l.enabled || l.removed) continue;
    if (mouse != nullptr && Router::blocked_on(*mouse, l.id)) break;
    if (l.cursor != nullptr) {
      if (const int mode = l.cursor(l.user); mode != 0) return mode;
    }
  }
  return 1;
}

SourceRef add_gamepad_source(uint32_t instance, const std::string& name, const SourceState& initial) {
  Lock lock(input_mutex());
  Router& r = router_ref();
  // Adding the same instance twice gives back the existing source and sends no second notice.
  if (Source* s = gamepad_source_of(instance)) return Router::ref_of(*s);
  Source* s = r.create_source(SourceKind::Gamepad, name, false);
  s->instance = instance;
  // The initial state is stored without events, so a button already down has no hold and its
  // release will reach no layer.
  s->state = initial;
  r.queue_to_enabled(*s, SourceChangeEvent{0}, false);
  // Inside a callback this returns at once, and the notice stays queued for a later pass.
  r.route();
  return Router::ref_of(*s);
}

void remove_gamepad_source(uint32_t instance) {
  Lock lock(input_mutex());
  Source* s = gamepad_source_of(instance);
  if (s == nullptr) return;
  const uint64_t id = s->id;
  router_ref().apply_mutation([id] { router_ref().remove_source(id); });
}

void update_gamepad_source(uint32_t instance) {
  Lock lock(input_mutex());
  Source* s = gamepad_source_of(instance);
  if (s == nullptr) return;
  router_ref().queue_to_enabled(*s, SourceChangeEvent{2}, false);
  router_ref().route();
}

uint64_t find_gamepad_source(uint32_t instance) {
  Lock lock(input_mutex());
  Source* s = gamepad_source_of(instance);
  return s ? s->id : 0;
}

uint32_t gamepad_instance(uint64_t id) {
  Lock lock(input_mutex());
  Source* s = connected_source(id);
  return s ? s->instance : 0;
}

bool gamepad_button(uint64_t id, uint32_t button) {
  Lock lock(input_mutex());
  // Disconnected sources are found too, but removal zeroed their state, so they read as not
  // pressed.
  Source* s = router_ref().find_source(id);
  return s != nullptr && button < 26 && (s->state.gamepad_buttons & (1u << button)) != 0;
}

float gamepad_axis(uint64_t id, uint32_t axis) {
  Lock lock(input_mutex());
  Source* s = router_ref().find_source(id);
  return (s != nullptr && axis < 6) ? s->state.axes[axis] : 0.0f;
}

SourceRef add_virtual_source(SourceKind kind, const std::string& name) {
  Lock lock(input_mutex());
  Router& r = router_ref();
  Source* s = r.create_source(kind, name, true);
  r.queue_to_enabled(*s, SourceChangeEvent{0}, false);
  r.route();
  return Router::ref_of(*s);
}

void remove_virtual_source(uint64_t id) {
  Lock lock(input_mutex());
  Source* s = router_ref().find_source(id);
  if (s == nullptr || !s->is_virtual) return;
  router_ref().apply_mutation([id] { router_ref().remove_source(id); });
}

void apply_mutation(std::function<void()> fn) {
  Lock lock(input_mutex());
  router_ref().apply_mutation(std::move(fn));
}

void update_source_state(SourceState& state, const InputEvent& event) {
  if (const auto* k = std::get_if<KeyEvent>(&event.payload)) {
    if (k->repeat || k->scancode < 1 || k->scancode >= 512) return;
    // Scancode 70, for example, is bit 6 of word 1; the range check above keeps the word index
    // within 0 to 7.
    const uint64_t bit = uint64_t{1} << (k->scancode % 64);
    if (k->down) {
      state.keys[k->scancode / 64] |= bit;
    } else {
      state.keys[k->scancode / 64] &= ~bit;
    }
  } else if (const auto* b = std::get_if<GamepadButtonEvent>(&event.payload)) {
    if (b->button > 25) return;
    state.gamepad_buttons = b->down ? (state.gamepad_buttons | (1u << b->button)) : (state.gamepad_buttons & ~(1u << b->button));
  } else if (const auto* a = std::get_if<GamepadAxisEvent>(&event.payload)) {
    if (a->axis <= 5) state.axes[a->axis] = a->value;
  } else if (const auto* p = std::get_if<PointerEvent>(&event.payload)) {
    if (event.source.kind != static_cast<uint32_t>(SourceKind::Mouse)) return;
    if (p->phase != PointerDown && p->phase != PointerUp) return;
    if (p->button < 1 || p->button > 32) return;
    const uint32_t bit = 1u << (p->button - 1);
    state.mouse_buttons = p->phase == PointerDown ? (state.mouse_buttons | bit) : (state.mouse_buttons & ~bit);
  } else if (std::holds_alternative<ResetEvent>(event.payload)) {
    state = SourceState{};
  }
}

void reset_router() {
  Lock lock(input_mutex());
  Router& r = router_ref();
  // The counters carry over so that an id kept from before the reset matches nothing new. If the
  // built-in sources were 1 to 3 and no others were added, they are now 4 to 6.
  Router fresh(r.next_layer_id, r.next_source_id);
  r = std::move(fresh);
}

namespace detail {
void focus_lost() {
  Lock lock(input_mutex());
  router_ref().apply_mutation([] {
    Router& r = router_ref();
    // Gamepad and virtual sources are left alone and keep their holds.
    for (uint64_t id : {r.keyboard, r.mouse, r.touch}) {
      if (Source* s = r.find_source(id)) r.release_source(*s);
    }
  });
}
} // namespace detail

} // namespace easel::input
