// Texture objects and per-draw resolution on the headless device: what is made, uploaded, shared, bound
// and recorded for the GPU (nothing is drawn here).
#include "easel/gx/backend.h"
#include "easel/textures/gx_texture_formats.h"
#include "easel/textures/texture_binding.h"
#include "easel/textures/texture_cache_state.h"
#include "easel/textures/texture_ref.h"
#include "texture_fixture.h"

#include <gtest/gtest.h>

using namespace easel::gfx;
using easel::gx::g_gxState;
using textest::tex_map;

namespace {

class Headless : public textest::TextureTest {
protected:
  void SetUp() override { start(false); }
  easel::gfx::detail::FramePacket& packet() { return *current_packet(); }
  std::vector<PaletteConversion>& conversions() { return packet().passes[current_pass_index()].palette_conversions; }
  /// Loads a record into map `map` and resolves it.
  std::shared_ptr<TextureRef> bind(uint32_t map, const easel::gx::TexMapSlot& r) {
    g_gxState.texMaps[map] = r;
    resolve_bound_textures(static_cast<uint8_t>(1u << map));
    return g_gxState.boundTextures[map].texture;
  }
  void fill(size_t offset, size_t size, uint8_t seed) {
    for (size_t i = 0; i < size; i++) guest_bytes(offset)[i] = static_cast<uint8_t>(seed + i * 7);
  }
  void set_tlut(uint32_t slot, size_t offset, uint16_t entries, uint32_t id, uint32_t generation) {
    TlutSlot& t = g_gxState.tluts[slot];
    t.data = guest(offset);
    t.entryCount = entries;
    t.format = GX_TL_RGB565;
    t.id = id;
    t.generation = generation;
    t.flags = 0;
  }
  std::shared_ptr<CopyTexture> add_copy(uint64_t destination, uint32_t w, uint32_t h, uint32_t count) {
    auto c = std::make_shared<CopyTexture>();
    c->texture = new_render_texture(w, h, GX_TF_RGBA8, "Resolved Texture");
    c->copy_count = count;
    g_gxState.copyTextures[destination] = c;
    g_gxState.copyTargets[{destination, w, h, GX_TF_RGBA8, 0}] = {c->texture, count, 0};
    return c;
  }
};

TEST_F(Headless, StaticTexturesUploadWholeLevels) {
  textest::LogCapture log;
  // RGBA8 data given as is: 4x4 with one level uses 64 of 100 bytes.
  std::vector<uint8_t> data(100, 0x7F);
  auto t = new_static_texture_2d(4, 4, 1, 0xFFFFFFFF, data, false, "raw");
  EXPECT_EQ(t->format, WGPUTextureFormat_RGBA8Unorm);
  EXPECT_EQ(t->byte_size, 64u);
  EXPECT_TRUE(log.contains("new_static_texture_2d[raw]: texture used 64 bytes, but given 100 bytes"));
  ASSERT_FALSE(packet().uploads.empty());
  EXPECT_EQ(packet().uploads.back().row_length, 16u);
  EXPECT_EQ(packet().uploads.back().row_count, 4u);

  // Data shorter than the levels: refused, nothing uploaded.
  const size_t uploads = packet().uploads.size();
  auto short_data = new_static_texture_2d(4, 4, 2, 0xFFFFFFFF, std::span(data).first(79), false, "short");
  EXPECT_EQ(packet().uploads.size(), uploads);
  EXPECT_TRUE(log.contains("new_static_texture_2d[short]: texture needs 80 bytes, but given 79 bytes"));
  // The same for GX data and for palettes.
  new_static_texture_2d(8, 8, 1, GX_TF_I4, std::span(data).first(31), false, "short gx");
  new_static_texture_2d(16, 1, 1, GX_TF_RGB565, std::span(data).first(31), true, "short tlut");
  EXPECT_EQ(packet().uploads.size(), uploads);
  EXPECT_TRUE(log.contains("short gx"));
  EXPECT_TRUE(log.contains("short tlut"));

  // BC1 data stays compressed on a device with the feature; levels go up as whole blocks (level 2 of 8x8 is
  // 2x2, sent as one 4x4 block).
  const bool bc = easel::webgpu::g_has_bc_compression;
  std::vector<uint8_t> bc1(32 + 8 + 8, 0);
  auto b = new_static_texture_2d(8, 8, 3, GX_TF_BC1_PC, bc1, false, "bc1");
  const auto& ups = packet().uploads;
  if (bc) {
    EXPECT_EQ(b->format, WGPUTextureFormat_BC1RGBAUnorm);
    EXPECT_EQ(ups[ups.size() - 3].row_length, 16u) << "level 0: 2 block rows of 16 bytes";
    EXPECT_EQ(ups[ups.size() - 3].row_count, 2u);
    EXPECT_EQ(ups.back().row_length, 8u) << "level 2 as 4x4: one block row of 8 bytes";
    EXPECT_EQ(ups.back().extent.width, 4u);
  } else {
    EXPECT_EQ(b->format, WGPUTextureFormat_RGBA8Unorm);
    EXPECT_EQ(ups[ups.size() - 3].row_length, 8u * 4);
    EXPECT_EQ(ups.back().row_length, 2u * 4);
  }
  // A compressed texture must be whole blocks: 6x6 BC1 is decoded, with or without the feature.
  auto b6 = new_static_texture_2d(6, 6, 2, GX_TF_BC1_PC, bc1, false, "bc1 6x6");
  EXPECT_EQ(b6->format, WGPUTextureFormat_RGBA8Unorm);
  EXPECT_EQ(ups[ups.size() - 2].row_length, 6u * 4);
  EXPECT_EQ(ups.back().row_length, 3u * 4);
  // Without the swizzle feature R8 is RGBA8.
  auto r8 = new_static_texture_2d(2, 2, 1, GX_TF_R8_PC, data, false, "r8");
  EXPECT_EQ(r8->format, WGPUTextureFormat_RGBA8Unorm);
  auto dyn = new_dynamic_texture_2d(8, 8, GX_TF_R8_PC, "dyn");
  EXPECT_TRUE(dyn->render_view);
  EXPECT_EQ(dyn->mip_count, 1u);
}

TEST_F(Headless, TexturesAreSharedByContent) {
  fill(0, 32 * 4, 1); // 16x16 I8 level 0 (2x4 tiles) + 8x8 level 1 (1x2 tiles)
  auto a = bind(0, tex_map(guest(0), 16, 8, GX_TF_I8, 1));
  auto b = bind(1, tex_map(guest(0), 16, 8, GX_TF_I8, 2));
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b) << "same texels, size, format and mip count";
  EXPECT_EQ(texture_frame_stats().content_hits, 1u);
  auto mipped = tex_map(guest(0), 16, 8, GX_TF_I8, 3);
  mipped.flags = 1;
  mipped.mode1 = 16 << 8; // maximum LOD 1: two levels
  auto c = bind(2, mipped);
  EXPECT_NE(c, a);
  EXPECT_EQ(c->mip_count, 2u);

