// Sizes and plans of the renderer's targets, the beam's cut-off and flare, shader variants, glow capture and
// what EFB clears keep, without a device.
#include "easel/enhanced/enhanced.h"
#include "easel/enhanced/renderer_state.h"
#include "easel/frame/frame_services.h"
#include "easel/gx/draw_record.h"
#include "easel/gx/gx_enums.h"
#include "easel/gx/pipeline_config.h"
#include "easel/gx/state.h"

#include <gtest/gtest.h>

#include <cmath>

namespace enh = easel::gfx::enhanced;

namespace {

// Quality 1 halves both sides and limits the height to 720, quality 2 keeps full size up to a
// height of 1440, and the width follows so that the shape stays. For 3840x2160 at quality 1, the
// half is 1920x1080, which 720/1080 turns into 1280x720.
TEST(Planning, EffectAndMaskSizes) {
  struct Case {
    uint32_t w, h;
    int quality, mode;
    uint32_t mw, mh;
  } cases[] = {
      {1280, 960, 1, 0, 640, 480},   // half resolution
      {1280, 960, 2, 1, 1280, 960},  // full-resolution shadow-map mask
      {3840, 2160, 1, 0, 1280, 720}, // the half height would pass 720
      {3840, 2160, 2, 1, 2560, 1440},
      {0, 0, 1, 0, 1, 1}, // a target not known yet still gets a 1x1 mask
      {1, 1, 2, 1, 1, 1},
  };
  for (const Case& c : cases) {
    // The largest mask in the table, 2560x1440, has rows of 10240 bytes, already a multiple of
    // 256, so six planes take 6 * 1440 * 10240 = 88473600 bytes of the 134217728 allowed.
    const auto [mw, mh] = enh::mask_size(c.w, c.h, c.quality, c.mode);
    EXPECT_EQ(mw, c.mw) << c.w << "x" << c.h << " q" << c.quality << " m" << c.mode;
    EXPECT_EQ(mh, c.mh) << c.w << "x" << c.h << " q" << c.quality << " m" << c.mode;
    // Six planes of the mask, rows padded to 64 words, fit the 128 MiB mask buffer.
    EXPECT_LE(6ull * mh * ((4ull * mw + 255) / 256 * 256), 0x8000000ull);
  }
  // A mask too wide for the buffer shrinks by eighths until it fits.
  const auto [ww, wh] = enh::mask_size(16384, 1440, 2, 1);
  // At full size this mask would need 6 * 1440 * 65536 = 566231040 bytes, over four times the
  // buffer, so the width has to come down.
  EXPECT_LT(ww, 16384u);
  EXPECT_LE(6ull * wh * ((4ull * ww + 255) / 256 * 256), 0x8000000ull);
  // Multiplying both sides by 8/7 undoes the last shrink step. That larger mask must overflow the
  // buffer, or the loop went one step too far.
  EXPECT_GT(6ull * (wh * 8 / 7) * ((4ull * (ww * 8 / 7) + 255) / 256 * 256), 0x8000000ull) << "shrunk no further than needed";

  // The effect targets follow the same rule as a quality 1 mask: half size, height at most 720,
  // and never below 1 on either side.
  EXPECT_EQ(enh::effect_half_size(3840, 2160), std::make_pair(1280u, 720u));
  EXPECT_EQ(enh::effect_half_size(640, 480), std::make_pair(320u, 240u));
  EXPECT_EQ(enh::effect_half_size(0, 1), std::make_pair(1u, 1u));
}

// A light takes a block three faces wide and two high, so the width is columns * 3 * face and the
// height rows * 2 * face. Five lights in two columns need three rows: 2 * 3 * 1024 = 6144 wide and
// 3 * 2 * 1024 = 6144 high. Sixteen lights in three columns need six rows, which at 1024 would be
// 12288 high, past the 8192 limit, so the face drops to 512.
TEST(Planning, AtlasLayouts) {
  struct Case {
    const char* name;
    uint32_t n;
    int wanted, map_size;
    bool grow_off;
    uint32_t columns, face, width, height;
  } cases[] = {
      {"5 of 8 lights", 5, 8, 1024, false, 2, 1024, 6144, 6144},
      {"one light, no growth", 1, 8, 1024, true, 1, 1024, 3072, 2048},
      {"16 lights of 2048 halve to 512", 16, 16, 2048, false, 3, 512, 4608, 6144},
      {"128 never halves", 16, 16, 128, false, 3, 128, 1152, 1536},
  };
  for (const Case& c : cases) {
    // These three carry the layout from one plan to the next. Starting each case from zero keeps
    // the cases independent of each other.
    uint32_t columns = 0, face = 0, rows = 0;
    const enh::AtlasPlan plan = enh::plan_atlas(c.n, c.wanted, c.map_size, 8192, c.grow_off, columns, face, rows);
    EXPECT_EQ(plan.columns, c.columns) << c.name;
    EXPECT_EQ(plan.face, c.face) << c.name;
    EXPECT_EQ(plan.width, c.width) << c.name;
    EXPECT_EQ(plan.height, c.height) << c.name;
    EXPECT_LE(plan.width, 8192u) << c.name;
    EXPECT_LE(plan.height, 8192u) << c.name;
  }
  // The rows never shrink while the columns and face size stay: 5 lights then 1.
  uint32_t columns = 0, face = 0, rows = 0;
  enh::plan_atlas(5, 8, 1024, 8192, false, columns, face, rows);
  // One light alone needs a single row, 2048 high. The three rows left in the variable by the call
  // before keep the height at 3 * 2 * 1024 = 6144.
  const enh::AtlasPlan later = enh::plan_atlas(1, 8, 1024, 8192, false, columns, face, rows);
  EXPECT_EQ(later.height, 6144u);
}

TEST(Planning, FaceRecordsPlaceTheTilesOfASlot) {
  // Slot 3 of a two-column atlas of 1024-texel faces: second block row, second column.
  const float light[3] = {0, 0, 0};
  float rec[24];
  // Slot 3 in two columns is column 1, row 1, so its block starts at (3072, 2048). Face 4 is the
  // second tile of the block's second row, which adds 1024 both ways: the tile's corner is (4096,
  // 3072). Entries 20 to 23 hold left, top, right and bottom in texels.
  enh::face_record(rec, light, 4.0f, 3, 4, 2, 1024, 6144, 6144);
  EXPECT_FLOAT_EQ(rec[20], 1024.0f + 3 * 1024.0f);
  EXPECT_FLOAT_EQ(rec[21], 1024.0f + 2 * 1024.0f);
  EXPECT_FLOAT_EQ(rec[22], rec[20] + 1024.0f);
  EXPECT_FLOAT_EQ(rec[23], rec[21] + 1024.0f);
  EXPECT_FLOAT_EQ(rec[11], 4.0f) << "reversed depth: near over the distance";
}

// The cut-off is the cosine c at which a0 + a1*c + a2*c*c reaches zero. For -4 + 5c that is 0.8.
// With no usable root the result falls back to 0.82, and a root of exactly 1 does not count as
// usable.
TEST(Beam, CutOffCosine) {
  struct Case {
    float a0, a1, a2, cut;
  } cases[] = {
      {1, 0, 0, 0.82f},          // no angle term: the default
      {-4, 5, 0, 0.8f},          // linear root
      {20000, 1, 0, -0.99f},     // linear root clamped
      {0.45f, -1.4f, 1, 0.9f},   // roots 0.5 and 0.9: the larger
      {-0.45f, 1.4f, -1, 0.9f},  // the same roots, the other sign
      {0.75f, -2, 1, 0.5f},      // roots 0.5 and 1.5: only one inside
      {3.0f, -4, 1, 0.82f},      // roots 1 and 3: none inside
      {1, 0, 1, 0.82f},          // no real root
  };
  for (const Case& c : cases) {
    const float att[3] = {c.a0, c.a1, c.a2};
    EXPECT_NEAR(enh::beam_cutoff(att), c.cut, 1e-5f) << c.a0 << " " << c.a1 << " " << c.a2;
  }
}

class BeamFlare : public ::testing::Test {
protected:
  void SetUp() override {
    // The switches are global, so they are copied before beam_freeze changes them and put back in
    // TearDown; otherwise the fixed time step would leak into later tests.
    saved_ = enh::switches();
    enh::switches().beam_freeze = true; // dt = 1/30 s per scene end
    enh::RendererState& s = enh::state();
    s.active = enh::EnhancedParams{};
    s.active.enabled = true;
    s.active.realistic_flashlight = 2;
    s.flashlight = enh::FlashlightLight{};
    s.flashlight.present = true;
    s.flashlight.color[0] = s.flashlight.color[1] = s.flashlight.color[2] = 1;
    // The renderer state outlives a test, so each flare field starts from zero here and no request
    // or level is left over from the test before.
    s.flare_request = 0;
    s.flare_target = s.flare_level = s.average_luma = s.beam_off_time = 0;
    s.camera = enh::Camera{};
    s.camera.p11 = 1;
    s.camera.vp[3] = 480;
  }
  void TearDown() override { enh::switches() = saved_; }

