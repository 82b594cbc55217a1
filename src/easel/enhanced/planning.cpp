// Light-shadow planning on the recording side: the mask size, the shadow-map atlas layout and its face
// records, and the flush that turns the casters recorded so far into one light-shadow operation.
#include "easel/enhanced/effects.h"
#include "easel/enhanced/renderer_state.h"
#include "easel/frame/frame_core.h"
#include "easel/frame/recording.h"
#include "easel/gx/gpu/gx_pipelines.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace easel::gfx::enhanced {
namespace {

uint32_t g_max_dimension_override = 0;

// Caster copies handed to the render worker come back here once encoded, so a flush copies into memory
// that is already allocated and touched instead of a fresh block of a few hundred kilobytes per frame.
// Never destroyed: frame packets holding operations may outlive the statics of this file at exit.
struct SpareCopies {
  std::mutex lock;
  std::vector<std::vector<CustomDraw>> copies;
};
SpareCopies& spares() {
  static SpareCopies* s = new SpareCopies;
  return *s;
}

std::vector<CustomDraw> take_copy(const CustomDraw* from, uint32_t count) {
  std::vector<CustomDraw> copy;
  {
    SpareCopies& sp = spares();
    std::lock_guard lock(sp.lock);
    if (!sp.copies.empty()) {
      copy = std::move(sp.copies.back());
      sp.copies.pop_back();
    }
  }
  copy.assign(from, from + count);
  return copy;
}

void give_back(std::vector<CustomDraw>&& copy) {
  SpareCopies& sp = spares();
  std::lock_guard lock(sp.lock);
  if (sp.copies.size() < 4) sp.copies.push_back(std::move(copy));
}

// The work of a frame operation: its caster copy goes back to the spares when the operation is destroyed
// with its frame (not after encoding: an operation may be encoded again).
struct HeldWork {
  explicit HeldWork(ShadowWork&& w) : work(std::move(w)) {}
  HeldWork(const HeldWork&) = default;
  HeldWork(HeldWork&&) = default;
  HeldWork& operator=(const HeldWork&) = delete;
  HeldWork& operator=(HeldWork&&) = delete;
  ~HeldWork() {
    if (work.draws.capacity() != 0) give_back(std::move(work.draws));
  }
  ShadowWork work;
};

// Face bases (axis, right, up) in the order +X, -X, +Y, -Y, +Z, -Z.
constexpr float kFaces[6][3][3] = {
    {{1, 0, 0}, {0, 0, -1}, {0, 1, 0}},  {{-1, 0, 0}, {0, 0, 1}, {0, 1, 0}}, {{0, 1, 0}, {1, 0, 0}, {0, 0, -1}},
    {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}, {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}},  {{0, 0, -1}, {-1, 0, 0}, {0, 1, 0}},
};

float dot3(const float* a, const float* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Row `scale` x (v, -v.L) + `offset` x (a, -a.L).
void face_row(float* out, const float* v, float scale, const float* a, float offset, const float* light) {
  for (int i = 0; i < 3; ++i) out[i] = scale * v[i] + offset * a[i];
  out[3] = -scale * dot3(v, light) - offset * dot3(a, light);
}

} // namespace

namespace detail {
/// Replaces the device's maximum texture dimension for the planner (0: the device's).
void set_max_texture_dimension(uint32_t value) { g_max_dimension_override = value; }
} // namespace detail

uint32_t max_texture_dimension() {
  if (g_max_dimension_override != 0) return g_max_dimension_override;
  const uint32_t device = shared_resources()->limits.maxTextureDimension2D;
  // Never more than the device allows: a smaller device halves the faces instead.
  return device == 0 ? 8192 : std::min(device, 16384u);
}

std::pair<uint32_t, uint32_t> effect_half_size(uint32_t width, uint32_t height) {
  uint32_t w = std::max(width / 2, 1u), h = std::max(height / 2, 1u);
  if (height > 1441) {
    w = std::max<uint32_t>(static_cast<uint32_t>(uint64_t{w} * 720 / h), 1);
    h = 720;
  }
  return {w, h};
}

