// Early-Z split of alpha-tested draws that compare depth before texturing.
#include "easel/gx/gpu/early_z.h"

#include "easel/gx/gpu/draw_log.h"
#include "easel/gx/gpu/draw_submit.h"
#include "easel/gx/easel_gx.h"
#include "easel/log.h"
#include "easel/frame/recording.h"

#include <cstdlib>
#include <cstring>

namespace easel::gx {
namespace {

constexpr LogModule Log{"easel::gx::fifo"};

// Switch modes: 0 off, 1 on, 2 odd frames only, 3 follow the accuracy mask.
uint32_t read_mode(const char* name) {
  // Only the first character counts: 0 turns the switch off, a picks odd frames, and anything
  // else, even a variable set to nothing, turns it on.
  const char* v = std::getenv(name);
  if (v == nullptr) return 3;
  if (v[0] == '0') return 0;
  if (v[0] == 'a') return 2;
  return 1;
}

struct Switches {
  uint32_t split = read_mode("EASEL_EARLY_Z_SPLIT");
  uint32_t merge = read_mode("EASEL_EARLY_Z_MERGE");
  bool log = std::getenv("EASEL_EARLY_Z_LOG") != nullptr;
};
// Built on first use and then kept, so a changed environment is seen only after reset_early_z.
Switches* g_switches = nullptr;
const Switches& switches() {
  if (g_switches == nullptr) g_switches = new Switches();
  return *g_switches;
}

// The last decision and the pipeline, accuracy and layout it was made for. The two pipeline ids
// are meaningful only while split is true, since a refusal leaves the older ones in place.
struct SplitCache {
  uint64_t pipeline = 0;
  uint32_t accuracy = 0;
  uint64_t layout = 0;
  bool valid = false;
  bool split = false;
  uint64_t depthPipeline = 0;
  uint64_t colorPipeline = 0;
};
SplitCache g_split;
uint32_t g_split_count = 0;
uint32_t g_report_frame = 0;

bool mode_allows(uint32_t mode, uint32_t accuracy, uint32_t bit) {
  switch (mode) {
  case 1: return true;
  case 2: return (draw_log_frame() & 1) != 0;
  case 3: return (accuracy & bit) != 0;
  default: return false;
  }
}

bool qualifies(const PipelineConfig& c) {
  const AlphaCompare& a = c.shader.alphaCompare;
  if (c.depthCompare != 1 || c.depthUpdate != 1) return false;
  if (a.comp0 >= 7 && a.comp1 >= 7) return false;
  if (c.shader.primitiveKind != 0 || c.shader.wireframe) return false;
  // At least one of the 256 alpha values must fail. Alpha >= 0 joined by AND with an
  // always-passing side rejects nothing, so such a draw stays whole.
  for (uint32_t v = 0; v < 256; ++v) {
    if (!alpha_test_passes(a, v)) return true;
  }
  return false;
}

} // namespace

bool alpha_test_passes(const AlphaCompare& compare, uint32_t v) {
  const auto test = [v](uint32_t fn, uint32_t r) {
    switch (fn) {
    case 0: return false;
    case 1: return v < r;
    case 2: return v == r;
    case 3: return v <= r;
    case 4: return v > r;
    case 5: return v != r;
    case 6: return v >= r;
    default: return true;
    }
  };
  // With comp0 4, ref0 128, comp1 7 and op 0, alpha 128 fails and 129 passes.
  const bool a = test(compare.comp0, compare.ref0), b = test(compare.comp1, compare.ref1);
  switch (compare.op) {
  case 0: return a && b;
  case 1: return a || b;
  case 2: return a != b;
  default: return a == b;
  }
}

bool split_early_z_config(const PipelineConfig& config, PipelineConfig& depth, PipelineConfig& color) {
  if (!qualifies(config)) return false;
  depth = config;
  depth.shader.alphaCompare = {7, 0, 0, 7, 0};
  depth.colorUpdate = 0;
  depth.alphaUpdate = 0;
  depth.blendMode = 0;
  depth.blendSrcFactor = 1;
  depth.blendDstFactor = 0;
  depth.logicOp = 3;
  depth.dstAlpha = -1;
  color = config;
  color.depthUpdate = 0;
  // The depth half has already stored this surface's depth, so the colour half meets an equal
  // value. Less (1) and greater (4) would reject it and gain equality (3 and 6); not-equal (5)
  // becomes equal (2).
  switch (config.depthFunc) {
  case 1: color.depthFunc = 3; break;
  case 4: color.depthFunc = 6; break;
  case 5: color.depthFunc = 2; break;
  default: break;
  }
  return true;
}

bool split_early_z_config_fwd(const PipelineConfig& config, PipelineConfig& depth, PipelineConfig& color) {
  return split_early_z_config(config, depth, color);
}

bool should_split_early_z() {
  const DrawCacheView cache = draw_cache();
  // The top bit folds zCompLoc into the key, so a change of it alone forces a new decision.
  const uint32_t accuracy = easel_gx_get_accuracy() | (g_gxState.zCompLoc ? 0x80000000u : 0);
  if (g_split.valid && g_split.pipeline == cache.pipeline && g_split.accuracy == accuracy &&
      g_split.layout == cache.layoutHash) {
    // Odd-frame mode decides per frame.
    if (switches().split != 2) return g_split.split;
  }
  g_split.pipeline = cache.pipeline;
  g_split.accuracy = accuracy;
  g_split.layout = cache.layoutHash;
  g_split.valid = true;
  g_split.split = mode_allows(switches().split, accuracy, 0x10) && g_gxState.zCompLoc && qualifies(cache.config);
  if (g_split.split) {
    PipelineConfig depth, color;
    split_early_z_config(cache.config, depth, color);
    g_split.depthPipeline = gfx::request_pass_gx_pipeline(&depth);
    g_split.colorPipeline = gfx::request_pass_gx_pipeline(&color);
  }
  return g_split.split;
}

// Uses the pipelines left by should_split_early_z, which must have just returned true for this
// draw.
void submit_early_z_split(const DrawRecord& record) {
  if (switches().log) {
    ++g_split_count;
    const uint32_t frame = draw_log_frame();
    if (frame >= g_report_frame + 300) {
      Log.report(EASEL_LOG_INFO, "[early-z] {} split draws in frames {}..{}", g_split_count, g_report_frame, frame);
      g_split_count = 0;
      g_report_frame = frame;
    }
  }
  DrawRecord depth = record;
  depth.pipeline = g_split.depthPipeline;
  depth.dstAlpha = -1;
  // Depth goes first: the colour half writes none and tests against what this one stored.
  push_draw_record(depth);
  // submit_to_frame has already set the format to this draw's, so unless merging is allowed it is
  // cleared here; otherwise frame_merged_draw extends both halves.
  if (!mode_allows(switches().merge, easel_gx_get_accuracy(), 0x80)) set_last_submitted_format(kNoVertexFormat);
  DrawRecord color = record;
  color.pipeline = g_split.colorPipeline;
  push_draw_record(color);
}

void reset_early_z() {
  delete g_switches;
  g_switches = nullptr;
  g_split = SplitCache{};
  g_split_count = 0;
  g_report_frame = 0;
}

} // namespace easel::gx
