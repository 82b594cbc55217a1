// The renderer's parameter block, light list, markers and shadow slots, without a device.
#include "easel/enhanced/enhanced.h"
#include "easel/enhanced/renderer_state.h"
#include "easel/gx/state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace enh = easel::gfx::enhanced;

namespace {

// The starting block for most tests here, which then change single fields of their copy. Mode 1
// selects shadow maps, and the count of 4 is within the limit of either mode.
enh::EnhancedParams on() {
  enh::EnhancedParams p;
  p.enabled = true;
  p.extra_lights = true;
  p.extra_light_shadows = true;
  p.extra_shadow_mode = 1;
  p.extra_shadow_lights = 4;
  p.ssao = true;
  p.ssao_intensity = 0.4f;
  return p;
}

// set_params only stores the block as pending; sync_params makes it current. The renderer state is
// shared by the tests in this program, so a test applies its own block before it looks at lights
// or slots.
void apply(const enh::EnhancedParams& p) {
  enh::set_params(&p);
  enh::sync_params();
}

// The radius and intensity are non-zero, so the shadow flag alone decides whether this light can
// get a slot. The flags also carry the weight from bit 8 up: 9u << 8 is weight 9.
enh::EnhancedLight light(float x, uint32_t flags = 0, uint32_t id = 0) {
  enh::EnhancedLight l{};
  l.position[0] = x;
  l.position[2] = -100;
  l.color[0] = l.color[1] = l.color[2] = 1;
  l.radius = 200;
  l.intensity = 1;
  l.flags = flags;
  l.id = id;
  return l;
}

// The offset from kMarkerIdBase is the index into the state's markers, so k = 1 ends up in
// markers[1].
enh::EnhancedLight marker(uint32_t k, float x) {
  enh::EnhancedLight m{};
  m.position[0] = x;
  m.flags = enh::kLightMarker;
  m.id = enh::kMarkerIdBase + k;
  return m;
}

TEST(Params, EqualBlocksRaiseTheVersionOnce) {
  enh::EnhancedParams p = on();
  enh::set_params(&p);
  // Read after the first call, because the counter carries on from whatever ran earlier; the later
  // checks are relative to it.
  const uint32_t v = enh::state().pending_version.load();
  enh::set_params(&p);
  EXPECT_EQ(enh::state().pending_version.load(), v);
  p.bloom_radius = 1.5f;
  enh::set_params(&p);
  EXPECT_EQ(enh::state().pending_version.load(), v + 1);
  // A null block leaves the version alone.
  enh::set_params(nullptr);
  EXPECT_EQ(enh::state().pending_version.load(), v + 1);
  // A NaN field never equals itself: every call is a change.
  p.bloom_threshold = std::nanf("");
  enh::set_params(&p);
  enh::set_params(&p);
  // One step for the bloom radius and one for each of the two NaN calls: v + 3.
  EXPECT_EQ(enh::state().pending_version.load(), v + 3);
}

// sync_params asks for new pipelines only when the variant rules change: the enabled switch, or whether
// ambient occlusion is drawn inside the draws.
TEST(Params, SyncReportsChangesThatShapeVariants) {
  enh::EnhancedParams p = on();
  apply(p);
  EXPECT_FALSE(enh::sync_params()) << "no change";
  EXPECT_TRUE(*enh::active_flag());
  p.bloom_intensity = 0.9f;
  enh::set_params(&p);
  // Cleared after set_params, so the uniform bit checked below can only come from sync_params.
  easel::gx::g_gxState.dirty = 0;
  EXPECT_FALSE(enh::sync_params()) << "bloom shapes no shader variant";
  EXPECT_EQ(easel::gx::g_gxState.dirty & easel::gx::kDirtyUniforms, easel::gx::kDirtyUniforms);
  p.ssao = false;
  enh::set_params(&p);
  EXPECT_TRUE(enh::sync_params()) << "ambient occlusion left the draws";
  // Occlusion is off at this point, so it is outside the draws with or without this switch.
  // Turning it on next keeps it outside, and sync_params has no variant change to report.
  enh::switches().ao_post = true;
  p.ssao = true;
  enh::set_params(&p);
  EXPECT_FALSE(enh::sync_params()) << "with EASEL_ENH_AO_POST occlusion never is in the draws";
  p.enabled = false;
  enh::set_params(&p);
  EXPECT_TRUE(enh::sync_params());
  EXPECT_FALSE(*enh::active_flag());
  // The switch outlives this test and would change what later ones see.
  enh::switches().ao_post = false;
}

TEST(Lights, AMarkerOnlyChangeKeepsTheListAndItsGeneration) {
  apply(on());
  const enh::EnhancedLight first[] = {light(10, 1, 7), marker(0, 1), marker(1, 2), marker(2, 3)};
  // Four entries go in but one is a light: markers are taken out of the list before it is counted.
  enh::set_lights(first, 4);
  enh::RendererState& s = enh::state();
  EXPECT_EQ(s.light_count, 1u);
  EXPECT_EQ(enh::light_count(), 1u);
  EXPECT_TRUE(s.all_markers);
  const uint32_t generation = s.light_generation;
  const auto slots = s.slots;
  // Together with the saved generation and slots, this shows whether the second call touched
  // anything the shaders depend on.
  easel::gx::g_gxState.dirty = 0;
  // Marker 1 moves, marker 2 is missing, an unknown marker id is dropped.
  const enh::EnhancedLight second[] = {light(10, 1, 7), marker(0, 1), marker(1, 5), marker(9, 8)};
  enh::set_lights(second, 4);
  EXPECT_EQ(s.light_generation, generation);
  EXPECT_EQ(s.slots, slots);
  EXPECT_EQ(easel::gx::g_gxState.dirty, 0) << "nothing the shaders read changed";
  EXPECT_EQ(s.markers[1][0], 5.0f);
  EXPECT_EQ(s.markers[2][0], 3.0f) << "an absent marker keeps its last vector";
  EXPECT_FALSE(s.all_markers);
  // A changed light is a new list.
  const enh::EnhancedLight third[] = {light(11, 1, 7)};
  // Only x differs, 10 to 11, and that is enough for a new generation and a uniform upload.
  enh::set_lights(third, 1);
  EXPECT_EQ(s.light_generation, generation + 1);
  EXPECT_EQ(easel::gx::g_gxState.dirty & easel::gx::kDirtyUniforms, easel::gx::kDirtyUniforms);
}

TEST(Lights, AtMostSixtyFourAreRead) {
  apply(on());
  std::vector<enh::EnhancedLight> many;
  for (int i = 0; i < 70; ++i) many.push_back(light(float(i)));
  enh::set_lights(many.data(), 70);
  EXPECT_EQ(enh::state().light_count, 64u);
}

// Slots go to shadow-casting lights with a radius and an intensity, full weight (0) first, then from 255
// down to 1, equal weights in list order; the count is the setting's, at most 4 for the ray-marched mask
// and 16 for shadow maps.
TEST(Slots, OrderByWeightAndTheCountOfTheMode) {
  struct Case {
    const char* name;
    int32_t mode, wanted;
    std::vector<enh::EnhancedLight> lights;
    // Indexed by light, not by slot: {kNoSlot, 1, 0} means the third light has slot 0 and the
    // first has none.
    std::vector<uint32_t> slots;
  };
  const uint32_t casts = enh::kLightCastsShadow;
  // These two stand ahead of the valid caster in their case, which still gets slot 0: a rejected
  // light uses up no slot.
  enh::EnhancedLight no_radius = light(5, casts);
  no_radius.radius = 0;
  enh::EnhancedLight no_intensity = light(6, casts);
  no_intensity.intensity = 0;
  std::vector<enh::EnhancedLight> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(light(float(i), casts));
  std::vector<uint32_t> sixteen;
  for (uint32_t i = 0; i < 20; ++i) sixteen.push_back(i < 16 ? i : enh::kNoSlot);
  const Case cases[] = {
      {"weights 0, 255, 1 with two slots", 1, 2,
       {light(1, casts | 1u << 8), light(2, casts | 255u << 8), light(3, casts)},
       {enh::kNoSlot, 1, 0}},
      {"equal weights keep list order", 1, 4, {light(1, casts | 9u << 8), light(2, casts | 9u << 8)}, {0, 1}},
      {"no radius or intensity, or no shadow flag", 1, 4, {no_radius, no_intensity, light(7), light(8, casts)},
       {enh::kNoSlot, enh::kNoSlot, enh::kNoSlot, 0}},
      {"eight wanted, ray march: four", 0, 8, {twenty.begin(), twenty.begin() + 8},
       {0, 1, 2, 3, enh::kNoSlot, enh::kNoSlot, enh::kNoSlot, enh::kNoSlot}},
      {"eight wanted, shadow maps: eight", 1, 8, {twenty.begin(), twenty.begin() + 8}, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"twenty wanted, shadow maps: sixteen", 1, 20, twenty, sixteen},
  };
  for (const Case& c : cases) {
    enh::EnhancedParams p = on();
    p.extra_shadow_mode = c.mode;
    p.extra_shadow_lights = c.wanted;
    // The mode and count must be current before the slots are assigned, since they set the limit.
    apply(p);
    enh::set_lights(c.lights.data(), static_cast<uint32_t>(c.lights.size()));
    enh::assign_mask_slots();
    uint32_t shadowed = 0;
    for (size_t i = 0; i < c.lights.size(); ++i) {
      EXPECT_EQ(enh::state().slots[i], c.slots[i]) << c.name << ", light " << i;
      // Adds 1 for each light the table expects to have a slot, so the total is checked against
      // the table and not against the state's own slots.
      shadowed += c.slots[i] != enh::kNoSlot;
    }
    EXPECT_EQ(enh::state().shadowed_count, shadowed) << c.name;
  }
}

TEST(Stats, ShadowStatsAcceptNullPointers) {
  // Three different values, so a swapped output would show; the null in the middle must not stop
  // the skipped count after it from being written.
  enh::state().stat_lights.store(3);
  enh::state().stat_casters.store(40);
  enh::state().stat_skipped.store(2);
  uint32_t lights = 0;
  int32_t skipped = 0;
  enh::get_shadow_stats(&lights, nullptr, &skipped);
  EXPECT_EQ(lights, 3u);
  EXPECT_EQ(skipped, 2);
}

} // namespace