std::pair<uint32_t, uint32_t> mask_size(uint32_t width, uint32_t height, int32_t quality, int32_t mode) {
  uint32_t w, h;
  if (mode == 1 && quality >= 2) {
    w = std::max(width, 1u);
    h = std::max(height, 1u);
    if (h >= 1441) {
      w = std::max<uint32_t>(static_cast<uint32_t>(uint64_t{w} * 1440 / h), 1);
      h = 1440;
    }
  } else {
    std::tie(w, h) = effect_half_size(width, height);
  }
  // Six planes of rows padded to 256 bytes must fit the 128 MiB mask buffer.
  while (6ull * h * ((4ull * w + 255) & ~255ull) > 0x8000000ull) {
    w = std::max(1u, 7 * w / 8);
    h = std::max(1u, 7 * h / 8);
  }
  return {w, h};
}

AtlasPlan plan_atlas(uint32_t n, int32_t wanted_lights, int32_t map_size, uint32_t max_dimension, bool grow_off,
                     uint32_t& columns, uint32_t& face, uint32_t& rows) {
  // a. Room for the lights the settings allow, so the atlas does not change shape as lights come and go.
  uint32_t N;
  if (grow_off) {
    N = n;
    rows = 0;
  } else {
    N = std::max<uint32_t>(n, static_cast<uint32_t>(std::clamp(wanted_lights, 0, 16)));
  }
  // b.
  const uint32_t t =
      std::max<uint32_t>(std::min<uint32_t>(static_cast<uint32_t>(std::lround(std::sqrt(2.0 * N / 3.0))), N), 1);
  const uint32_t u = (n + t - 1) / t;
  const uint32_t D = max_dimension;
  // c. Faces halve rather than the atlas outgrowing the device (never below 128 texels).
  uint32_t v = static_cast<uint32_t>(std::clamp(map_size, 128, 2048));
  if (map_size > 128) {
    while (3 * t * v > D || 2 * u * v > D) {
      const bool last = v <= 256;
      v = std::max(v / 2, 128u);
      if (last) break;
    }
  }
  // d. The rows only grow while the columns and the face size stay.
  if (t != columns || v != face) {
    columns = t;
    face = v;
    rows = 0;
  }
  const uint32_t R = std::max(std::min(n == 0 ? 1u : u, std::max(1u, D / (2 * v))), rows);
  rows = R;
  AtlasPlan plan;
  plan.columns = t;
  plan.face = v;
  plan.rows = std::max(R, u);
  plan.width = 3 * t * v;
  plan.height = 2 * v * plan.rows;
  return plan;
}

void face_record(float out[24], const float light[3], float near_plane, uint32_t slot, uint32_t face,
                 uint32_t columns, uint32_t v, uint32_t width, uint32_t height) {
  const float W = static_cast<float>(width), H = static_cast<float>(height), fv = static_cast<float>(v);
  const float k = 1.0f + 48.0f / fv;
  const float x0 = fv * static_cast<float>((face < 3 ? face : face - 3) + 3 * (slot % columns));
  const float y0 = fv * static_cast<float>((face > 2 ? 1 : 0) + 2 * (slot / columns));
  const float cx = (x0 + fv / 2) * 2 / W - 1, cy = 1 - (y0 + fv / 2) * 2 / H;
  const float sx = fv / (k * W), sy = fv / (k * H);
  const float* a = kFaces[face][0];
  const float* r = kFaces[face][1];
  const float* up = kFaces[face][2];
  std::fill(out, out + 24, 0.0f);
  face_row(out + 0, r, sx, a, cx, light);
  face_row(out + 4, up, sy, a, cy, light);
  out[11] = near_plane;
  face_row(out + 12, a, 1.0f, a, 0.0f, light);
  out[16] = 2 * x0 / W - 1;
  out[17] = 1 - 2 * (y0 + fv) / H;
  out[18] = 2 * (x0 + fv) / W - 1;
  out[19] = 1 - 2 * y0 / H;
  out[20] = x0;
  out[21] = y0;
  out[22] = x0 + fv;
  out[23] = y0 + fv;
}