  // A new generation misses the id route and is found by content.
  auto again = bind(0, tex_map(guest(0), 16, 8, GX_TF_I8, 1, 2));
  EXPECT_EQ(again, a);
  EXPECT_EQ(texture_frame_stats().content_hits, 2u);

  // After a flush: found by content (not by id) and bound again.
  invalidate_texture_cache();
  mark_textures_dirty();
  const uint64_t hits = texture_frame_stats().content_hits;
  EXPECT_EQ(bind(0, tex_map(guest(0), 16, 8, GX_TF_I8, 1, 2)), a);
  EXPECT_EQ(texture_frame_stats().content_hits, hits + 1);
  EXPECT_NE(find_id_binding(1), nullptr);
}

TEST_F(Headless, PalettesMakeTheirOwnTextures) {
  fill(0, 32, 3);              // 8x4 C8
  fill(0x1000, 512, 9);        // palette A, 256 entries
  std::memcpy(guest_bytes(0x2000), guest_bytes(0x1000), 512); // an equal palette elsewhere
  fill(0x3000, 512, 200);      // palette B
  set_tlut(0, 0x1000, 256, 1, 1);
  set_tlut(1, 0x3000, 256, 2, 1);
  set_tlut(2, 0x2000, 256, 3, 1);
  auto a = bind(0, tex_map(guest(0), 8, 4, GX_TF_C8, 10, 1, 0));
  auto b = bind(1, tex_map(guest(0), 8, 4, GX_TF_C8, 11, 1, 1));
  auto c = bind(2, tex_map(guest(0), 8, 4, GX_TF_C8, 12, 1, 2));
  ASSERT_TRUE(a);
  EXPECT_NE(a, b) << "two palettes, two textures";
  EXPECT_EQ(a, c) << "an equal palette at another address shares the texture";
  EXPECT_EQ(a->format, WGPUTextureFormat_RGBA8Unorm);
  EXPECT_EQ(a->gx_format, static_cast<uint32_t>(GX_TF_RGBA8_PC));
  EXPECT_EQ(g_gxState.boundTextures[0].map.format, static_cast<uint32_t>(GX_TF_RGBA8_PC));
  ASSERT_NE(find_id_binding(10), nullptr);
  EXPECT_EQ(find_id_binding(10)->tlut_id, 1u);
  EXPECT_TRUE(find_tlut_entry(1)->users.contains(10));

  // A palette invalidated by id: its textures resolve, but no binding is recorded for them.
  invalidate_tlut_id(1);
  EXPECT_EQ(find_id_binding(10), nullptr);
  EXPECT_EQ(bind(0, tex_map(guest(0), 8, 4, GX_TF_C8, 10, 1, 0)), a);
  EXPECT_EQ(find_id_binding(10), nullptr);
}