  // Runs one scene end and returns the flare level written for the shader. The Fx block is new on
  // each call, so what the tests carry from step to step sits in enh::state().
  float step() {
    enh::Fx fx{};
    enh::SceneEndWork work;
    enh::update_beam(fx, work, 640, 480);
    return fx.beam[7][3];
  }

  enh::Switches saved_;
};

TEST_F(BeamFlare, RequestsAreClampedAndOnlyRaiseTheTarget) {
  // This first step lets the average luma, zeroed in SetUp, take in the light before the request
  // is made.
  step();
  enh::raise_beam_flare(2.0f);
  // The request of 2 is cut to 1 and the level gets there within one step. The target is still
  // exactly 1 afterwards, so the decay of a step comes before its request is applied.
  EXPECT_FLOAT_EQ(step(), 1.0f);
  EXPECT_FLOAT_EQ(enh::state().flare_target, 1.0f);
  // A request below the decaying target changes nothing.
  enh::raise_beam_flare(0.1f);
  step();
  // One step decays the target by exp(-4.5 / 30), about 0.861. The request of 0.1 lies below that
  // and must leave no trace.
  EXPECT_NEAR(enh::state().flare_target, std::exp(-4.5f / 30.0f), 1e-5f);
}

TEST_F(BeamFlare, TheLightComingBackAfterAPauseFlaresFromTheFloor) {
  step();
  enh::state().beam_off_time = 0.5f;
  step();
  // Here the target is set to the floor of 0.45 before the step's decay, so about 0.387 remains,
  // unlike a request, which is still whole after its first step.
  EXPECT_NEAR(enh::state().flare_target, 0.45f * std::exp(-4.5f / 30.0f), 1e-5f);
  // A short gap does not.
  enh::state().flare_target = 0;
  enh::state().beam_off_time = 0.3f;
  step();
  EXPECT_FLOAT_EQ(enh::state().flare_target, 0.0f);
}

TEST_F(BeamFlare, ADoubledLumaJumpsToFullFlare) {
  step();
  step();
  // Repeated steps with an unchanged colour let the average settle, so that the jump below is
  // measured against a steady light.
  const float steady = step();
  EXPECT_FLOAT_EQ(steady, 0.0f) << "a steady light has no flare";
  for (float& c : enh::state().flashlight.color) c *= 2;
  EXPECT_FLOAT_EQ(step(), 1.0f);
}

// Pipeline requests answered with fresh ids, counted.
class CountingServices : public easel::gfx::FrameServices {
public:
  // Ids start at 1 and rise by one per request, so an id also tells which request produced it.
  uint64_t request_gx_pipeline(const void*, const easel::gfx::RenderTargetLayout&) override { return ++requests; }
  uint64_t requests = 0;
};

class Classification : public ::testing::Test {
protected:
  // The services are installed before anything can ask for a pipeline, and set_params is followed
  // by sync_params so that the parameters are in force when a test begins.
  void SetUp() override {
    easel::gfx::set_services(&services_);
    enh::reset_session();
    enh::EnhancedParams p;
    p.enabled = true;
    p.bloom = true;
    p.bloom_emissive = 1;
    enh::set_params(&p);
    enh::sync_params();
    enh::reset_frame_state();
    easel::gx::g_gxState.projType = 0;
  }
  void TearDown() override {
    enh::reset_frame_state();
    enh::reset_session();
    // The services are a member of the fixture and die with it, so the global pointer must be
    // cleared first.
    easel::gfx::set_services(nullptr);
  }