namespace {

// The draws of a run in their pass-replay form; a command that is not a GX draw is left out.
void append_run(const CasterRun& run, std::vector<CustomDraw>& out) {
  const RendererState& s = state();
  if (run.pipelines >= s.caster_pipelines.size() || run.view >= s.caster_views.size()) return;
  const CasterPipelines& pipelines = s.caster_pipelines[run.pipelines];
  const CasterView& view = s.caster_views[run.view];
  for (uint32_t k = 0; k < run.count; ++k) {
    const gx::DrawRecord* r = gx_draw_at(run.pass, run.command + k);
    if (r == nullptr) continue;
    CustomDraw& d = out.emplace_back();
    d.draw = gx::payload_of(*r);
    d.draw.record.pipeline = pipelines.prepass;
    d.draw.record.dstAlpha = -1;
    d.caster_pipeline = pipelines.caster;
    d.normal_mark = pipelines.normal_mark;
    std::memcpy(d.viewport, view.viewport, sizeof d.viewport);
    std::memcpy(d.scissor, view.scissor, sizeof d.scissor);
    d.pass = run.pass;
    d.command = run.command + k;
  }
}

} // namespace

void refresh_from_packet(CustomDraw& d) {
  const gx::DrawRecord* r = gx_draw_at(d.pass, d.command);
  if (r == nullptr) return;
  d.draw.record.vertices = r->vertices;
  d.draw.record.indices = r->indices;
  d.draw.record.vertexCount = r->vertexCount;
  d.draw.record.indexCount = r->indexCount;
  d.draw.record.instanceCount = r->instanceCount;
}

void clear_casters() {
  RendererState& s = state();
  s.casters.clear();
  s.caster_draws = 0;
  s.caster_pipelines.clear();
  s.caster_views.clear();
  s.flushed_draws = nullptr;
  s.flushed_draw_count = 0;
  s.flushed = 0;
}

