// Draw classification: which GX draws the enhanced passes copy (glow buffer, depth pre-pass, shadow-map
// atlas), the camera, GX spot lights, the flashlight cone and the game's own flashlight shadow map.
#include "easel/enhanced/enhanced.h"
#include "easel/enhanced/renderer_state.h"
#include "easel/frame/frame_services.h"
#include "easel/frame/recording.h"
#include "easel/gx/gpu/draw_submit.h"
#include "easel/gx/gx_enums.h"
#include "easel/gx/pipeline_config.h"
#include "easel/gx/state.h"
#include "easel/textures/texture_ref.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace easel::gfx::enhanced {
namespace {

// Once the list holds this many copies, capture_glow_draw returns early: a later emissive draw
// adds nothing to the glow buffer.
constexpr uint32_t kMaxGlowDraws = 4096;
// Compared with caster_draws, which counts draws and not runs, so merging draws into runs leaves
// no extra room under the cap.
constexpr uint32_t kMaxCasters = 32768;
constexpr uint32_t GX_LESS = 1, GX_GREATER = 4, GX_GEQUAL = 6;

// classify_draw tests bytes 10 and 11 of this view by offset, so moving fields within
// PipelineConfig changes what that test reads.
const uint8_t* bytes_of(const gx::PipelineConfig& c) { return reinterpret_cast<const uint8_t*>(&c); }

uint64_t request(const gx::PipelineConfig& config, const RenderTargetLayout& layout) {
  return services().request_gx_pipeline(&config, layout);
}

// A derived pipeline of the draw's pipeline, requested once per source pipeline.
template <typename Make>
uint64_t derived(absl::flat_hash_map<uint64_t, uint64_t>& cache, uint64_t key, Make&& make) {
  // The key must settle everything make() depends on, because make() runs on a miss alone and its
  // first answer is kept. That is why the pre-pass with normals has its own cache and the cone's
  // key includes the layout.
  const auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  const uint64_t id = make();
  cache.emplace(key, id);
  return id;
}

RenderTargetLayout make_layout(uint32_t count, const WGPUTextureFormat* formats, const uint8_t* kinds) {
  RenderTargetLayout l = RenderTargetLayout::empty();
  l.color_count = count;
  for (uint32_t i = 0; i < count; ++i) {
    l.color[i].kind = kinds[i];
    l.color[i].format = formats[i];
  }
  l.depth_format = depth_format();
  l.sample_count = 1;
  // The hash comes last, once the fields are filled in; classify_draw keys the cone's pipelines by
  // a layout's hash.
  l.update_hash();
  return l;
}

// Copies a draw so it can be replayed later with another pipeline. Viewport, scissor and position
// are read from the current state, so this has to run while the draw is still the next command.
CustomDraw record_of(const gx::GxDrawPayload& draw, uint64_t pipeline) {
  CustomDraw d;
  d.draw = draw;
  d.draw.record.pipeline = pipeline;
  d.draw.record.dstAlpha = -1;
  const ViewportValues v = get_viewport();
  const float vp[6] = {v.x, v.y, v.width, v.height, v.znear, v.zfar};
  std::memcpy(d.viewport, vp, sizeof vp);
  const ScissorValues s = get_scissor();
  d.scissor[0] = static_cast<int32_t>(s.x);
  d.scissor[1] = static_cast<int32_t>(s.y);
  d.scissor[2] = static_cast<int32_t>(s.width);
  d.scissor[3] = static_cast<int32_t>(s.height);
  const auto [pass, command] = command_position();
  d.pass = pass;
  d.command = command;
  return d;
}

// The draw about to be pushed as the pass's next command joins the last run when it follows that run's
// commands with the same pipelines, viewport and scissor.
void record_caster(uint64_t prepass, uint64_t caster, bool normals) {
  RendererState& s = state();
  const auto [pass, command] = command_position();
  // Without an open pass there is no position to replay the draw from, so nothing is recorded or
  // counted.
  if (pass == kNoPass) return;
  const uint8_t mark = normals ? 1 : 0;
  // Only the newest entry is compared, so the table is a history and not a set: draws with
  // pipelines A, B, A leave three entries. In exchange no search is needed, and the current pair
  // is found at the back.
  if (s.caster_pipelines.empty() || s.caster_pipelines.back().prepass != prepass ||
      s.caster_pipelines.back().caster != caster || s.caster_pipelines.back().normal_mark != mark) {
    s.caster_pipelines.push_back({prepass, caster, mark});
  }
  const ViewportValues v = get_viewport();
  const ScissorValues c = get_scissor();
  CasterView view;
  const float vp[6] = {v.x, v.y, v.width, v.height, v.znear, v.zfar};
  std::memcpy(view.viewport, vp, sizeof vp);
  view.scissor[0] = static_cast<int32_t>(c.x);
  view.scissor[1] = static_cast<int32_t>(c.y);
  view.scissor[2] = static_cast<int32_t>(c.width);
  view.scissor[3] = static_cast<int32_t>(c.height);
  // The comparison is bytewise over the whole struct. Values that are equal but stored
  // differently, such as 0 and -0, cost one more entry and a new run, nothing worse.
  if (s.caster_views.empty() || std::memcmp(&s.caster_views.back(), &view, sizeof view) != 0) {
    s.caster_views.push_back(view);
  }
  // Whether an entry was just pushed or reused, the current one is now the last, so size - 1 is
  // its index.
  const auto pipelines = static_cast<uint32_t>(s.caster_pipelines.size() - 1);
  const auto view_index = static_cast<uint32_t>(s.caster_views.size() - 1);
  ++s.caster_draws;
  // A flushed run is closed: its draws are already in the light-shadow work.
  if (s.casters.size() > s.flushed) {
    CasterRun& last = s.casters.back();
    // A run {command 10, count 3} covers commands 10 to 12. A draw at 13 extends it to count 4; a
    // draw at 14 starts a new run, since command 13 was something else.
    if (last.pass == pass && last.command + last.count == command && last.pipelines == pipelines &&
        last.view == view_index) {
      ++last.count;
      return;
    }
  }
  s.casters.push_back({pass, command, 1, pipelines, view_index});
}

void capture_glow_draw(const gx::PipelineConfig& config, const gx::GxDrawPayload& draw) {
  RendererState& s = state();
  if (s.glow.size() >= kMaxGlowDraws) return;
  // The glow configuration is built and requested the first time a source pipeline is seen; later
  // draws with it reuse the id.
  const uint64_t id =
      derived(s.glow_cache, draw.record.pipeline, [&] { return request(glow_config(config), glow_layout()); });
  CustomDraw d = record_of(draw, id);
  d.debug_vertices = draw.record.vertexCount;
  d.debug_stages = config.shader.numTevStages;
  d.debug_lit = config.shader.channels[0].lightingEnabled;
  s.glow.push_back(d);
}

// Counts cone draws but keeps the matrix of the first usable one. pick_beam_light later reads the
// lens from its fourth column and the beam's axis from its first.
void capture_cone_axis(const gx::PipelineConfig& config, uint32_t vertex_count) {
  RendererState& s = state();
  ++s.cone_draws;
  // With a matrix index per vertex the current matrix would not place the whole mesh, so such a
  // draw gives no axis.
  if (s.cone_captured || config.shader.attrs[gx::GX_VA_PNMTXIDX].attrType != 0) return;
  const gx::GXState& g = gx::g_gxState;
  const float(&m)[3][4] = g.posNrmMatrices[std::min<uint32_t>(g.currentPnMtx, 9)].pos;
  const float len = std::sqrt(m[0][0] * m[0][0] + m[1][0] * m[1][0] + m[2][0] * m[2][0]);
  // pick_beam_light divides by this length, so a zero column must not be captured. The negated
  // comparison also turns away NaN.
  if (!(len > 1e-6f) || !std::isfinite(m[0][3]) || !std::isfinite(m[1][3]) || !std::isfinite(m[2][3])) return;
  s.cone_captured = true;
  std::memcpy(s.cone, m, sizeof s.cone);
  if (switches().beam_log) {
    Log.report(EASEL_LOG_INFO, "cone: vtx {} lens {} {} {} axis {} {} {}", vertex_count, m[0][3], m[1][3], m[2][3],
               -m[0][0] / len, -m[1][0] / len, -m[2][0] / len);
  }
}

// Looks for two neighbouring TEV stages where the later one samples the flashlight's shadow map
// and the one before it supplies the receiver coordinate. Both coordinates are turned into
// matrices from view space by texgen_affine, so the beam can look up the map at points along its
// way.
void find_flashlight_shadow(const gx::PipelineConfig& config) {
  const gx::ShaderConfig& c = config.shader;
  // Starts at 1 because every candidate is read together with the stage before it.
  for (uint32_t i = 1; i < std::min<uint32_t>(c.numTevStages, 16); ++i) {
    const gx::TevStage& st = c.tevStages[i];
    const gx::TevStage& prev = c.tevStages[i - 1];
    if (st.alphaOp.op != 10 || st.colorIn[1] != 8) continue;
    if (st.texCoord >= 8 || st.texMap >= 8 || prev.texCoord >= 8 || prev.texMap >= 8) continue;
    FlashlightShadow r;
    float receiver[3][4];
    // A matching pair whose coordinates are not affine in position ends the search for this draw;
    // classify_draw tries again with the next one while no valid shadow is stored.
    if (!texgen_affine(c, st.texCoord, r.map) || !texgen_affine(c, prev.texCoord, receiver)) return;
    const std::shared_ptr<TextureRef>& texture = gx::g_gxState.boundTextures[st.texMap].texture;
    if (!texture) return;
    r.valid = true;
    // Rows 0 and 2 of the receiver matrix are kept and row 1 is dropped; update_beam sends the two
    // as beam rows 3 and 4.
    std::memcpy(r.receiver[0], receiver[0], sizeof r.receiver[0]);
    std::memcpy(r.receiver[1], receiver[2], sizeof r.receiver[1]);
    float inverse[3][4];
    // The inverse's translation is the view-space point that the map sends to zero, taken as the
    // place the map was drawn from. update_beam accepts the map when this point lies within 120
    // units of the beam light, and ignores it if there was no inverse.
    if (invert_affine(r.map, inverse)) {
      r.origin[0] = inverse[0][3];
      r.origin[1] = inverse[1][3];
      r.origin[2] = inverse[2][3];
      r.origin_valid = true;
    }
    r.texture = texture;
    // The stage's swap table says which texture channels arrive as red and green, so the beam's
    // shader can read the same two channels.
    const gx::TevSwap& swap = c.tevSwapTable[st.texSwap & 3];
    r.sr = std::min<uint32_t>(swap.red, 3);
    r.sg = std::min<uint32_t>(swap.green, 3);
    state().flash_shadow = std::move(r);
    return;
  }
}

// The game's spot lights of a lit draw; the one nearest the eye is the flashlight light.
void capture_spot_lights(const gx::PipelineConfig& config) {
  const gx::ColorChannelConfig& ch = config.shader.channels[0];
  if (!ch.lightingEnabled || ch.attnFn != gx::GX_AF_SPOT) return;
  RendererState& s = state();
  const gx::GXState& g = gx::g_gxState;
  for (uint32_t i = 0; i < 8; ++i) {
    // Bit i of the mask enables light i: a mask of 5 visits lights 0 and 2.
    if ((g.chanColors[0].lightMask >> i & 1) == 0) continue;
    const gx::Light& l = g.lights[i];
    // With both angle-dependent terms near zero the attenuation does not change with angle, so the
    // light has no cone.
    if (std::fabs(l.cosAtt[1]) + std::fabs(l.cosAtt[2]) <= 0.001f) continue;
    // Dim lights are passed over by luminance: colour (0.5, 0.1, 0.1) gives about 0.185 and is
    // skipped.
    if (0.2126f * l.color[0] + 0.7152f * l.color[1] + 0.0722f * l.color[2] < 0.2f) continue;
    bool listed = false;
    for (uint32_t k = 0; k < s.spot_count && !listed; ++k) {
      const SpotLight& o = s.spots[k];
      // Many draws are lit by the same light, so a position already listed is not added again.
      // Lights sharing a position share the first one's entry, even if direction or colour differ.
      listed = std::fabs(o.pos[0] - l.pos[0]) + std::fabs(o.pos[1] - l.pos[1]) + std::fabs(o.pos[2] - l.pos[2]) <= 0.001f;
    }
    // A full list drops the light here, yet it can still become the nearest one below.
    if (!listed && s.spot_count < s.spots.size()) {
      SpotLight& e = s.spots[s.spot_count++];
      e.valid = true;
      std::memcpy(e.pos, l.pos, sizeof e.pos);
      std::memcpy(e.dir, l.dir, sizeof e.dir);
      std::memcpy(e.cos_att, l.cosAtt, sizeof e.cos_att);
      std::memcpy(e.dist_att, l.distAtt, sizeof e.dist_att);
      std::memcpy(e.color, l.color, sizeof e.color);
    }
    // Light positions are in view space with the eye at the origin, so the squared length is
    // enough to compare distances.
    const float d2 = l.pos[0] * l.pos[0] + l.pos[1] * l.pos[1] + l.pos[2] * l.pos[2];
    FlashlightLight& f = s.flashlight;
    // dist2 means something only while present is set, hence the order of the test. On a tie the
    // earlier light stays.
    if (!f.present || d2 < f.dist2) {
      f.present = true;
      f.pos[0] = l.pos[0], f.pos[1] = l.pos[1], f.pos[2] = l.pos[2], f.pos[3] = 1;
      f.dir[0] = l.dir[0], f.dir[1] = l.dir[1], f.dir[2] = l.dir[2], f.dir[3] = 0;
      std::memcpy(f.cos_att, l.cosAtt, sizeof f.cos_att);
      std::memcpy(f.dist_att, l.distAtt, sizeof f.dist_att);
      std::memcpy(f.color, l.color, sizeof f.color);
      f.dist2 = d2;
    }
  }
}

// Each perspective draw of the view overwrites the camera, so the last one counts. update_beam
// uses p11 and the viewport height to work out the size of a beam pixel.
void capture_camera() {
  Camera& c = state().camera;
  const gx::GXState& g = gx::g_gxState;
  c.captured = true;
  c.p00 = g.projMtx[0][0];
  c.p11 = g.projMtx[1][1];
  c.p02 = g.projMtx[0][2];
  c.p12 = g.projMtx[1][2];
  c.p03 = g.projMtx[0][3];
  c.p13 = g.projMtx[1][3];
  c.p22 = g.projMtx[2][2];
  c.p23 = g.projMtx[2][3];
  const ViewportValues v = get_viewport();
  c.vp[0] = v.x;
  c.vp[1] = v.y;
  c.vp[2] = v.width;
  c.vp[3] = v.height;
  c.znear = v.znear;
  c.zfar = v.zfar;
}

void log_draw(const gx::PipelineConfig& c, uint8_t cls, uint32_t vertex_count, bool candidate) {
  const Switches& sw = switches();
  // The switch is the scene number plus one, so that 0 can mean off: a value of 1 logs scene 0.
  if (sw.drawlog == 0 || static_cast<uint32_t>(sw.drawlog) != state().scene + 1 || !(candidate || sw.drawlog_all)) {
    return;
  }
  const gx::ShaderConfig& s = c.shader;
  std::string stages;
  for (uint32_t i = 0; i < std::min<uint32_t>(s.numTevStages, 16); ++i) {
    const gx::TevStage& t = s.tevStages[i];
    stages += fmt::format(" [{}:m{} c{} {}{}{}{} a{}{}{}{}]", i, t.texMap, t.texCoord, t.colorIn[0], t.colorIn[1],
                          t.colorIn[2], t.colorIn[3], t.alphaIn[0], t.alphaIn[1], t.alphaIn[2], t.alphaIn[3]);
  }
  Log.report(EASEL_LOG_INFO, "draw cls {} proj {} vtx {} blend {} {}/{} z {}{}{} col {} lit {}{}{}{} mat {}{} amb {}{} attn {} nrm {} tg {} kc {}{}",
             cls, gx::g_gxState.projType, vertex_count, c.blendMode, c.blendSrcFactor, c.blendDstFactor,
             c.depthCompare, c.depthUpdate, c.depthFunc, c.colorUpdate, s.channels[0].lightingEnabled,
             s.channels[1].lightingEnabled, s.channels[2].lightingEnabled, s.channels[3].lightingEnabled,
             s.channels[0].matSrc, s.channels[2].matSrc, s.channels[0].ambSrc, s.channels[2].ambSrc,
             s.channels[0].attnFn, s.attrs[gx::GX_VA_NRM].attrType, s.texGens[0].type, s.numTevStages, stages);
}

} // namespace

