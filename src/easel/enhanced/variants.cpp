// Shader variants of GX draws, the feature bits that key the pipeline cache, the layouts the derived
// configurations render into, the variants of a known configuration, and the prewarm thread.
#include "easel/device/gpu.h"
#include "easel/enhanced/effects.h"
#include "easel/enhanced/enhanced.h"
#include "easel/enhanced/renderer_state.h"
#include "easel/gx/gx_enums.h"
#include "easel/gx/pipeline_config.h"
#include "easel/gx/state.h"

#include <thread>

namespace easel::gfx::enhanced {
namespace {

// Bits 0-1 (primitive kind) and 6 (wireframe) of the shader's mode byte 2: the draw path's own variants.
bool own_variant_bits(const gx::PipelineConfig& c) {
  return (reinterpret_cast<const uint8_t*>(&c)[10] & 0x43) != 0;
}

bool caster_or_depth(const gx::PipelineConfig& c) { return c.shader.enhancedDepthPass || c.shader.enhancedAuxPass; }

struct StageTest {
  bool lit = false;
  bool textured = false;
  bool qualified = false;
};

// The game's shadow-map compare: alpha compare GR16 greater with colour input B the texture colour.
bool shadow_compare_stage(const gx::TevStage& s) { return s.alphaOp.op == 10 && s.colorIn[1] == 8; }

StageTest stage_test(const gx::ShaderConfig& c, bool lit, uint32_t stages) {
  StageTest t;
  t.lit = lit;
  bool compare = false;
  for (uint32_t i = 0; i < stages; ++i) {
    if (c.tevStages[i].texMap < 8) t.textured = true;
    if (shadow_compare_stage(c.tevStages[i])) compare = true;
  }
  t.qualified = t.lit || compare;
  return t;
}

bool any_lit(const gx::ShaderConfig& c) {
  for (const gx::ColorChannelConfig& ch : c.channels) {
    if (ch.lightingEnabled) return true;
  }
  return false;
}

// [SECTION] The prewarm thread

struct Prewarm {
  std::mutex mutex;
  std::thread thread;
  /// A restart asked for by the prewarm thread itself: it joins that thread, then starts the next.
  std::thread restarter;
} g_prewarm;

void prewarm_entry(PrewarmRecord record) {
  prewarm_body(record);
  if (record.done) record.done();
}

void launch_locked(PrewarmRecord record) { g_prewarm.thread = std::thread(prewarm_entry, std::move(record)); }

} // namespace

uint8_t shader_variant(const gx::ShaderConfig& c, uint8_t cls, bool, bool add) {
  const RendererState& s = state();
  gx::PipelineConfig probe;
  probe.shader = c;
  if (add || cls == 0 || switches().no_variant || !s.active.enabled || own_variant_bits(probe) ||
      gx::g_gxState.projType != 0) {
    return 0;
  }
  if (c.numTevStages == 0) return 0;
  const StageTest t = stage_test(c, any_lit(c), std::min<uint32_t>(c.numTevStages, 16));
  if (t.qualified) return t.textured ? (cls >= 2 ? 2 : 1) : 0;
  return cls == 1 && ao_in_draws() && gx::g_gxState.depthUpdate && t.textured ? 1 : 0;
}

uint32_t variant_bits() {
  RendererState& s = state();
  std::lock_guard lk(s.param_mutex);
  const EnhancedParams& p = s.pending;
  if (!p.enabled) return 0;
  const bool ao_draws = p.ssao && !switches().ao_post;
  uint32_t bits = 1;
  if (p.bloom && p.bloom_emissive > 0) bits |= 2;
  if ((p.extra_lights && p.extra_light_shadows) || (ao_draws && p.ssao_intensity > 0)) bits |= 4;
  if (p.extra_lights && p.extra_light_shadows && p.extra_shadow_mode == 1) bits |= 8;
  if (p.realistic_flashlight != 0) bits |= 16;
  if (ao_draws) bits |= 32;
  return bits;
}

bool target_layout_for(const gx::PipelineConfig& c, RenderTargetLayout& layout, bool& color) {
  if (caster_or_depth(c)) {
    layout = depth_only_layout();
    color = false;
    return true;
  }
  color = true;
  if (c.colorUpdate && !c.alphaUpdate && !c.depthUpdate && c.dstAlpha == -1 && additive(c)) {
    layout = glow_layout();
    return true;
  }
  return false;
}

void add_variants(const gx::PipelineConfig& config, uint32_t bits,
                  const std::function<void(const gx::PipelineConfig&, const uint8_t&)>& emit) {
  const bool on = (bits & 1) != 0;
  // A caster's or a depth pass's configuration is drawn into the depth-only layouts alone.
  if (caster_or_depth(config)) {
    if (!on) return;
    const bool prepass = config.shader.enhancedDepthPass && !config.shader.enhancedAuxPass;
    emit(config, static_cast<uint8_t>(prepass && (bits & 32) ? 24 : 8));
    return;
  }
  // A configuration without a variant of its own whose textured stages qualify may be drawn as variants 1 and 2 too.
  uint8_t variants[3] = {0, 0, 0};
  uint32_t count = 1;
  if (on) {
    variants[0] = config.shader.enhancedVariant;
    if (variants[0] == 0 && !additive(config) && !own_variant_bits(config) && config.shader.numTevStages >= 1) {
      const bool lit = any_lit(config.shader) || ((bits & 32) && config.depthUpdate);
      const StageTest t = stage_test(config.shader, lit, std::min<uint32_t>(config.shader.numTevStages, 16));
      if (t.qualified && t.textured) {
        variants[1] = 1;
        variants[2] = 2;
        count = 3;
      }
    }
  }
  // A glow-shaped configuration is drawn into the additive colour-only passes as well.
  const bool glow_shaped = additive(config) && config.dstAlpha == -1 && !config.depthUpdate && !config.alphaUpdate &&
                           config.colorUpdate && on;
  const uint8_t plain = glow_shaped ? 7 : 3;
  // Each variant in the main layouts, and the copies of it for the enhanced passes the bits ask for.
  for (uint32_t i = 0; i < count; ++i) {
    gx::PipelineConfig copy = config;
    copy.shader.enhancedVariant = variants[i] & 3;
    emit(copy, plain);
    if (!on) continue;
    if ((bits & 2) && is_glow_draw(copy)) emit(glow_config(copy), 4);
    if ((bits & 4) && copy.depthCompare && copy.depthUpdate && !additive(copy)) {
      emit(prepass_config(copy), static_cast<uint8_t>((bits & 32) ? 24 : 8));
      const uint8_t* b = reinterpret_cast<const uint8_t*>(&copy);
      if ((bits & 8) && (b[10] & 3) == 0 && (b[11] & 3) == 0) emit(caster_config(copy), 8);
    }
    if ((bits & 16) && additive(copy) && copy.alphaUpdate && is_cone_draw(copy)) {
      gx::PipelineConfig cone = copy;
      cone.colorUpdate = 0;
      emit(cone, 1);
    }
  }
}

bool start_prewarm(std::function<void()> done) {
  PrewarmRecord record;
  {
    std::lock_guard lk(state().param_mutex);
    record.params = state().pending;
  }
  if (!record.params.enabled || switches().prewarm_off || !webgpu::g_device) return false;
  const RenderTargetLayout main;
  record.width = main.color[0].width;
  record.height = main.color[0].height;
  record.color_format = surface_format();
  record.sample_count = std::max<uint32_t>(sample_count(), 1);
  record.done = std::move(done);
  for (;;) {
    std::thread previous;
    {
      std::lock_guard lk(g_prewarm.mutex);
      if (!g_prewarm.thread.joinable()) {
        launch_locked(std::move(record));
        return true;
      }
      if (g_prewarm.thread.get_id() == std::this_thread::get_id()) {
        // The prewarm cannot join itself: a helper waits for it to end and starts the next one.
        std::thread self = std::move(g_prewarm.thread);
        std::thread earlier = std::move(g_prewarm.restarter);
        g_prewarm.restarter = std::thread(
            [self = std::move(self), earlier = std::move(earlier), record = std::move(record)]() mutable {
              if (earlier.joinable()) earlier.join();
              self.join();
              std::thread replaced;
              {
                std::lock_guard lk(g_prewarm.mutex);
                replaced = std::move(g_prewarm.thread);
              }
              if (replaced.joinable()) replaced.join();
              std::lock_guard lk(g_prewarm.mutex);
              launch_locked(std::move(record));
            });
        return true;
      }
      previous = std::move(g_prewarm.thread);
    }
    // Joined outside the mutex: the prewarm may itself be asking for a restart.
    previous.join();
  }
}

void join_prewarm() {
  for (;;) {
    std::thread restarter, thread;
    {
      std::lock_guard lk(g_prewarm.mutex);
      restarter = std::move(g_prewarm.restarter);
      if (g_prewarm.thread.joinable()) {
        if (g_prewarm.thread.get_id() == std::this_thread::get_id()) {
          // Asked from the prewarm itself, which ends right after: nothing may be left to join at exit.
          g_prewarm.thread.detach();
        } else {
          thread = std::move(g_prewarm.thread);
        }
      }
    }
    if (!restarter.joinable() && !thread.joinable()) return;
    if (restarter.joinable()) restarter.join();
    if (thread.joinable()) thread.join();
  }
}

} // namespace easel::gfx::enhanced