bool flush_shadows() {
  RendererState& s = state();
  const EnhancedParams& p = s.active;
  const Switches& sw = switches();
  const uint32_t casters = static_cast<uint32_t>(s.casters.size());
  if (sw.log && casters != s.flushed) {
    Log.report(EASEL_LOG_INFO, "light shadows: {} lights, {} depth draws ({} new), mask reserved {} camera {}",
               s.shadowed_count, s.caster_draws, s.caster_draws - s.flushed_draw_count, s.mask_reserved,
               s.camera.captured);
    for (uint32_t i = 0; i < s.light_count; ++i) {
      const EnhancedLight& l = s.lights[i];
      Log.report(EASEL_LOG_INFO, "  light {} slot {} pos {} {} {} r {} I {}", i, static_cast<int32_t>(s.slots[i]),
                 l.position[0], l.position[1], l.position[2], l.radius, l.intensity);
    }
  }
  if (casters == s.flushed || !s.mask_reserved || !s.camera.captured) return false;
  // The draws flushed before, then the new runs' draws as the packet holds them now (the command
  // processor may have merged into them). The operation's copy is the only one: a later flush of the
  // frame copies it again.
  const uint32_t F = s.flushed_draw_count;
  ShadowWork work;
  work.draws = take_copy(s.flushed_draws, F);
  for (uint32_t i = s.flushed; i < casters; ++i) append_run(s.casters[i], work.draws);
  // The mask passes' block: the camera as the scene was drawn, the mask's scale and the shadowed lights' spheres.
  Fx fx{};
  const auto [tw, th] = current_target_size();
  const Camera& c = s.camera;
  const uint32_t n = s.shadowed_count;
  fx.size[0] = static_cast<float>(tw);
  fx.size[1] = static_cast<float>(th);
  const float vp[4] = {c.vp[0], c.vp[1], std::max(c.vp[2], 1.0f), std::max(c.vp[3], 1.0f)};
  std::memcpy(fx.vp, vp, sizeof vp);
  const float proj[4] = {c.p00, c.p11, c.p02, c.p12}, projz[4] = {c.p22, c.p23, c.p03, c.p13};
  std::memcpy(fx.proj, proj, sizeof proj);
  std::memcpy(fx.projz, projz, sizeof projz);
  fx.dr[0] = 1 - c.zfar;
  fx.dr[1] = 1 - c.znear;
  fx.dr[2] = static_cast<float>(s.flush_counter % 64);
  fx.ao[0] = std::clamp(p.ssao_intensity, 0.0f, 2.0f);
  fx.ao[1] = std::max(p.ssao_radius, 1.0f);
  fx.ao[3] = s.mask_height > 900 ? 2.0f : 1.0f;
  fx.pp[0] = p.extra_shadow_quality <= 0 ? 8.0f : p.extra_shadow_quality == 1 ? 16.0f : 32.0f;
  fx.pp[1] = static_cast<float>(tw) / static_cast<float>(std::max(s.mask_width, 1u));
  fx.pp[2] = static_cast<float>(n);
  fx.pp[3] = sw.glowdbg == 9 ? 1.0f : sw.glowdbg == 10 ? 2.0f : 0.0f;
  for (uint32_t i = 0; i < s.light_count; ++i) {
    if (s.slots[i] >= kMaxShadowSlots) continue;
    const EnhancedLight& l = s.lights[i];
    float* xl = fx.xl[s.slots[i]];
    xl[0] = l.position[0], xl[1] = l.position[1], xl[2] = l.position[2], xl[3] = l.radius;
  }
  const bool shadows = p.extra_lights && p.extra_light_shadows && n != 0;
  const bool ao = ao_active();
  // The shadow-map atlas: 3 x 2 faces per light, t lights per row.
  const bool atlas = shadows && cube_shadow_mode();
  uint64_t key;
  uint64_t first;
  uint32_t atlas_w = 0, atlas_h = 0, atlas_t = 0, atlas_v = 0;
  struct {
    uint32_t offset = 0, size = 0;
  } faces;
  if (atlas) {
    const AtlasPlan plan = plan_atlas(n, p.extra_shadow_lights, p.extra_shadow_map_size, max_texture_dimension(),
                                      sw.atlas_grow_off, s.atlas_columns, s.atlas_face, s.atlas_rows);
    const uint32_t t = plan.columns, v = plan.face;
    atlas_t = t;
    atlas_v = v;
    atlas_w = plan.width;
    atlas_h = plan.height;
    const float W = static_cast<float>(atlas_w), H = static_cast<float>(atlas_h), fv = static_cast<float>(v);
    const float k = 1.0f + 48.0f / fv;
    std::vector<float> records(size_t{n} * 6 * 24, 0.0f);
    for (uint32_t i = 0; i < s.light_count; ++i) {
      const uint32_t slot = s.slots[i];
      if (slot >= n) continue;
      const EnhancedLight& l = s.lights[i];
      const float near_plane = std::clamp(l.radius * 0.02f, 3.0f, 20.0f);
      for (uint32_t f = 0; f < 6; ++f) {
        face_record(&records[(size_t{slot} * 6 + f) * 24], l.position, near_plane, slot, f, t, v, atlas_w, atlas_h);
      }
      fx.xl[16 + slot][0] = near_plane;
      fx.xl[16 + slot][1] = k;
      fx.xl[16 + slot][2] = fv;
    }
    const uint64_t r = push_storage(records.data(), static_cast<uint32_t>(records.size() * sizeof(float)));
    faces.offset = static_cast<uint32_t>(r);
    faces.size = static_cast<uint32_t>(r >> 32);
    fx.xl[32][0] = W;
    fx.xl[32][1] = H;
    fx.xl[32][2] = p.extra_shadow_quality <= 0 ? 8.0f : p.extra_shadow_quality == 1 ? 12.0f : 20.0f;
    fx.xl[32][3] = 1.5f;
    fx.xl[33][0] = std::max(p.extra_shadow_softness, 0.0f);
    fx.xl[33][1] = 1.0f;
    key = (uint64_t{s.light_generation} << 32) | (uint64_t{v} << 16) | (uint64_t{n} << 8) | (s.mask_width & 0xFF);
    first = key == s.atlas_key ? F : 0;
  } else {
    // Without the atlas the key is the mask's size: only an occlusion mask of an unchanged size goes on from the
    // draws drawn before.
    key = (uint64_t{s.mask_width} << 16) | s.mask_height | (uint64_t{1} << 63);
    first = key == s.atlas_key && !shadows ? F : 0;
  }
  if (sw.log) {
    Log.report(EASEL_LOG_INFO,
               "  mask uniform: size {} {} vp {} {} {} {} proj {} {} {} {} projz {} {} {} {} dr {} {} pass {} {} {}",
               fx.size[0], fx.size[1], fx.vp[0], fx.vp[1], fx.vp[2], fx.vp[3], fx.proj[0], fx.proj[1], fx.proj[2],
               fx.proj[3], fx.projz[0], fx.projz[1], fx.projz[2], fx.projz[3], fx.dr[0], fx.dr[1], fx.pp[0],
               fx.pp[1], fx.pp[2]);
  }
  // An incremental flush draws only its new draws and redoes the 8 x 8 tiles whose depth they changed.
  const bool incremental = (ao || atlas) && !sw.mask_full && first != 0;
  fx.ao[2] = incremental ? 8.0f : 0.0f;
  // The casters' Immediate blocks point at this flush's face records (word 3).
  if (atlas && !gx_uses_immediates()) {
    // Every caster: the atlas may be recreated on the render worker, which then draws them all again.
    for (CustomDraw& d : work.draws) {
      if (d.caster_pipeline == 0) continue;
      gx::Immediate imm = d.draw.record.immediate;
      imm._pad = faces.offset / 4;
      d.caster_immediate = static_cast<uint32_t>(push_uniform(&imm, sizeof imm));
    }
  } else {
    // The earlier flush's blocks are not this one's.
    for (uint32_t i = 0; i < F; ++i) work.draws[i].caster_immediate = 0;
  }
  const uint64_t fx_range = push_uniform(&fx, sizeof fx);
  work.fx_offset = static_cast<uint32_t>(fx_range);
  work.mask_base = 0;
  work.mask_width = s.mask_width;
  work.mask_height = s.mask_height;
  work.row_bytes = 4 * s.mask_pitch;
  work.scale = fx.pp[1];
  work.shadow_map_mode = atlas ? 1 : 0;
  work.light_count = atlas ? n : 0;
  work.atlas_width = atlas_w;
  work.atlas_height = atlas_h;
  work.atlas_columns = atlas_t;
  work.atlas_face = atlas_v;
  work.face_offset = faces.offset;
  work.face_size = faces.size;
  work.first_draw = first;
  work.shadows_wanted = shadows;
  work.ao_wanted = ao;
  work.incremental = incremental;
  // The flushed count and the key change only when the operation was taken.
  // Moving the vector keeps its elements where they are.
  const CustomDraw* draws = work.draws.data();
  const auto draw_count = static_cast<uint32_t>(work.draws.size());
  std::vector<EncodeOp> ops;
  ops.push_back([held = HeldWork(std::move(work))](WGPUCommandEncoder encoder, gfx::detail::FramePacket&) {
    encode_shadows(encoder, held.work);
  });
  if (!push_encode_ops(std::move(ops))) return false;
  s.flushed_draws = draws;
  s.flushed_draw_count = draw_count;
  s.flushed = casters;
  s.atlas_key = key;
  ++s.flush_counter;
  return true;
}

} // namespace easel::gfx::enhanced