// Tests the destination side alone; is_glow_draw narrows the source factor itself.
bool additive(const gx::PipelineConfig& c) { return c.blendMode == gx::GX_BM_BLEND && c.blendDstFactor == 1; }

// Looks at every generator, whether or not a stage samples it, while is_cone_draw asks for a
// sampled one. An additive draw with an unused SRTG generator is therefore no cone, and normally
// no glow draw either.
bool any_srtg_texgen(const gx::ShaderConfig& s) {
  for (const gx::TexGen& t : s.texGens) {
    if (t.type == gx::GX_TG_SRTG) return true;
  }
  return false;
}

// An additive draw whose stages sample a coordinate of a light-direction (SRTG) generator: the cone.
bool is_cone_draw(const gx::PipelineConfig& c) {
  if (!additive(c)) return false;
  const gx::ShaderConfig& s = c.shader;
  for (uint32_t i = 0; i < std::min<uint32_t>(s.numTevStages, 16); ++i) {
    const uint32_t k = s.tevStages[i].texCoord;
    // The bound comes first: a stage without a coordinate has an index beyond the eight
    // generators.
    if (k < 8 && s.texGens[k].type == gx::GX_TG_SRTG) return true;
  }
  return false;
}

gx::PipelineConfig glow_config(const gx::PipelineConfig& c) {
  gx::PipelineConfig g = c;
  // A copy may meet the depth its own surface has already written, and a strict comparison would
  // reject it there. Equal depth has to pass.
  if (g.depthFunc == GX_LESS) g.depthFunc = gx::GX_LEQUAL;
  else if (g.depthFunc == GX_GREATER) g.depthFunc = GX_GEQUAL;
  // The copies test depth but do not write it, so they neither hide one another nor change what
  // later copies are tested against.
  g.depthUpdate = 0;
  g.alphaUpdate = 0;
  g.colorUpdate = 1;
  g.dstAlpha = -1;
  if (switches().glowdbg == 6) g.depthFunc = GX_GREATER;
  if (switches().glowdbg == 5) g.depthCompare = 0;
  return g;
}