TEST_F(Headless, LoadedTlutTexture) {
  fill(0x1000, 32, 1);
  set_tlut(0, 0x1000, 16, 4, 1);
  g_gxState.tluts[0].format = GX_TL_IA8;
  auto p = load_tlut_texture(g_gxState.tluts[0]);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->size.width, 16u);
  EXPECT_EQ(p->size.height, 1u);
  EXPECT_EQ(p->format, WGPUTextureFormat_RGBA8Unorm);
  EXPECT_EQ(load_tlut_texture(g_gxState.tluts[0]), p) << "same id and generation";
  g_gxState.tluts[0].generation = 2;
  EXPECT_NE(load_tlut_texture(g_gxState.tluts[0]), p);
  g_gxState.tluts[1] = g_gxState.tluts[0];
  g_gxState.tluts[1].id = 0;
  EXPECT_NE(load_tlut_texture(g_gxState.tluts[1]), load_tlut_texture(g_gxState.tluts[1])) << "id 0 never caches";
}

TEST_F(Headless, RepeatedDrawsKeepTheirTextureUntilARequest) {
  fill(0, 64, 5);
  auto a = bind(0, tex_map(guest(0), 4, 4, GX_TF_RGBA8, 1));
  const TextureFrameStats before = texture_frame_stats();
  resolve_bound_textures(1);
  EXPECT_EQ(g_gxState.boundTextures[0].texture, a);
  EXPECT_EQ(texture_frame_stats().id_hits, before.id_hits) << "the fast path looks nothing up";
  mark_textures_dirty(); // what an EFB copy does
  resolve_bound_textures(1);
  EXPECT_EQ(g_gxState.boundTextures[0].texture, a);
  EXPECT_EQ(texture_frame_stats().id_hits, before.id_hits + 1) << "resolved again, by id";
  // Maps outside the set keep their records.
  g_gxState.boundTextures[3].epoch = 77;
  resolve_bound_textures(1);
  EXPECT_EQ(g_gxState.boundTextures[3].epoch, 77u);
}

