// The enhanced renderer's process-wide state, its switches, and the work records the recording side hands
// to the encoders. Internal to the renderer.
#pragma once

#include "easel/enhanced/params.h"
#include "easel/gx/draw_record.h"
#include "easel/lights.h"
#include "easel/log.h"

#include <absl/container/flat_hash_map.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace easel::gfx {
struct TextureRef;
}

namespace easel::gfx::enhanced {

inline constexpr LogModule Log{"easel::enhanced"};

// [SECTION] Switches

/// The renderer's environment switches, read once on first use (tests may change them afterwards).
struct Switches {
  bool ao_post = false;        ///< EASEL_ENH_AO_POST: ambient occlusion at scene end, not in the draws
  int drawlog = 0;             ///< EASEL_ENH_DRAWLOG: scene number + 1 whose draws are logged
  bool drawlog_all = false;    ///< EASEL_ENH_DRAWLOG_ALL
  int glowdbg = 0;             ///< EASEL_ENH_GLOWDBG: debug view number
  bool log = false;            ///< EASEL_ENH_LOG begins with "1"
  bool tex_log = false;        ///< EASEL_ENH_TEX_LOG
  bool gpu_timing = false;     ///< EASEL_ENH_GPU_TIMING
  float beam_sigma = 0.0014f;  ///< EASEL_BEAM_SIGMA
  bool beam_show = false;      ///< EASEL_BEAM_SHOW set
  int beam_show_value = 0;     ///< its atoi
  bool hide_additive = false;  ///< EASEL_ENH_HIDE_ADDITIVE
  bool no_variant = false;     ///< EASEL_ENH_NOVARIANT
  bool prewarm_off = false;    ///< EASEL_ENH_PREWARM set to a value whose atoi is 0
  bool beam_nohide = false;    ///< EASEL_BEAM_NOHIDE
  int beam_nocone = 0;         ///< EASEL_BEAM_NOCONE: 0 unset, else max(atoi, 1)
  bool beam_log = false;       ///< EASEL_BEAM_LOG
  bool beam_freeze = false;    ///< EASEL_BEAM_FREEZE_TIME
  bool beam_nopass = false;    ///< EASEL_BEAM_NOPASS
  bool atlas_grow_off = false; ///< EASEL_ENH_ATLAS_GROW set to a value whose atoi is 0
  bool mask_full = false;      ///< EASEL_ENH_MASK_FULL
  bool ao_show = false;        ///< EASEL_ENH_AO_SHOW
  int vivid_mode = 2;          ///< EASEL_VIVID_MODE (atoi), 2 when unset
};
Switches& switches();

// [SECTION] Recorded draws

/// A GX draw copied for an enhanced pass (glow buffer, depth pre-pass, shadow-map atlas).
struct CustomDraw {
  gx::GxDrawPayload draw;       ///< the draw with the pass's pipeline id and no blend constant
  uint64_t caster_pipeline = 0; ///< 0: not drawn into the atlas
  uint32_t caster_immediate = 0; ///< uniform offset of the caster's Immediate block (set by the flush)
  float viewport[6] = {};       ///< x, y, width, height, minimum and maximum depth at record time
  int32_t scissor[4] = {};
  uint32_t pass = 0;            ///< pass index in the frame packet
  uint32_t command = 0;         ///< index of the draw's own command in that pass
  uint32_t debug_vertices = 0;  ///< glow records: vertex count
  uint32_t debug_stages = 0;    ///< glow records: TEV stage count
  uint8_t debug_lit = 0;        ///< glow records: COLOR0 lighting
  uint8_t normal_mark = 0;      ///< the pre-pass pipeline writes the normal target
};

/// Consecutive caster draws of one pass recorded alike: the draws are the GX draw commands
/// [command, command + count) of the frame packet's pass, read back whole at the flush. A draw costs the
/// recording side a counter, not a copy of its record.
struct CasterRun {
  uint32_t pass = 0;
  uint32_t command = 0;
  uint32_t count = 0;
  uint32_t pipelines = 0; ///< index in RendererState::caster_pipelines
  uint32_t view = 0;      ///< index in RendererState::caster_views
};

/// The pipelines a caster is drawn with in the pre-pass and in the atlas.
struct CasterPipelines {
  uint64_t prepass = 0;
  uint64_t caster = 0; ///< 0: not drawn into the atlas
  uint8_t normal_mark = 0;
};

/// The viewport and scissor a caster was recorded under.
struct CasterView {
  float viewport[6] = {};
  int32_t scissor[4] = {};
};

/// The effects uniform block (1088 bytes).
struct Fx {
  float size[4];
  float vp[4];
  float proj[4];
  float projz[4];
  float dr[4];
  float lpos[4];
  float ldir[4];
  float lcos[4];
  float ldist[4];
  float lcol[4];
  float bloom[4];
  float vol[4];
  float ao[4];
  float pp[4];
  float bloom2[4];
  float glowdepth[4];
  float xl[36][4];
  float beam[16][4];
};
static_assert(sizeof(Fx) == 1088);
static_assert(offsetof(Fx, xl) == 256 && offsetof(Fx, beam) == 832);

/// The light-shadow work of one flush.
struct ShadowWork {
  std::vector<CustomDraw> draws;
  uint32_t fx_offset = 0;
  uint32_t mask_base = 0;
  uint32_t mask_width = 0, mask_height = 0;
  uint32_t row_bytes = 0;
  float scale = 1.0f; ///< target pixels per mask texel
  uint32_t shadow_map_mode = 0;
  uint32_t light_count = 0;
  uint32_t atlas_width = 0, atlas_height = 0;
  uint32_t atlas_columns = 0, atlas_face = 0; ///< light blocks per atlas row, face size in texels
  uint32_t face_offset = 0, face_size = 0;
  uint64_t first_draw = 0;
  bool shadows_wanted = false;
  bool ao_wanted = false;
  bool incremental = false;
};

/// The glow draws of one glow flush.
struct GlowWork {
  std::vector<CustomDraw> draws;
  uint32_t fx_offset = 0;
  bool first = false; ///< the first glow flush of the frame clears the glow buffer
};

/// Effect-mask bits of the scene end.
inline constexpr uint32_t kEffectBloom = 1, kEffectVolumetric = 2, kEffectPostAo = 4, kEffectGlowDebug = 8,
                          kEffectGlowDepthDebug = 16, kEffectRealistic = 32, kEffectBeamAlone = 64,
                          kEffectMotesAlone = 128;

/// The scene-end work.
struct SceneEndWork {
  uint32_t mask = 0;
  uint32_t bloom_levels = 0;
  bool glow_present = false;
  uint32_t vol_divisor = 4;
  uint64_t fx = 0;
  uint64_t pass_fx[13] = {};
  std::shared_ptr<TextureRef> flash_shadow;
  uint32_t beam_width = 0, beam_height = 0;
  uint64_t blur_h = 0, blur_v = 0;
  bool scissor_valid = false;
  uint32_t scissor[4] = {};
};

// [SECTION] Scene captures

struct Camera {
  bool captured = false;
  float p00 = 0, p11 = 0, p02 = 0, p12 = 0, p03 = 0, p13 = 0, p22 = 0, p23 = 0;
  float vp[4] = {}; ///< render viewport in target pixels
  float znear = 0, zfar = 1;
};

/// A GX spot light seen in the scene.
struct SpotLight {
  bool valid = false;
  float pos[3] = {}, dir[3] = {}, cos_att[3] = {}, dist_att[3] = {}, color[4] = {};
};

/// The light the flashlight beam comes from.
struct FlashlightLight {
  bool present = false;
  float pos[4] = {}, dir[4] = {}, cos_att[3] = {}, dist_att[3] = {}, color[4] = {};
  float dist2 = 0; ///< squared distance of the chosen GX light from the eye
};

/// The game's own flashlight shadow map as one draw samples it.
struct FlashlightShadow {
  bool valid = false;
  float map[3][4] = {};      ///< view space to the map's s, t, q
  float receiver[2][4] = {}; ///< rows 0 and 2 of the receiver key's matrix
  float origin[3] = {};
  bool origin_valid = false;
  std::shared_ptr<TextureRef> texture;
  uint32_t sr = 0, sg = 0; ///< channels of the key's low and high byte
};

/// The pre-pass and caster pipelines derived from the last recorded caster's pipeline.
struct LastDerived {
  bool valid = false;
  uint64_t source = 0;
  bool normals = false, atlas = false;
  uint64_t prepass = 0, caster = 0;
};

// [SECTION] The state record

struct RendererState {
  // Parameters.
  std::mutex param_mutex;
  EnhancedParams pending{};
  std::atomic<uint32_t> pending_version{0};
  EnhancedParams active{};
  uint32_t applied_version = 0;