// Keeps the draw's own depth test, culling and bias, so the pre-pass follows the depth the view
// itself gets.
gx::PipelineConfig prepass_config(const gx::PipelineConfig& c) {
  gx::PipelineConfig p = c;
  p.alphaUpdate = 0;
  p.colorUpdate = 0;
  p.dstAlpha = -1;
  p.shader.enhancedDepthPass = 1;
  return p;
}

// Replaces the depth state and culling that prepass_config keeps, since those were chosen for the
// eye and not for a light. Without culling, faces turned away from the eye cast shadows too.
gx::PipelineConfig caster_config(const gx::PipelineConfig& c) {
  gx::PipelineConfig p = prepass_config(c);
  p.shader.enhancedAuxPass = 1;
  p.depthCompare = 1;
  p.depthUpdate = 1;
  p.depthFunc = gx::GX_LEQUAL;
  p.cullMode = gx::GX_CULL_NONE;
  p.depthBias = 0;
  p.depthBiasSlopeScale = 0;
  return p;
}

bool is_glow_draw(const gx::PipelineConfig& c) {
  const int dbg = switches().glowdbg;
  // Debug values above 2, except 4, treat any draw that writes colour as glow and skip the blend
  // tests below.
  if (dbg > 2 && dbg != 4) return c.colorUpdate != 0;
  if (!c.colorUpdate || !additive(c)) return false;
  if (c.blendSrcFactor != 1 && c.blendSrcFactor != 2 && c.blendSrcFactor != 4) return false;
  // Draws with a light-direction generator are left out, which keeps the flashlight's cone from
  // glowing.
  return !any_srtg_texgen(c.shader);
}