TEST_F(Headless, MapsWithoutTexture) {
  struct Case {
    const char* name;
    easel::gx::TexMapSlot record;
  };
  const Case cases[] = {
      {"texel pointer below 0x10000", tex_map(0x8000, 4, 4, GX_TF_RGBA8, 1)},
      {"palette slot 20", tex_map(guest(0), 8, 4, GX_TF_C8, 2, 1, 20)},
      {"palette never loaded", tex_map(guest(0), 8, 4, GX_TF_C8, 3, 1, 5)},
      {"texels past guest memory", tex_map(guest(memory_.size() - 32), 4, 4, GX_TF_RGBA8, 4)},
      {"no size", tex_map(guest(0), 0, 0, GX_TF_RGBA8, 5)},
  };
  textest::LogCapture log;
  for (const Case& c : cases) {
    g_gxState.boundTextures[0].texture = new_dynamic_texture_2d(4, 4, GX_TF_RGBA8, "stale");
    EXPECT_FALSE(bind(0, c.record)) << c.name;
    EXPECT_EQ(g_gxState.boundTextures[0].map.format, static_cast<uint32_t>(GX_TF_RGBA8)) << c.name;
  }
  EXPECT_TRUE(log.contains("is not in guest memory: not drawn"));
}

TEST_F(Headless, BoundTexturesReachTheDrawPath) {
  // What the bind group takes of each map: the bound texture's view and its sampler, none for an empty map.
  fill(0, 64, 9);
  auto r = tex_map(guest(0), 4, 4, GX_TF_RGBA8, 1);
  r.mode0 = 0x10 | 1; // repeat in s, clamp in t
  auto t = bind(2, r);
  ASSERT_TRUE(t);
  bind(5, tex_map(0x8000, 4, 4, GX_TF_RGBA8, 2));
  WGPUTextureView view = nullptr;
  WGPUSamplerDescriptor sampler{};
  ASSERT_TRUE(bound_texture_binding(2, view, sampler));
  EXPECT_EQ(view, t->view.get());
  EXPECT_EQ(sampler.addressModeU, WGPUAddressMode_Repeat);
  EXPECT_EQ(sampler.addressModeV, WGPUAddressMode_ClampToEdge);
  EXPECT_FALSE(bound_texture_binding(5, view, sampler)) << "texel pointer below 0x10000";
  EXPECT_FALSE(bound_texture_binding(6, view, sampler)) << "never resolved";
  EXPECT_FALSE(bound_texture_binding(8, view, sampler));

  // The uniform builder asks the installed backend for the width of hand-made mip chains only.
  auto two_levels = [&](size_t offset, uint8_t level0, uint8_t level1, uint32_t id) {
    std::memset(guest_bytes(offset), level0, 128); // 16x8 I8
    std::memset(guest_bytes(offset + 128), level1, 32);
    auto m = tex_map(guest(offset), 16, 8, GX_TF_I8, id);
    m.flags = 1;
    m.mode1 = 16 << 8; // maximum LOD 1
    return bind(0, m);
  };
  uint32_t width = 0;
  auto custom = two_levels(4096, 0x10, 0xF0, 3);
  ASSERT_TRUE(custom && custom->has_custom_mips);
  EXPECT_TRUE(easel::gx::backend().custom_mip_width(*custom, width));
  EXPECT_EQ(width, 16u);
  auto reduced = two_levels(8192, 0x80, 0x80, 4);
  ASSERT_TRUE(reduced && !reduced->has_custom_mips);
  EXPECT_FALSE(easel::gx::backend().custom_mip_width(*reduced, width));
}