  // Light list and markers.
  std::array<EnhancedLight, kMaxLights> lights{};
  uint32_t light_count = 0;
  float markers[3][3] = {};
  bool all_markers = false;
  uint32_t light_generation = 0;
  std::array<uint32_t, kMaxLights> slots{};
  uint32_t shadowed_count = 0;
  bool lights_uploaded = false;
  uint64_t light_storage_offset = 0;
  std::atomic<uint32_t> light_count_stat{0};
  std::atomic<uint32_t> stat_lights{0}, stat_casters{0};
  std::atomic<int32_t> stat_skipped{0};

  // Per-scene draw lists and captures.
  uint32_t class_counts[3] = {};
  std::vector<CustomDraw> glow;
  std::vector<CasterRun> casters;
  uint32_t caster_draws = 0;                    ///< draws in `casters`
  std::vector<CasterPipelines> caster_pipelines; ///< what the runs refer to, kept while any run is
  std::vector<CasterView> caster_views;
  /// The draws of the runs flushed so far, in order: the last flush's operation holds them (its copy lives
  /// until the frame's packet is reset, after clear_casters forgot it).
  const CustomDraw* flushed_draws = nullptr;
  uint32_t flushed_draw_count = 0;
  absl::flat_hash_map<uint64_t, uint64_t> prepass_cache, prepass_normal_cache, caster_cache, glow_cache, cone_cache;
  LastDerived last_derived; ///< forgotten with the caches
  Camera camera;
  std::array<SpotLight, 16> spots{};
  uint32_t spot_count = 0;
  FlashlightLight flashlight;
  bool cone_captured = false;
  float cone[3][4] = {};
  uint32_t cone_draws = 0;
  FlashlightShadow flash_shadow;