// Built on first use and then kept, including the depth format read at that moment.
const RenderTargetLayout& glow_layout() {
  static const RenderTargetLayout l = [] {
    const WGPUTextureFormat f[1] = {WGPUTextureFormat_RGBA16Float};
    const uint8_t k[1] = {0};
    return make_layout(1, f, k);
  }();
  return l;
}

const RenderTargetLayout& prepass_normal_layout() {
  static const RenderTargetLayout l = [] {
    const WGPUTextureFormat f[2] = {WGPUTextureFormat_RGBA8Unorm, WGPUTextureFormat_RGBA8Unorm};
    const uint8_t k[2] = {0, 1};
    return make_layout(2, f, k);
  }();
  return l;
}

const RenderTargetLayout& depth_only_layout() {
  // With a count of zero the loop in make_layout never reads the null arrays.
  static const RenderTargetLayout l = make_layout(0, nullptr, nullptr);
  return l;
}

// Returns true when the draw is to be left out of the view. It must run before the draw is pushed,
// because the copies and caster runs store the position of the next command.
bool classify_draw(const gx::PipelineConfig& config, uint8_t cls, uint32_t vertex_count,
                   const gx::GxDrawPayload& draw) {
  RendererState& s = state();
  const EnhancedParams& p = s.active;
  // EASEL_ENH_HIDE_ADDITIVE leaves the game's glow draws in the view out.
  if (switches().hide_additive && cls != 0 && is_glow_draw(config)) return true;
  // Draws hidden above are not counted; classes from 2 upwards share the last slot.
  ++s.class_counts[std::min<uint8_t>(cls, 2)];
  const bool glow_candidate = is_glow_draw(config);
  // Orthographic draws (the HUD, the menus) take no part in the glow, the shadows or the beam.
  if (gx::g_gxState.projType != 0) {
    log_draw(config, cls, vertex_count, glow_candidate);
    return false;
  }
  const bool offscreen = is_offscreen_active();
  // The view's emissive draws are drawn again into the glow buffer; an offscreen pass's are not.
  if (cls != 0 && p.bloom && p.bloom_emissive > 0 && glow_candidate && !offscreen) capture_glow_draw(config, draw);
  // Opaque main-view draws that write depth cast the light shadows, or with ambient occlusion alone feed its pre-pass.
  if (cls == 1) {
    bool caster = false, qualifies = false;
    // Light shadows take precedence and mark the draw as a caster as well. Otherwise ambient
    // occlusion alone can qualify it, and it then gets no atlas pipeline.
    if (s.shadowed_count != 0 && p.extra_lights && p.extra_light_shadows) {
      caster = qualifies = config.depthCompare != 0;
    } else {
      qualifies = ao_active() && config.depthCompare != 0;
    }
    if (qualifies && config.depthUpdate && !additive(config) && s.caster_draws < kMaxCasters && !offscreen) {
      const bool normals = ao_active();
      const uint64_t source = draw.record.pipeline;
      const uint8_t* b = bytes_of(config);
      const bool atlas = caster && cube_shadow_mode() && (b[10] & 3) == 0 && (b[11] & 3) == 0;
      // Runs of draws share their pipeline: the last source's derived ids are kept beside the caches.
      LastDerived& last = s.last_derived;
      if (!last.valid || last.source != source || last.normals != normals || last.atlas != atlas) {
        last.prepass = derived(normals ? s.prepass_normal_cache : s.prepass_cache, source, [&] {
          return request(prepass_config(config), normals ? prepass_normal_layout() : depth_only_layout());
        });
        // An id of 0 stands for no atlas pipeline: the run then carries its pre-pass pipeline
        // alone.
        last.caster = atlas ? derived(s.caster_cache, source,
                                      [&] { return request(caster_config(config), depth_only_layout()); })
                            : 0;
        // The braced value is built in full before it is assigned, so reading the two ids from the
        // entry being replaced gives the new ones.
        last = {true, source, normals, atlas, last.prepass, last.caster};
      }
      record_caster(last.prepass, last.caster, normals);
    }
  }
  // The beam takes its axis from the flashlight's cone mesh and hides the mesh once it found its light; the mesh's
  // alpha is still written, through a copy without colour. The view's draws also give the camera and the spot lights.
  bool hide = false;
  if (cls != 0) {
    if (realistic_flashlight_on() && !offscreen) {
      if (!s.flash_shadow.valid) find_flashlight_shadow(config);
      if (is_cone_draw(config)) {
        // Runs before the hiding decision, so a hidden cone still gives its lens and axis.
        capture_cone_axis(config, vertex_count);
        // pick_beam_light sets this flag from the cone captured during the scene, so the value
        // read here comes from an earlier pick.
        if (!switches().beam_nohide) hide = s.beam_light_found;
        if (hide && config.alphaUpdate) {
          const uint64_t layout_hash = current_render_target_layout().hash;
          // One source pipeline can be drawn into different target layouts, each needing its own
          // copy. Multiplying by an odd constant spreads the id's bits without merging two ids.
          const uint64_t key = (draw.record.pipeline * 0x9E3779B97F4A7C15ull) ^ layout_hash;
          const uint64_t id = derived(s.cone_cache, key, [&] {
            gx::PipelineConfig cone = config;
            cone.colorUpdate = 0;
            return services().request_gx_pipeline(&cone, current_render_target_layout());
          });
          gx::DrawRecord r = draw.record;
          r.pipeline = id;
          // Takes the place of the original draw, which the caller leaves out because hide is
          // returned as true.
          gx::push_draw_record(r);
        }
      }
    }
    capture_camera();
    capture_spot_lights(config);
  }
  log_draw(config, cls, vertex_count, glow_candidate);
  return hide;
}