// A palette slot of a format the console does not have skips its textures (from memory or over a copy)
// with one warning, where applying it would end the program.
TEST_F(Headless, PalettesOfUnknownFormatSkipTheirTextures) {
  textest::LogCapture log;
  fill(0, 32, 3);
  fill(0x1000, 512, 9);
  set_tlut(0, 0x1000, 256, 1, 1);
  g_gxState.tluts[0].format = 5;
  const uint64_t copied = guest(0x10000);
  add_copy(copied, 8, 4, 1);
  EXPECT_EQ(bind(0, tex_map(guest(0), 8, 4, GX_TF_C8, 10, 1, 0)), nullptr);
  EXPECT_EQ(bind(1, tex_map(copied, 8, 4, GX_TF_C8, 11, 1, 0)), nullptr);
  EXPECT_TRUE(conversions().empty());
  size_t warned = 0;
  for (const std::string& l : log.lines()) warned += l.find("unknown palette format 5") != std::string::npos;
  EXPECT_EQ(warned, 1u);
}

TEST_F(Headless, CopiesAreSampledDirectlyOrThroughAPalette) {
  const uint64_t dst = guest(0x10000);
  const auto copy = add_copy(dst, 32, 16, 1);
  EXPECT_EQ(bind(0, tex_map(dst, 32, 16, GX_TF_RGBA8, 1)), copy->texture);
  // With a substitute pointer the map never samples the copy.
  g_gxState.texDataOverride[1] = guest(0);
  EXPECT_NE(bind(1, tex_map(dst, 4, 4, GX_TF_RGBA8, 2)), copy->texture);
  g_gxState.texDataOverride[1] = 0;

  // C8 over the copy: one conversion, into a dynamic palette texture of the copy's size.
  fill(0x1000, 512, 1);
  set_tlut(0, 0x1000, 256, 7, 1);
  auto c8 = bind(2, tex_map(dst, 32, 16, GX_TF_C8, 3, 1, 0));
  ASSERT_TRUE(c8);
  EXPECT_EQ(c8->size.width, 32u);
  EXPECT_EQ(c8->size.height, 16u);
  ASSERT_EQ(conversions().size(), 1u);
  EXPECT_EQ(conversions()[0].mode, 1) << "FromFloat8";
  EXPECT_EQ(conversions()[0].source, copy->texture);
  EXPECT_EQ(conversions()[0].destination, c8);
  mark_textures_dirty();
  EXPECT_EQ(bind(2, tex_map(dst, 32, 16, GX_TF_C8, 3, 1, 0)), c8);
  EXPECT_EQ(conversions().size(), 1u) << "same copy, same palette generation: no conversion";
  copy->copy_count = 2; // a new copy into the same destination
  mark_textures_dirty();
  bind(2, tex_map(dst, 32, 16, GX_TF_C8, 3, 1, 0));
  EXPECT_EQ(conversions().size(), 2u);
  auto c4 = bind(3, tex_map(dst, 32, 16, GX_TF_C4, 4, 1, 0));
  EXPECT_NE(c4, c8) << "another format, another dynamic palette";
  ASSERT_EQ(conversions().size(), 3u);
  EXPECT_EQ(conversions()[2].mode, 2) << "FromFloat4";

  // Invalidating the address: the maps sample textures made from guest memory.
  invalidate_texture_copy(dst);
  EXPECT_TRUE(find_tlut_entry(7)->dynamic_palettes.empty());
  auto from_memory = bind(0, tex_map(dst, 32, 16, GX_TF_RGBA8, 1));
  ASSERT_TRUE(from_memory);
  EXPECT_NE(from_memory, copy->texture);
}