  // Beam (flashlight) state across scenes.
  bool beam_light_found = false;
  float beam_light_pos[4] = {};
  std::atomic<float> flare_request{0.0f};
  float flare_target = 0, flare_level = 0, average_luma = 0, beam_off_time = 0;
  int64_t beam_clock_start = -1, flare_last = -1, off_last = -1;
  uint32_t beam_log_calls = 0;

  // Light-shadow planning.
  bool mask_reserved = false;
  uint32_t mask_width = 0, mask_height = 0, mask_pitch = 0;
  uint32_t flushed = 0; ///< caster runs handed to a flush
  uint64_t atlas_key = 0;
  uint32_t flush_counter = 0;
  uint32_t atlas_columns = 0, atlas_face = 0, atlas_rows = 0;

  // Scenes.
  uint32_t scene = 0;
  bool glow_flushed = false;
  uint32_t scene_end_counter = 0;
  uint32_t scene_log_counter = 0;
  uint32_t glow_debug_counter = 0;
  int64_t volumetric_start = -1;

  /// Set by the encoders once enhanced GPU work was encoded (the prewarm then creates no target).
  std::atomic<bool> encoded{false};
};

/// The one record.
RendererState& state();

// [SECTION] Shared helpers

/// Forgets what belonged to the graphics session that ends: the derived pipeline ids (the pipeline cache
/// forgets their configurations), the frame's lists, the atlas memory.
void reset_session();
/// Steady clock in nanoseconds.
int64_t now_ns();
bool ao_in_draws();
bool ao_active();
bool cube_shadow_mode();
bool realistic_flashlight_on();
/// Recomputes the renderer shadow slots.
void assign_mask_slots();
/// (w / 2, h / 2), at least 1; above 1441 rows the height becomes 720 and the width keeps the aspect.
std::pair<uint32_t, uint32_t> effect_half_size(uint32_t width, uint32_t height);
/// The size of the light-shadow mask for a target, shrunk until its six planes fit the mask buffer.
std::pair<uint32_t, uint32_t> mask_size(uint32_t width, uint32_t height, int32_t quality, int32_t mode);
/// The beam target of a scene at flashlight level 1-3.
std::pair<uint32_t, uint32_t> beam_target_size(uint32_t width, uint32_t height, int32_t level);
/// The shadow-map atlas of one flush: `columns` light blocks of 3 x 2 faces of `face` texels per row.
struct AtlasPlan {
  uint32_t columns = 0, rows = 0, face = 0, width = 0, height = 0;
};
/// Plans the atlas for n shadowed lights; columns, face and rows carry the memory of earlier flushes.
AtlasPlan plan_atlas(uint32_t n, int32_t wanted_lights, int32_t map_size, uint32_t max_dimension, bool grow_off,
                     uint32_t& columns, uint32_t& face, uint32_t& rows);
/// The 24 floats of face `face` of shadowed light `slot`: view space to atlas clip, its tile in atlas NDC
/// and in atlas pixels.
void face_record(float out[24], const float light[3], float near_plane, uint32_t slot, uint32_t face,
                 uint32_t columns, uint32_t v, uint32_t width, uint32_t height);
/// The device's maxTextureDimension2D clamped to 8192..16384 (8192 without a device).
uint32_t max_texture_dimension();
/// Light shadows and the glow draws into the frame (both return what push_encode_ops and push_scene_op did).
bool flush_shadows();
bool flush_glow();
/// Refreshes a record's ranges and counts from the draw the command processor may have merged into.
void refresh_from_packet(CustomDraw& draw);
/// Forgets the recorded casters (and the draws flushed of them).
void clear_casters();
/// The flashlight beam at scene end.
void pick_beam_light();
void update_beam(Fx& fx, SceneEndWork& work, uint32_t width, uint32_t height);
/// The cosine where the flashlight's angle polynomial reaches 0 (0.82 when it has none).
float beam_cutoff(const float cos_att[3]);
/// Tests on a configuration and the configurations derived from it for the renderer's own passes.
bool additive(const gx::PipelineConfig& config);
bool is_glow_draw(const gx::PipelineConfig& config);
bool any_srtg_texgen(const gx::ShaderConfig& shader);
bool is_cone_draw(const gx::PipelineConfig& config);
gx::PipelineConfig glow_config(const gx::PipelineConfig& config);
gx::PipelineConfig prepass_config(const gx::PipelineConfig& config);
gx::PipelineConfig caster_config(const gx::PipelineConfig& config);
/// Matrix helpers of the classification (3 x 4 affine, the fourth row 0 0 0 1).
bool texgen_affine(const gx::ShaderConfig& config, uint32_t coord, float out[3][4]);
void mul_affine(float out[3][4], const float a[3][4], const float b[3][4]);
bool invert_affine(const float m[3][4], float out[3][4]);
/// The boosted colour of a light.
void saturate_light_colour(float out[3], const float in[3], float saturation);

} // namespace easel::gfx::enhanced
