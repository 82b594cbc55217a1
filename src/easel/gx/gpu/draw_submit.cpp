// Draw submission and the draw cache.
#include "easel/gx/gpu/draw_submit.h"

#include "easel/enhanced/enhanced.h"
#include "easel/frame/frame_services.h"
#include "easel/gx/gpu/bind_group_cache.h"
#include "easel/gx/config_build.h"
#include "easel/gx/gpu/draw_log.h"
#include "easel/gx/gpu/early_z.h"
#include "easel/gx/easel_gx.h"
#include "easel/gx/gpu/gx_pipelines.h"
#include "easel/gx/host_ranges.h"
#include "easel/gx/uniforms.h"
#include "easel/frame/recording.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <vector>

namespace easel::gx {
namespace {

struct DrawCache {
  PipelineConfig config;
  bool valid = false;
  uint32_t format = kNoVertexFormat;
  uint32_t lineClass = 0;
  uint64_t layoutHash = 0;
  ShaderUsage usage{};
  uint64_t pipeline = 0;
  uint64_t textures = 0;
  uint64_t textureEpoch = 0;
  bool epochValid = false;
  uint32_t bindGroupGeneration = 0;
  StorageRange uniforms{};
  StorageRange fogRange{};
  uint8_t fogKey[32] = {};
  bool fogKeyValid = false;
  uint32_t accuracy = 0;
  uint32_t lastFormat = kNoVertexFormat;
  // The Immediate block last pushed into the uniform region (uniform-binding form).
  Immediate pushedImmediate{};
  uint32_t pushedImmediateOffset = 0;
  bool pushedImmediateValid = false;
};
DrawCache g_cache;
uint64_t g_config_builds = 0;

// The last GX draw handed to draw decoding for merging, and its ranges before the merge.
GxDrawRanges g_merge_scratch{};
GxDrawRanges g_merge_before{};
DrawRecord* g_merge_record = nullptr;

struct FogTable {
  uint8_t key[32];
  std::vector<float> values;
};
std::deque<FogTable> g_fog_tables;

bool is_line_or_point(uint8_t primitive) {
  return primitive == GX_LINES || primitive == GX_LINESTRIP || primitive == GX_POINTS;
}

GxDrawRanges ranges_of(const DrawRecord& r) {
  return {r.vertices, r.indices, r.vertexCount, r.indexCount, r.instanceCount};
}

bool same_ranges(const GxDrawRanges& a, const GxDrawRanges& b) {
  return a.vertices.offset == b.vertices.offset && a.vertices.size == b.vertices.size &&
         a.indices.offset == b.indices.offset && a.indices.size == b.indices.size &&
         a.vertex_count == b.vertex_count && a.index_count == b.index_count && a.instance_count == b.instance_count;
}

void apply_ranges(DrawRecord& r, const GxDrawRanges& g) {
  r.vertices = g.vertices;
  r.indices = g.indices;
  r.vertexCount = g.vertex_count;
  r.indexCount = g.index_count;
  r.instanceCount = g.instance_count;
}

StorageRange range_of(uint64_t packed) {
  return {static_cast<uint32_t>(packed), static_cast<uint32_t>(packed >> 32)};
}

// The fog range table for the current state and pass target; its storage offset / 4.
uint32_t fog_range_base() {
  const GXState& s = g_gxState;
  const RenderSizes sizes = backend().render_sizes();
  const uint32_t width = sizes.target_width;
  const float scale = static_cast<float>(std::max<uint32_t>(1, sizes.logical_width)) /
                      static_cast<float>(std::max<uint32_t>(1, width));
  const float center = static_cast<float>(s.fogRangeCenter);
  uint8_t key[32] = {};
  std::memcpy(key, s.fogRangeK, 20);
  std::memcpy(key + 20, &center, 4);
  std::memcpy(key + 24, &scale, 4);
  std::memcpy(key + 28, &width, 4);
  if (g_cache.fogKeyValid && std::memcmp(key, g_cache.fogKey, 20) == 0 &&
      std::memcmp(key + 28, g_cache.fogKey + 28, 4) == 0) {
    float c0, s0;
    std::memcpy(&c0, g_cache.fogKey + 20, 4);
    std::memcpy(&s0, g_cache.fogKey + 24, 4);
    if (c0 == center && s0 == scale) return g_cache.fogRange.offset / 4;
  }
  const FogTable* table = nullptr;
  for (const FogTable& t : g_fog_tables) {
    if (std::memcmp(t.key, key, 32) == 0) table = &t;
  }
  if (table == nullptr) {
    if (g_fog_tables.size() == 32) g_fog_tables.pop_front();
    FogTable t;
    std::memcpy(t.key, key, 32);
    t.values.resize(width);
    build_fog_range_table(s.fogRangeK, center, scale, width, t.values.data());
    g_fog_tables.push_back(std::move(t));
    table = &g_fog_tables.back();
  }
  g_cache.fogRange = backend().push_storage(table->values.data(), static_cast<uint32_t>(table->values.size() * 4));
  std::memcpy(g_cache.fogKey, key, 32);
  g_cache.fogKeyValid = true;
  return g_cache.fogRange.offset / 4;
}

} // namespace

void build_fog_range_table(const uint16_t k[10], float center, float scale, uint32_t width, float* out) {
  for (uint32_t i = 0; i < width; ++i) {
    const float a = std::fabs((static_cast<float>(i) + 0.5f) * scale - center) / 32.0f;
    float v;
    if (a >= 10.0f) {
      v = k[9] / 256.0f;
    } else {
      const auto n = static_cast<uint32_t>(a);
      const float c = n == 0 ? 1.0f : k[n - 1] / 256.0f;
      v = (k[n] / 256.0f - c) * (a - static_cast<float>(n)) + c;
    }
    out[i] = std::max(v, 1.0f / 256.0f);
  }
}

uint32_t line_point_class(uint8_t primitive) {
  switch (primitive) {
  case GX_LINES: return 1;
  case GX_LINESTRIP: return 2;
  case GX_POINTS: return 3;
  default: return 0;
  }
}

void invalidate_draw_cache() {
  g_cache.epochValid = false;
  g_cache.fogKeyValid = false;
  g_cache.uniforms = {};
  g_cache.fogRange = {};
  g_cache.pushedImmediateValid = false;
}

void reset_draw_cache() {
  g_cache = DrawCache{};
  g_fog_tables.clear();
  g_merge_record = nullptr;
}

DrawCacheView draw_cache() { return {g_cache.config, g_cache.usage, g_cache.pipeline, g_cache.layoutHash}; }

uint64_t config_builds() { return g_config_builds; }

void set_last_submitted_format(uint32_t format) { g_cache.lastFormat = format; }

GxDrawPayload draw_payload(const DrawRecord& record) {
  GxDrawPayload p{};
  p.record = record;
  if (!gfx::gx_uses_immediates()) {
    // The Immediate block travels in the uniform region; equal blocks share one copy per frame.
    if (!g_cache.pushedImmediateValid ||
        std::memcmp(&g_cache.pushedImmediate, &record.immediate, sizeof(Immediate)) != 0) {
      const StorageRange r = backend().push_uniform(&record.immediate, sizeof(Immediate));
      g_cache.pushedImmediate = record.immediate;
      g_cache.pushedImmediateOffset = r.offset;
      g_cache.pushedImmediateValid = r.size != 0;
    }
    p.immediateOffset = g_cache.pushedImmediateOffset;
  }
  return p;
}

void push_draw_record(const DrawRecord& record) {
  const GxDrawPayload p = draw_payload(record);
  gfx::push_draw(gfx::services().gx_draw_executor(), &p);
}

void submit_to_frame(const DecodedDraw& draw) {
  GXState& s = g_gxState;
  GxBackend& out = backend();
  // Nothing is drawn while copies are suppressed, nor triangles under GX_CULL_ALL (lines and points are never culled).
  if (s.copiesSuppressed || (s.cullMode == GX_CULL_ALL && !is_line_or_point(draw.primitive))) return;
  // current_pnmtx carries the draw flags and two accuracy bits beside the matrix index.
  DrawRecord rec{};
  rec.immediate.vtx_start = draw.vertices.offset;
  const uint32_t accuracy = easel_gx_get_accuracy();
  rec.immediate.current_pnmtx = (s.currentPnMtx & 0xFF) | uint32_t{s.drawFlags} << 8 |
                                ((accuracy & 0x20) ? 1u << 16 : 0) | ((accuracy & 0x60) == 0x60 ? 1u << 17 : 0);
  // Arrays of declared size go up whole, once per frame.
  for (uint32_t attr = GX_VA_POS; attr <= GX_VA_TEX7; ++attr) {
    if (s.vtxDesc[attr] != GX_INDEX8 && s.vtxDesc[attr] != GX_INDEX16) continue;
    VertexArray& a = s.arrays[attr];
    if (a.storage.size == 0 && a.size != 0 && a.data != 0) {
      const uint64_t readable = std::min<uint64_t>(a.size, host_range_readable(a.data));
      if (readable != 0) a.storage = out.push_storage(reinterpret_cast<const void*>(a.data), static_cast<uint32_t>(readable));
    }
    rec.immediate.array_start[attr - GX_VA_POS] = a.storage.offset;
  }
  // Changed enhanced-lighting parameters are taken before the configuration is built.
  if (accuracy != g_cache.accuracy) {
    g_cache.accuracy = accuracy;
    s.dirty |= kDirtyPipeline;
  }
  if (gfx::enhanced::sync_params()) s.dirty |= kDirtyPipeline;
  // The configuration is built again only when the pipeline state, the format, the line class or the pass's layout
  // changed; other sampled textures than before need a new bind group.
  const uint32_t line_class = line_point_class(draw.primitive);
  const uint64_t layout_hash = gfx::current_render_target_layout().hash;
  if (!g_cache.valid || (s.dirty & kDirtyPipeline) || g_cache.format != draw.format ||
      g_cache.lineClass != line_class || g_cache.layoutHash != layout_hash) {
    const uint32_t old_sampled = g_cache.usage.sampledTextures, old_ind = g_cache.usage.indTextures;
    const bool was_valid = g_cache.valid;
    ++g_config_builds;
    if (!build_draw_config(g_cache.config, draw.primitive, draw.format)) {
      g_cache.valid = false;
      return;
    }
    audit_state(draw.primitive);
    build_shader_info(g_cache.usage, g_cache.config.shader);
    g_cache.pipeline = gfx::request_pass_gx_pipeline(&g_cache.config);
    g_cache.layoutHash = layout_hash;
    g_cache.format = draw.format;
    g_cache.lineClass = line_class;
    g_cache.valid = true;
    s.dirty = static_cast<uint8_t>((s.dirty & ~kDirtyPipeline) | kDirtyUniforms);
    if (!was_valid || old_sampled != g_cache.usage.sampledTextures || old_ind != g_cache.usage.indTextures) {
      g_cache.epochValid = false;
    }
  }
  // A cleared bind-group cache (a resize) forgets the key too.
  const uint64_t epoch = out.texture_epoch();
  const uint32_t generation = gfx::bind_group_cache_generation();
  if ((s.dirty & kDirtyTextures) || !g_cache.epochValid || g_cache.textureEpoch != epoch ||
      g_cache.bindGroupGeneration != generation) {
    out.resolve_bound_textures(g_cache.usage);
    const uint64_t textures = bind_textures(g_cache.usage);
    g_cache.textureEpoch = epoch;
    g_cache.epochValid = true;
    g_cache.bindGroupGeneration = generation;
    s.dirty &= static_cast<uint8_t>(~kDirtyTextures);
    if (textures != g_cache.textures) s.dirty |= kDirtyUniforms;
    g_cache.textures = textures;
  }
  if ((s.dirty & kDirtyUniforms) || g_cache.uniforms.size == 0) {
    g_cache.uniforms = range_of(build_uniforms(g_cache.usage));
    s.dirty &= static_cast<uint8_t>(~kDirtyUniforms);
  }
  if (g_cache.config.shader.fogRangeEnabled) rec.immediate.fog_range_base = fog_range_base();
  // Array and matrix-index changes reach the draw through its Immediate, made afresh for every draw.
  s.dirty &= static_cast<uint8_t>(~kDirtyArrays);
  // Points and line segments are drawn one instance each.
  switch (draw.primitive) {
  case GX_POINTS: rec.instanceCount = draw.vertex_count; break;
  case GX_LINESTRIP: rec.instanceCount = draw.vertex_count == 0 ? 0 : draw.vertex_count - 1; break;
  case GX_LINES: rec.instanceCount = draw.vertex_count / 2; break;
  default: rec.instanceCount = 1; break;
  }
  // The last submitted format decides whether the next draw may merge into this one.
  g_cache.lastFormat = draw.format;
  rec.pipeline = g_cache.pipeline;
  rec.textures = g_cache.textures;
  rec.vertices = draw.vertices;
  rec.indices = draw.indices;
  rec.uniforms = g_cache.uniforms;
  rec.vertexCount = draw.vertex_count;
  rec.indexCount = draw.index_count;
  rec.dstAlpha = s.dstAlpha;
  // EASEL_DRAW_SKIP and EASEL_DRAW_SKIP_MATCH leave out the draws they name.
  if (log_draw(draw.primitive, draw.vertex_count)) return;
  // Draws of the two 6-bit blend classes never share a pass.
  if (g_blend6Draw != 0 && (accuracy & 0x20) == 0 && (g_cache.config.colorUpdate || g_cache.config.alphaUpdate)) {
    gfx::note_pass_usage(g_blend6Draw == 3);
  }
  // The enhanced renderer may copy the draw for its passes, hide it or replace it.
  if (*gfx::enhanced::active_flag()) {
    const GxDrawPayload payload = draw_payload(rec);
    if (gfx::enhanced::classify_draw(g_cache.config, s.drawClass, draw.vertex_count, payload)) return;
    // The payload it saw is the one recorded.
    if (should_split_early_z()) submit_early_z_split(rec);
    else gfx::push_draw(gfx::services().gx_draw_executor(), &payload);
    return;
  }
  if (should_split_early_z()) submit_early_z_split(rec);
  else push_draw_record(rec);
}

GxDrawRanges* frame_last_gx_draw() {
  g_merge_record = gfx::last_gx_draw();
  if (g_merge_record == nullptr) return nullptr;
  g_merge_scratch = g_merge_before = ranges_of(*g_merge_record);
  return &g_merge_scratch;
}

void frame_merged_draw() {
  if (g_merge_record == nullptr) return;
  // The depth-only half of an early-Z pair draws what its colour half draws.
  if (DrawRecord* prev = gfx::previous_gx_draw(); prev && same_ranges(ranges_of(*prev), g_merge_before)) {
    apply_ranges(*prev, g_merge_scratch);
  }
  apply_ranges(*g_merge_record, g_merge_scratch);
  g_merge_record = nullptr;
  gfx::count_merged_draw();
}

DrawMergeInfo frame_draw_merge_info() { return {g_cache.lastFormat, g_cache.lineClass}; }

} // namespace easel::gx