TEST_F(Headless, ResizeDropsCopiesOnlyAndShutdownEverything) {
  const auto copy = add_copy(guest(0x10000), 16, 16, 1);
  fill(0x1000, 32, 1);
  set_tlut(0, 0x1000, 16, 7, 1);
  bind(1, tex_map(guest(0x10000), 16, 16, GX_TF_C8, 3, 1, 0));
  fill(0, 64, 2);
  auto game = bind(0, tex_map(guest(0), 4, 4, GX_TF_RGBA8, 1));
  clear_texture_copies();
  EXPECT_TRUE(g_gxState.copyTextures.empty());
  EXPECT_TRUE(g_gxState.copyTargets.empty());
  EXPECT_TRUE(find_tlut_entry(7)->dynamic_palettes.empty());
  EXPECT_EQ(content_cache_entries(), 1u) << "static textures stay";

  texture_cache_shutdown();
  EXPECT_EQ(texture_epoch(), 1u);
  EXPECT_EQ(content_cache_entries(), 0u);
  EXPECT_EQ(find_id_binding(1), nullptr);
  g_gxState.boundTextures[0] = {};
  EXPECT_NE(bind(0, tex_map(guest(0), 4, 4, GX_TF_RGBA8, 1)), game) << "resolved from scratch";
}

TEST_F(Headless, InvalidatedObjectsResolveWithoutBinding) {
  fill(0, 64, 5);
  g_gxState.texMaps[0] = tex_map(guest(0), 4, 4, GX_TF_RGBA8, 9);
  invalidate_texture_id(9); // flags map 0
  resolve_bound_textures(1);
  EXPECT_TRUE(g_gxState.boundTextures[0].texture);
  EXPECT_EQ(find_id_binding(9), nullptr);
}

// The replacement routes come before the content cache: a registration by pointer wins, one still loading
// leaves the game's texture bound under its key.
class FakePacks : public TexturePackServices {
public:
  ReplacementLookup lookup_by_runtime_key(const easel::gx::TexMapSlot& r) override {
    if (r.data != runtime_key) return {};
    return {true, replacement, 0x77};
  }
  bool replacement_active() override { return true; }
  bool dump_enabled() override { return true; }
  void dump_texture(const easel::gx::TexMapSlot&, const TlutSlot*, const ReplacementPart& part) override {
    dumped.push_back(part);
  }
  uint64_t runtime_key = 0;
  std::shared_ptr<TextureRef> replacement;
  std::vector<ReplacementPart> dumped;
};

TEST_F(Headless, ReplacementRoutes) {
  FakePacks packs;
  set_texture_pack_services(&packs);
  fill(0, 64, 5);
  packs.runtime_key = guest(0);
  // Still loading: the game's own texture, bound under the replacement key.
  auto game = bind(0, tex_map(guest(0), 4, 4, GX_TF_RGBA8, 1));
  ASSERT_TRUE(game);
  EXPECT_EQ(find_id_binding(1)->replacement_key, 0x77u);
  EXPECT_TRUE(packs.dumped.empty()) << "a match by pointer skips the content lookup";
  // Loaded: the users of the key are unbound at the upkeep; the next resolve finds the replacement.
  packs.replacement = new_static_texture_2d(8, 8, 1, 0xFFFFFFFF, std::vector<uint8_t>(256), false, "replacement");
  packs.replacement->is_replacement = true;
  invalidate_replacement_users(0x77);
  mark_textures_dirty();
  next_frame();
  texture_cache_end_frame();
  EXPECT_EQ(bind(0, tex_map(guest(0), 4, 4, GX_TF_RGBA8, 1)), packs.replacement);
  EXPECT_EQ(texture_frame_stats().replacement_hits, 1u);
  // No registration: dumped with its content hashes, then made from guest memory.
  fill(0x100, 64, 9);
  bind(1, tex_map(guest(0x100), 4, 4, GX_TF_RGBA8, 2));
  ASSERT_EQ(packs.dumped.size(), 1u);
  EXPECT_EQ(packs.dumped[0].width, 4u);
  EXPECT_FALSE(packs.dumped[0].paletted);
  set_texture_pack_services(nullptr);
}

} // namespace