// Gives the matrix from view space to coordinate k. The generator works on model-space positions,
// so the result is post matrix * texture matrix * inverse of the position matrix. Returns false
// when the coordinate is not affine in position; out may already be overwritten by then.
bool texgen_affine(const gx::ShaderConfig& c, uint32_t k, float out[3][4]) {
  if (k >= 8) return false;
  const gx::TexGen& t = c.texGens[k];
  if (t.type != gx::GX_TG_MTX3x4 || t.source != gx::GX_TG_POS || t.normalize != 0) return false;
  // An index per vertex would mean several matrices in one draw, which a single result cannot
  // express.
  if (c.attrs[gx::GX_VA_PNMTXIDX].attrType != 0 || c.attrs[gx::GX_VA_TEX0MTXIDX + k].attrType != 0) return false;
  const gx::GXState& g = gx::g_gxState;
  static constexpr float kIdentity[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
  const float(*m)[4] = g.posNrmMatrices[std::min<uint32_t>(g.currentPnMtx, 9)].pos;
  const float(*tm)[4];
  // Matrix numbers count rows, three to a matrix. Numbers up to 29 select position matrices, so 6
  // is slot 2; 30 to 57 select texture matrices, so 30 is slot 0 and 57 slot 9.
  if (t.matrix == gx::GX_IDENTITY) tm = kIdentity;
  else if (t.matrix <= 29) tm = g.posNrmMatrices[t.matrix / 3].pos;
  else if (t.matrix >= 30 && t.matrix <= 57) tm = g.texMatrices[t.matrix / 3 - 10];
  else return false;
  const float(*pm)[4];
  // Post matrices start at 64: 70 gives (70 - 64) / 3 = slot 2, and 123 gives slot 19.
  if (t.postMatrix == gx::GX_PTIDENTITY) pm = kIdentity;
  else if (t.postMatrix >= 64 && t.postMatrix <= 123) pm = g.postMatrices[(t.postMatrix - 64) / 3];
  else return false;
  float inverse[3][4], pt[3][4];
  if (!invert_affine(m, inverse)) return false;
  mul_affine(pt, pm, tm);
  mul_affine(out, pt, inverse);
  for (int i = 0; i < 4; ++i) {
    if (!std::isfinite(out[0][i]) || !std::isfinite(out[1][i])) return false;
  }
  return std::isfinite(out[2][3]);
}

// Treats both matrices as having a fourth row of 0 0 0 1, so a's translation enters the last
// column alone. The result is built in a local array, which lets out be the same matrix as a or b.
void mul_affine(float out[3][4], const float a[3][4], const float b[3][4]) {
  float r[3][4];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 4; ++j) {
      r[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j] + (j == 3 ? a[i][3] : 0.0f);
    }
  }
  std::memcpy(out, r, sizeof r);
}

