// The renderer's parameter block (pending and active), its light list and markers, and the shadow slots
// it assigns among the lights; the switches it reads once.
#include "easel/enhanced/enhanced.h"
#include "easel/enhanced/renderer_state.h"
#include "easel/gx/state.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace easel::gfx::enhanced {
namespace {

// The one instance behind this file's functions. `pending` is guarded by `param_mutex`; `active`
// changes in sync_params alone.
RendererState g_state;

// Reads the environment once. `set` looks at presence, so a variable with the value 0 still turns
// its switch on; `number` uses atoi, so text that is no number gives 0.
Switches read_switches() {
  const auto set = [](const char* name) { return std::getenv(name) != nullptr; };
  const auto number = [](const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::atoi(v) : fallback;
  };
  Switches s;
  s.ao_post = set("EASEL_ENH_AO_POST");
  s.drawlog = number("EASEL_ENH_DRAWLOG", 0);
  s.drawlog_all = set("EASEL_ENH_DRAWLOG_ALL");
  s.glowdbg = number("EASEL_ENH_GLOWDBG", 0);
  const char* log = std::getenv("EASEL_ENH_LOG");
  // Unlike the switches that test presence, this one needs a value that starts with 1.
  s.log = log != nullptr && log[0] == '1';
  s.tex_log = set("EASEL_ENH_TEX_LOG");
  s.gpu_timing = set("EASEL_ENH_GPU_TIMING");
  if (const char* v = std::getenv("EASEL_BEAM_SIGMA")) s.beam_sigma = static_cast<float>(std::atof(v));
  s.beam_show = set("EASEL_BEAM_SHOW");
  s.beam_show_value = number("EASEL_BEAM_SHOW", 0);
  s.hide_additive = set("EASEL_ENH_HIDE_ADDITIVE");
  s.no_variant = set("EASEL_ENH_NOVARIANT");
  // Off needs an explicit value that reads as 0; an unset variable or a 1 leaves prewarming on.
  // `atlas_grow_off` below works the same way.
  s.prewarm_off = set("EASEL_ENH_PREWARM") && number("EASEL_ENH_PREWARM", 1) == 0;
  s.beam_nohide = set("EASEL_BEAM_NOHIDE");
  // Setting the variable yields at least 1: 0 becomes 1, 3 stays 3, and unset gives 0.
  s.beam_nocone = set("EASEL_BEAM_NOCONE") ? std::max(number("EASEL_BEAM_NOCONE", 1), 1) : 0;
  s.beam_log = set("EASEL_BEAM_LOG");
  s.beam_freeze = set("EASEL_BEAM_FREEZE_TIME");
  s.beam_nopass = set("EASEL_BEAM_NOPASS");
  s.atlas_grow_off = set("EASEL_ENH_ATLAS_GROW") && number("EASEL_ENH_ATLAS_GROW", 1) == 0;
  s.mask_full = set("EASEL_ENH_MASK_FULL");
  s.ao_show = set("EASEL_ENH_AO_SHOW");
  s.vivid_mode = number("EASEL_VIVID_MODE", 2);
  return s;
}

} // namespace

// The environment is read on the first call; later changes to it have no effect.
Switches& switches() {
  static Switches s = read_switches();
  return s;
}

RendererState& state() { return g_state; }

// A steady clock, so differences are never negative, but the value is no time of day.
int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The field list expands to one comparison per field, so a field added to the list is compared
// without a change here.
bool params_equal(const EnhancedParams& a, const EnhancedParams& b) {
#define EASEL_ENHANCED_PARAM_EQUAL(type, name)                                                                         \
  if (!(a.name == b.name)) return false;
  EASEL_ENHANCED_PARAM_FIELDS(EASEL_ENHANCED_PARAM_EQUAL)
#undef EASEL_ENHANCED_PARAM_EQUAL
  return true;
}

// Stores the block for the next sync_params. An unchanged block does not raise the version, which
// spares the consumer a needless update.
void set_params(const EnhancedParams* p) {
  if (p == nullptr) return;
  std::lock_guard lk(g_state.param_mutex);
  if (params_equal(*p, g_state.pending)) return;
  g_state.pending = *p;
  g_state.pending_version.fetch_add(1, std::memory_order_release);
}

// Takes over the pending block if its version is new. True means that `enabled` or ao_in_draws
// changed; other changes are applied but return false.
bool sync_params() {
  RendererState& s = g_state;
  // Read before the lock: if a newer block arrives in between, it is copied under the older
  // version, and the next call merely copies it again.
  const uint32_t version = s.pending_version.load(std::memory_order_acquire);
  if (version == s.applied_version) return false;
  std::lock_guard lk(s.param_mutex);
  const bool was_enabled = s.active.enabled;
  // Must be taken before `active` is overwritten, because ao_in_draws reads it.
  const bool ao_before = ao_in_draws();
  s.active = s.pending;
  s.applied_version = version;
  ++s.light_generation;
  // The number of slots and their limit come from the parameters, so they are dealt again even
  // though the lights are the same.
  assign_mask_slots();
  gx::g_gxState.dirty |= gx::kDirtyUniforms;
  s.lights_uploaded = false;
  if (was_enabled != s.active.enabled) return true;
  return ao_before != ao_in_draws();
}

