// Variants of a configuration and the rebuild of the known configurations.
#include "easel/pipeline_cache/variants.h"

#include "easel/enhanced/enhanced.h"
#include "easel/gx/config_build.h"
#include "easel/gx/easel_gx.h"
#include "easel/gx/gx_enums.h"
#include "easel/gx/gpu/early_z.h"
#include "easel/log.h"
#include "easel/pipeline_cache/cache_parts.h"
#include "easel/pipeline_cache/pipelines.h"

#include <algorithm>

namespace easel::gfx {
namespace {

constexpr LogModule Log{"easel::gfx::pipeline_cache"};

// The shaping state the last rebuild saw (frame thread only).
struct Shaping {
  bool layout_known = false;
  uint64_t layout_hash = 0;
  bool accuracy_known = false;
  uint32_t accuracy = 0;
  bool enhanced_known = false;
  uint32_t enhanced = 0;
} g_shaping;

// The requesting thread's main layout and its single-sampled form.
struct ThreadLayouts {
  bool valid = false;
  RenderTargetLayout main = RenderTargetLayout::empty();
  RenderTargetLayout single = RenderTargetLayout::empty();
};
thread_local ThreadLayouts t_layouts;

RenderTargetLayout single_sampled(const RenderTargetLayout& layout) {
  RenderTargetLayout l = layout;
  l.color_count = std::min(l.color_count, 1u);
  l.sample_count = 1;
  l.update_hash();
  return l;
}

void refresh_thread_layouts() {
  const RenderTargetLayout main;
  if (t_layouts.valid && t_layouts.main.hash == main.hash) return;
  t_layouts.main = main;
  t_layouts.single = single_sampled(main);
  t_layouts.valid = true;
}

// The enhanced renderer's layouts a variant may name: 0 depth-only passes, 1 additive colour-only passes,
// 2 the pre-pass with the normal target.
struct VariantLayouts {
  RenderTargetLayout layout[3] = {RenderTargetLayout::empty(), RenderTargetLayout::empty(),
                                  RenderTargetLayout::empty()};
};

const VariantLayouts& variant_layouts() {
  static const VariantLayouts layouts = [] {
    VariantLayouts v;
    bool colour = false;
    gx::PipelineConfig depth_only;
    depth_only.shader.enhancedDepthPass = 1;
    enhanced::target_layout_for(depth_only, v.layout[0], colour);
    gx::PipelineConfig additive;
    additive.blendMode = gx::GX_BM_BLEND;
    additive.blendSrcFactor = gx::GX_BL_SRCALPHA;
    additive.blendDstFactor = 1;
    additive.dstAlpha = -1;
    additive.colorUpdate = 1;
    additive.alphaUpdate = 0;
    additive.depthUpdate = 0;
    enhanced::target_layout_for(additive, v.layout[1], colour);
    v.layout[2] = enhanced::prepass_normal_layout();
    return v;
  }();
  return layouts;
}

void resolve_for(const gx::PipelineConfig& config, const RenderTargetLayout& layout) {
  resolve_pipeline(ShaderType::GX, config, layout, PipelinePriority::Precache);
}

} // namespace

uint32_t enhanced_variant_bits() { return enhanced::variant_bits(); }
void join_enhanced_prewarm() { enhanced::join_prewarm(); }

void apply_accuracy_mask(gx::PipelineConfig& config, uint32_t mask) {
  auto* b = reinterpret_cast<uint8_t*>(&config);
  b[10] = static_cast<uint8_t>((b[10] & ~0x08) | ((mask & 1) << 3));
  const auto clear_efb_bits = [b] {
    b[11] &= static_cast<uint8_t>(~0x30);
    b[10] &= static_cast<uint8_t>(~0x30);
  };
  if ((mask & 2) == 0) {
    clear_efb_bits();
    return;
  }
  if ((mask & 8) == 0) return;
  const bool eb = (b[10] & 0x20) != 0;
  const uint32_t efb = b[11] >> 4 & 3;
  if (!eb || efb != 1) return;
  const bool plain_blend = config.blendMode == 1 && config.blendSrcFactor == 1 && config.blendDstFactor == 0;
  const bool copy_logic = config.blendMode == 2 && config.logicOp == 3;
  if (plain_blend || copy_logic) return;
  clear_efb_bits();
}

void queue_gx_variants(const gx::PipelineConfig& config, uint32_t accuracy, uint32_t enhanced_bits,
                       absl::flat_hash_set<uint64_t>* seen) {
  // Shaped by this run's accuracy mask and normalised, so that equal requests hash alike.
  refresh_thread_layouts();
  gx::PipelineConfig copy = config;
  apply_accuracy_mask(copy, accuracy);
  gx::normalize_pipeline_config(copy);
  const bool multisampled = t_layouts.single.hash != t_layouts.main.hash;
  // A variant's bits name the layouts it is drawn into; one already queued by this rebuild, or quarantined, is
  // not asked for again.
  const VariantLayouts& layouts = variant_layouts();
  enhanced::add_variants(copy, enhanced_bits, [&](const gx::PipelineConfig& variant, const uint8_t& bits) {
    gx::PipelineConfig v = variant;
    gx::normalize_pipeline_config(v);
    const uint64_t h = hash_gx_config(v, 1);
    const bool skip = (seen != nullptr && !seen->insert(h ^ (uint64_t{bits} << 56)).second) || is_pipeline_quarantined(h);
    if (!skip) {
      if (bits & 0x08) resolve_for(v, layouts.layout[0]);
      if (bits & 0x10) resolve_for(v, layouts.layout[2]);
      if (bits & 0x04) resolve_for(v, layouts.layout[1]);
      if (bits & 0x01) resolve_for(v, t_layouts.main);
      if ((bits & 0x02) && multisampled) resolve_for(v, t_layouts.single);
    }
    // The early-Z pair.
    const auto* raw = reinterpret_cast<const uint8_t*>(&variant);
    if ((bits & 0x01) == 0 || (accuracy & 0x10) == 0 || (raw[8] & 0x40) != 0 || (raw[10] & 0x80) != 0) return;
    gx::PipelineConfig depth{}, colour{};
    if (!gx::split_early_z_config(variant, depth, colour)) return;
    for (gx::PipelineConfig* part : {&depth, &colour}) {
      gx::normalize_pipeline_config(*part);
      const uint64_t ph = hash_gx_config(*part, 1);
      if (seen != nullptr && !seen->insert(ph ^ (uint64_t{3} << 56)).second) continue;
      if (is_pipeline_quarantined(ph)) continue;
      resolve_for(*part, t_layouts.main);
      if (multisampled) resolve_for(*part, t_layouts.single);
    }
  });
}

void forget_shaping_state() { g_shaping = Shaping{}; }

void rebuild_check() {
  const RenderTargetLayout layout;
  if (g_shaping.layout_known && g_shaping.layout_hash == layout.hash && g_shaping.accuracy_known &&
      g_shaping.accuracy == easel_gx_get_accuracy() && g_shaping.enhanced_known &&
      g_shaping.enhanced == enhanced_variant_bits()) {
    return;
  }
  rebuild_pipeline_cache();
}

void rebuild_pipeline_cache() {
  // What shapes the rebuild is remembered: a change of any of it rebuilds again.
  const RenderTargetLayout main;
  const RenderTargetLayout single = single_sampled(main);
  g_shaping.layout_hash = main.hash;
  g_shaping.layout_known = true;
  // Oldest first use first, so the pipelines the game needs first are made first.
  std::vector<KnownConfig> list = known_configs();
  std::sort(list.begin(), list.end(),
                   [](const KnownConfig& a, const KnownConfig& b) { return a.first_frame_used < b.first_frame_used; });
  const uint32_t accuracy = easel_gx_get_accuracy();
  const uint32_t enhanced = enhanced_variant_bits();
  g_shaping.accuracy = accuracy;
  g_shaping.accuracy_known = true;
  g_shaping.enhanced = enhanced;
  g_shaping.enhanced_known = true;
  // A variant several configurations share is queued once; what is queued in here counts as the rebuild's outstanding
  // work.
  absl::flat_hash_set<uint64_t> seen;
  seen.reserve(list.size());
  const uint32_t queued_before = detail::precache_queued();
  detail::rebuild_enter(true);
  for (const KnownConfig& k : list) {
    if (k.type == ShaderType::Clear) {
      if (is_pipeline_quarantined(k.hash)) continue;
      resolve_pipeline(ShaderType::Clear, k.clear, main, PipelinePriority::Precache);
      if (single.hash != main.hash) resolve_pipeline(ShaderType::Clear, k.clear, single, PipelinePriority::Precache);
    } else {
      queue_gx_variants(k.gx, accuracy, enhanced, &seen);
    }
  }
  detail::rebuild_enter(false);
  // The enhanced renderer's prewarm counts as one unit of the rebuild's outstanding work.
  detail::add_rebuild_outstanding(1);
  detail::set_prewarm_running(true);
  if (!enhanced::start_prewarm([] {
        detail::set_prewarm_running(false);
        detail::add_rebuild_outstanding(-1);
      })) {
    detail::set_prewarm_running(false);
    detail::add_rebuild_outstanding(-1);
  }
  detail::count_rebuild();
  Log.report(EASEL_LOG_INFO,
             "Pipeline precache: {} known configs -> {} configs for accuracy {:#x} enhanced {:#x}, {} new pipelines queued",
             list.size(), seen.size(), accuracy, enhanced, detail::precache_queued() - queued_before);
  // A load that found rows armed the Dawn cache's prune: it runs once the queue this rebuild filled drains.
  if (detail::take_prune_armed_by_load()) detail::arm_prune_on_drain();
}

} // namespace easel::gfx