  // Writes colour and blends with factors of one on both sides, which adds the source to what is
  // already in the target.
  static easel::gx::PipelineConfig glow() {
    easel::gx::PipelineConfig c;
    c.colorUpdate = 1;
    c.blendMode = easel::gx::GX_BM_BLEND;
    c.blendSrcFactor = 1;
    c.blendDstFactor = 1;
    return c;
  }

  CountingServices services_;
};

TEST_F(Classification, GlowCopiesStopAtTheListLimit) {
  const easel::gx::PipelineConfig c = glow();
  ASSERT_TRUE(enh::is_glow_draw(c));
  easel::gx::GxDrawPayload draw{};
  draw.record.pipeline = 77;
  // One draw more than the list holds: the last is not copied, yet the return value stays false,
  // so the normal draw goes ahead even with a full list.
  for (int i = 0; i < 4097; ++i) EXPECT_FALSE(enh::classify_draw(c, 1, 4, draw)) << "glow draws are still drawn";
  EXPECT_EQ(enh::state().glow.size(), 4096u);
  EXPECT_EQ(services_.requests, 1u) << "the glow pipeline is requested once per source pipeline";
  // The copy carries the first id from CountingServices in place of the source pipeline 77.
  EXPECT_EQ(enh::state().glow.front().draw.record.pipeline, 1u);
  // Outside the main view, or in an orthographic view, nothing is copied.
  enh::reset_frame_state();
  enh::classify_draw(c, 0, 4, draw);
  easel::gx::g_gxState.projType = 1;
  enh::classify_draw(c, 1, 4, draw);
  // Back to a perspective view, so that the orthographic setting does not reach the checks that
  // follow.
  easel::gx::g_gxState.projType = 0;
  EXPECT_TRUE(enh::state().glow.empty());
  // A texgen of the SRTG kind makes a cone, not a glow.
  easel::gx::PipelineConfig cone = c;
  cone.shader.texGens[0].type = easel::gx::GX_TG_SRTG;
  EXPECT_FALSE(enh::is_glow_draw(cone));
}

// Clears of a small part of the target, such as 0.4, keep both lists. A large one empties the
// casters whenever it clears depth, but the glow list only when it clears colour and depth
// together.
TEST_F(Classification, EfbClearsKeepOrEmptyTheLists) {
  struct Case {
    float fraction;
    bool color, depth, glow_kept, casters_kept;
  } cases[] = {
      {0.4f, true, true, true, true},
      {0.6f, true, true, false, false},
      {0.6f, false, true, true, false},
      {0.6f, true, false, true, true},
  };
  for (const Case& c : cases) {
    enh::RendererState& s = enh::state();
    s.glow.assign(3, enh::CustomDraw{});
    s.casters.assign(2, enh::CasterRun{});
    s.flushed = 2;
    enh::on_efb_clear(c.fraction, c.color, c.depth);
    EXPECT_EQ(s.glow.size(), c.glow_kept ? 3u : 0u) << c.fraction << c.color << c.depth;
    EXPECT_EQ(s.casters.size(), c.casters_kept ? 2u : 0u) << c.fraction << c.color << c.depth;
    // The flushed count refers to runs in the caster list, so it has to return to 0 when that list
    // is emptied.
    EXPECT_EQ(s.flushed, c.casters_kept ? 2u : 0u) << c.fraction << c.color << c.depth;
  }
}

TEST_F(Classification, ShaderVariants) {
  using easel::gx::ShaderConfig;
  const auto lit_textured = [] {
    ShaderConfig c;
    c.numTevStages = 1;
    c.tevStages[0].texMap = 0;
    c.channels[0].lightingEnabled = 1;
    return c;
  };
  ShaderConfig untextured = lit_textured();
  untextured.tevStages[0].texMap = 0xFF;
  // The game's shadow-map compare in the second stage, unlit.
  ShaderConfig compare;
  // This configuration has no lighting, so only its second stage can earn it variant 1 in the
  // table below.
  compare.numTevStages = 2;
  compare.tevStages[1].texMap = 1;
  compare.tevStages[1].alphaOp.op = 10;
  compare.tevStages[1].colorIn[1] = 8;
  ShaderConfig lines = lit_textured();
  lines.primitiveKind = 1;
  struct Case {
    const char* name;
    ShaderConfig config;
    uint8_t cls;
    bool additive;
    uint8_t variant;
  } cases[] = {
      {"lit textured", lit_textured(), 1, false, 1},
      {"lit textured ghost", lit_textured(), 2, false, 2},
      {"class above 2 counts as a ghost", lit_textured(), 5, false, 2},
      {"outside the main view", lit_textured(), 0, false, 0},
      {"additive", lit_textured(), 1, true, 0},
      {"lit without a texture", untextured, 1, false, 0},
      {"shadow compare", compare, 1, false, 1},
      {"lines", lines, 1, false, 0},
      {"no stages", ShaderConfig{}, 1, false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(enh::shader_variant(c.config, c.cls, false, c.additive), c.variant) << c.name;
  }
  easel::gx::g_gxState.projType = 1;
  EXPECT_EQ(enh::shader_variant(lit_textured(), 1, false, false), 0) << "orthographic";
  // Perspective is restored before the renderer is turned off; otherwise the next 0 could come
  // from the orthographic view and would prove nothing about the switch.
  easel::gx::g_gxState.projType = 0;
  enh::EnhancedParams off;
  enh::set_params(&off);
  enh::sync_params();
  EXPECT_EQ(enh::shader_variant(lit_textured(), 1, false, false), 0) << "renderer off";
  EXPECT_EQ(enh::variant_bits(), 0u);
}

TEST_F(Classification, VariantBitsAndTheEnumeratedVariants) {
  enh::EnhancedParams p;
  p.enabled = true;
  p.bloom = true;
  p.bloom_emissive = 1;
  p.extra_lights = true;
  p.extra_light_shadows = true;
  p.extra_shadow_mode = 1;
  p.realistic_flashlight = 1;
  enh::set_params(&p);
  // No sync_params comes before this check: the bits follow the parameters as soon as they are
  // set. All five together make 31.
  EXPECT_EQ(enh::variant_bits(), 1u | 2 | 4 | 8 | 16);

  // An opaque lit textured configuration: variants 0, 1 and 2, each with its pre-pass and caster.
  easel::gx::PipelineConfig c;
  c.shader.numTevStages = 1;
  c.shader.tevStages[0].texMap = 0;
  c.shader.channels[0].lightingEnabled = 1;
  c.depthCompare = 1;
  c.depthUpdate = 1;
  std::vector<std::pair<int, uint8_t>> seen; // variant (-1 pre-pass, -2 caster), tags
  enh::add_variants(c, enh::variant_bits(), [&](const easel::gx::PipelineConfig& v, const uint8_t& tags) {
    // Pre-pass and caster both set enhancedDepthPass, so the top bit of byte 10 of the
    // configuration is what tells them apart.
    const bool caster = (reinterpret_cast<const uint8_t*>(&v)[10] & 0x80) != 0;
    if (v.shader.enhancedDepthPass) seen.emplace_back(caster ? -2 : -1, tags);
    else seen.emplace_back(v.shader.enhancedVariant, tags);
  });
  // The comparison covers order as well: each variant comes first, then its pre-pass and its
  // caster. The codes -1 and -2 carry no variant number, so only the position shows which variant
  // a depth pass belongs to. Colour pipelines are tagged 3, both depth kinds 8.
  const std::vector<std::pair<int, uint8_t>> want = {{0, 3}, {-1, 8}, {-2, 8}, {1, 3}, {-1, 8}, {-2, 8},
                                                     {2, 3}, {-1, 8}, {-2, 8}};
  EXPECT_EQ(seen, want);
}

// Outside a frame the frame refuses the work: nothing may count as handed over.
TEST_F(Classification, RefusedFlushesKeepTheirWork) {
  enh::RendererState& s = enh::state();
  // Casters, a reserved mask and a captured camera give the flush real work, so that the refusal
  // is not just the result of having nothing to do.
  s.casters.assign(3, enh::CasterRun{});
  s.mask_reserved = true;
  s.mask_width = 32;
  s.mask_height = 24;
  s.mask_pitch = 64;
  s.camera.captured = true;
  s.atlas_key = 12345;
  EXPECT_FALSE(enh::flush_shadows());
  // The count and the atlas key may move only once the frame has accepted the work. Advancing them
  // after a refusal would mark shadows as drawn that never were.
  EXPECT_EQ(s.flushed, 0u);
  EXPECT_EQ(s.atlas_key, 12345u);
  s.glow.assign(2, enh::CustomDraw{});
  EXPECT_FALSE(enh::flush_glow());
  EXPECT_EQ(s.glow.size(), 2u);
  // The list and this flag go together: the draws stay queued and the flag stays clear, so a later
  // flush can still hand them over.
  EXPECT_FALSE(s.glow_flushed);
}

} // namespace