bool invert_affine(const float m[3][4], float out[3][4]) {
  const float a = m[0][0], b = m[0][1], c = m[0][2];
  const float d = m[1][0], e = m[1][1], f = m[1][2];
  const float g = m[2][0], h = m[2][1], i = m[2][2];
  const float co0 = e * i - f * h, co1 = f * g - d * i, co2 = d * h - e * g;
  const float det = a * co0 + b * co1 + c * co2;
  // Nearly flat matrices are refused and out stays untouched. A uniform scale of 0.01 has
  // determinant 1e-6 and passes; 0.00001 gives 1e-15 and fails.
  if (!std::isfinite(det) || std::fabs(det) <= 1e-12f) return false;
  const float inv = 1.0f / det;
  float r[3][4];
  r[0][0] = co0 * inv;
  r[0][1] = (c * h - b * i) * inv;
  r[0][2] = (b * f - c * e) * inv;
  r[1][0] = co1 * inv;
  r[1][1] = (a * i - c * g) * inv;
  r[1][2] = (c * d - a * f) * inv;
  r[2][0] = co2 * inv;
  r[2][1] = (b * g - a * h) * inv;
  r[2][2] = (a * e - b * d) * inv;
  for (int row = 0; row < 3; ++row) {
    // The inverse's translation is the inverted 3x3 part applied to the old translation, negated.
    // For a scale of 2 with an x translation of 4 it is -(0.5 * 4) = -2, and 2 * -2 + 4 is indeed
    // 0.
    r[row][3] = -(r[row][0] * m[0][3] + r[row][1] * m[1][3] + r[row][2] * m[2][3]);
  }
  std::memcpy(out, r, sizeof r);
  return true;
}

} // namespace easel::gfx::enhanced