const bool* active_flag() { return &g_state.active.enabled; }

// Separates marker records from real lights and takes over the list if it differs. Records past
// kMaxLights are ignored.
void set_lights(const EnhancedLight* records, uint32_t count) {
  RendererState& s = g_state;
  EnhancedLight local[kMaxLights];
  uint32_t n = 0;
  uint32_t seen = 0;
  for (uint32_t i = 0; i < std::min(count, kMaxLights); ++i) {
    const EnhancedLight& r = records[i];
    if (r.flags & kLightMarker) {
      // The subtraction is unsigned, so an id below the base wraps to a large number and fails the
      // test below.
      const uint32_t k = r.id - kMarkerIdBase;
      if (k < 3) {
        std::memcpy(s.markers[k], r.position, sizeof s.markers[k]);
        seen |= 1u << k;
      }
      continue;
    }
    local[n++] = r;
  }
  // 7 has the bits of markers 0, 1 and 2. Markers are stored even when the lights are unchanged,
  // and one that is missing keeps its last position.
  s.all_markers = seen == 7;
  // Comparing bytes is enough here: an equal list keeps its slots, generation and upload.
  if (n == s.light_count && std::memcmp(local, s.lights.data(), n * sizeof(EnhancedLight)) == 0) return;
  std::memcpy(s.lights.data(), local, n * sizeof(EnhancedLight));
  s.light_count = n;
  ++s.light_generation;
  assign_mask_slots();
  s.lights_uploaded = false;
  s.light_count_stat.store(n, std::memory_order_relaxed);
  gx::g_gxState.dirty |= gx::kDirtyUniforms;
}

// Deals shadow slots by weight to the lights that cast, have a radius and shine. It must run after
// each change of the lights or the active parameters.
void assign_mask_slots() {
  RendererState& s = g_state;
  s.slots.fill(kNoSlot);
  s.shadowed_count = 0;
  uint32_t candidates[kMaxLights];
  uint32_t n = 0;
  for (uint32_t i = 0; i < s.light_count; ++i) {
    const EnhancedLight& l = s.lights[i];
    if ((l.flags & kLightCastsShadow) && l.radius > 0 && l.intensity > 0) candidates[n++] = i;
  }
  // Weight 0 (full) first, then 255 down to 1: the weight minus one as an unsigned value.
  const auto key = [&](uint32_t i) { return shadow_weight(s.lights[i].flags) - 1u; };
  // Equal keys keep list order.
  std::sort(candidates, candidates + n, [&](uint32_t a, uint32_t b) { return key(a) != key(b) ? key(a) > key(b) : a < b; });
  const uint32_t limit = cube_shadow_mode() ? kMaxShadowSlots : 4;
  const uint32_t wanted = static_cast<uint32_t>(s.active.extra_shadow_lights);
  // Seven candidates, 16 wanted and a limit of 4 give 4 slots; the rest keep kNoSlot.
  const uint32_t slots = std::min({n, wanted, limit});
  // `slots` is indexed by light: candidates 5 and 2 give slots[5] = 0 and slots[2] = 1.
  for (uint32_t k = 0; k < slots; ++k) s.slots[candidates[k]] = k;
  s.shadowed_count = slots;
}

// Each pointer may be null. The three loads are separate, so the numbers can stem from different
// flushes.
void get_shadow_stats(uint32_t* lights, uint32_t* casters, int32_t* skipped) {
  if (lights) *lights = g_state.stat_lights.load(std::memory_order_relaxed);
  if (casters) *casters = g_state.stat_casters.load(std::memory_order_relaxed);
  if (skipped) *skipped = g_state.stat_skipped.load(std::memory_order_relaxed);
}

uint32_t light_count() { return g_state.light_count_stat.load(std::memory_order_relaxed); }

// Drops cached pipelines and atlas layout; parameters, lights and slots stay.
void reset_session() {
  RendererState& s = g_state;
  reset_frame_state();
  s.prepass_cache.clear();
  s.prepass_normal_cache.clear();
  s.caster_cache.clear();
  s.glow_cache.clear();
  s.cone_cache.clear();
  s.last_derived = {};
  s.atlas_key = 0;
  s.atlas_columns = s.atlas_face = s.atlas_rows = 0;
  s.encoded.store(false);
}

bool ao_in_draws() { return g_state.active.enabled && g_state.active.ssao && !switches().ao_post; }
// Narrower than ao_in_draws: at intensity 0 the draws keep their form, so moving the intensity
// through 0 does not make sync_params return true.
bool ao_active() { return ao_in_draws() && g_state.active.ssao_intensity > 0; }
bool cube_shadow_mode() { return g_state.active.extra_shadow_mode == 1; }
bool realistic_flashlight_on() { return g_state.active.realistic_flashlight != 0 && g_state.active.enabled; }

} // namespace easel::gfx::enhanced
