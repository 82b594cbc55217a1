// Texture bookkeeping without a device: the binding epoch, id and palette bindings, the content cache's
// budget and LRU order, age eviction, the replacement-hash memo, copy sweeps, samplers and live counters.
// Textures here are handles without GPU objects: only their sizes matter.
#include "easel/device/gpu.h"
#include "easel/gx/host_ranges.h"
#include "easel/textures/gx_texture_formats.h"
#include "easel/textures/texture_binding.h"
#include "easel/textures/texture_cache.h"
#include "easel/textures/texture_cache_state.h"
#include "easel/textures/texture_ref.h"
#include "easel/textures/texture_resolve.h"
#include "easel/textures/texture_services.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <vector>

using namespace easel::gfx;
using easel::gx::g_gxState;

namespace {

// Calls the texture bookkeeping functions directly and checks their effects through lookups,
// counters and the epoch that tells users of bound textures to look again. The bindings, content
// cache, copy maps and palette entries live in process-wide state, so the cache tests reset it
// before and after they run. Some requests act at once, while others wait for
// texture_cache_end_frame, which also ages bindings and applies a new budget; several tests
// therefore look both before and after that call. Copy sweeps take an explicit frame number, so
// their timing needs no frame loop. The sampler tests use none of this state and build descriptors
// from raw mode register values.
std::shared_ptr<TextureRef> fake_texture(uint32_t w, uint32_t h, uint32_t gx_format = 0xFFFFFFFF) {
  return std::make_shared<TextureRef>(easel::webgpu::Texture{}, easel::webgpu::TextureView{},
                                      easel::webgpu::TextureView{}, WGPUExtent3D{w, h, 1}, WGPUTextureFormat_RGBA8Unorm,
                                      1, gx_format);
}

// Keys made here differ in their digest alone. The 1024x1024 in the key has no bearing on the
// budget, which is charged by the texture: under such a key an 8x8 texture counts as 256 bytes.
TextureCacheKey key_of(uint64_t n) {
  TextureCacheKey k;
  k.texture_digest = {n, ~n};
  k.width = k.height = 1024;
  k.format = GX_TF_RGBA8;
  k.mip_count = 1;
  return k;
}

easel::gx::TexMapSlot record(uint32_t id, uint32_t generation = 1) {
  easel::gx::TexMapSlot r = easel::gx::default_tex_map_slot();
  r.id = id;
  r.generation = generation;
  return r;
}

// Resets on both sides of a test, so it neither depends on what ran earlier in the process nor
// leaves textures, palette slots or flagged texture slots to later tests. state() reaches into the
// internals for what the public functions do not expose, such as setting the epoch or looking at
// the replacement user map.
class Cache : public ::testing::Test {
protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    clear_texture_copies();
    texture_cache_shutdown();
    for (auto& t : g_gxState.tluts) t = {};
    for (auto& m : g_gxState.texMaps) m = easel::gx::default_tex_map_slot();
  }
  static detail::TextureCacheState& state() { return detail::texture_state(); }
};

TEST_F(Cache, EpochAdvancesOncePerRequestAndFlushesOnce) {
  // The third argument is the palette id and the last the replacement key; 0 stands for none in
  // both.
  bind_texture_id(record(7), fake_texture(4, 4), 0, 0, 0);
  const uint64_t before = texture_epoch();
  for (int i = 0; i < 3; i++) mark_textures_dirty();
  invalidate_texture_cache();
  // Three marks and one invalidation make four requests. They are counted one by one, not merged
  // into a single step, although the flush itself happens once.
  EXPECT_EQ(texture_epoch(), before + 4);
  EXPECT_EQ(find_id_binding(7), nullptr) << "the flush drops id bindings";
  EXPECT_EQ(texture_epoch(), before + 4) << "no request, no change";

  // One more step from the largest value would wrap to 0, so the counter has to skip to 1.
  state().epoch = UINT64_MAX;
  mark_textures_dirty();
  EXPECT_EQ(texture_epoch(), 1u) << "the epoch is never 0";
}

TEST_F(Cache, BindingsFollowTheirPaletteAndReplacementKey) {
  bind_texture_id(record(7), fake_texture(4, 4), 3, 1, 0);
  ASSERT_NE(find_tlut_entry(3), nullptr);
  EXPECT_TRUE(find_tlut_entry(3)->users.contains(7));
  // Binding id 7 again without a palette must also take it out of the users of palette 3. That was
  // the entry's last user, so the entry disappears with it.
  bind_texture_id(record(7), fake_texture(4, 4), 0, 0, 0);
  EXPECT_EQ(find_tlut_entry(3), nullptr) << "an entry without texture, palettes or users goes";

  // Record id 0 never binds.
  bind_texture_id(record(0), fake_texture(4, 4), 3, 1, 0);
  EXPECT_EQ(find_id_binding(0), nullptr);

  // Replacement users: unbinding is queued and carried out at the frame's upkeep.
  bind_texture_id(record(9), fake_texture(4, 4), 0, 0, 0xABC);
  // A key without users is queued like any other, which is why two requests are pending below
  // although one binding is affected.
  invalidate_replacement_users(0x123); // nobody uses it
  invalidate_replacement_users(0xABC);
  EXPECT_NE(find_id_binding(9), nullptr);
  EXPECT_EQ(pending_replacement_invalidations(), 2u);
  texture_cache_end_frame();
  EXPECT_EQ(find_id_binding(9), nullptr);
  EXPECT_EQ(pending_replacement_invalidations(), 0u);
  // The set kept for a key must be erased along with its last user, otherwise empty sets would
  // pile up in the map.
  EXPECT_TRUE(state().replacement_users.empty());
}

TEST_F(Cache, InvalidationsFlagRecordsAndSlots) {
  // The slot holds the same id as the binding, so one invalidation has two effects to check: the
  // binding goes at once, and bit 0x80 is set on the slot that still refers to id 7.
  g_gxState.texMaps[2] = record(7);
  bind_texture_id(g_gxState.texMaps[2], fake_texture(4, 4), 0, 0, 0);
  const uint64_t epoch = texture_epoch();
  invalidate_texture_id(7);
  EXPECT_EQ(find_id_binding(7), nullptr);
  EXPECT_EQ(g_gxState.texMaps[2].flags & 0x80, 0x80);
  EXPECT_EQ(texture_epoch(), epoch) << "a texture-object invalidation does not change the epoch";

  // A palette id nobody bound still flags its slots and changes the epoch.
  g_gxState.tluts[4].id = 12;
  invalidate_tlut_id(12);
  EXPECT_EQ(g_gxState.tluts[4].flags & 0x80, 0x80);
  EXPECT_EQ(texture_epoch(), epoch + 1);

  // A palette id with users unbinds them and forgets the entry.
  bind_texture_id(record(8), fake_texture(4, 4), 13, 1, 0x55);
  invalidate_tlut_id(13);
  EXPECT_EQ(find_id_binding(8), nullptr);
  EXPECT_EQ(find_tlut_entry(13), nullptr);
  EXPECT_TRUE(state().replacement_users.empty());
}

TEST_F(Cache, ContentCacheKeepsItsBudgetLeastRecentlyUsedFirst) {
  // 4 MiB textures: 32 fill the 128 MiB budget exactly.
  for (uint64_t i = 0; i < 32; i++) cache_texture(key_of(i), fake_texture(1024, 1024));
  EXPECT_EQ(content_cache_bytes(), kDefaultContentBudget);
  EXPECT_EQ(content_cache_entries(), 32u);
  // The lookup is part of the test's setup: without it entry 0 would be the oldest and would be
  // evicted below instead of entry 1.
  ASSERT_TRUE(find_cached_texture(key_of(0))) << "a hit moves entry 0 to the front";
  cache_texture(key_of(32), fake_texture(1024, 1024));
  EXPECT_EQ(content_cache_entries(), 32u);
  EXPECT_TRUE(find_cached_texture(key_of(0)));
  EXPECT_FALSE(find_cached_texture(key_of(1))) << "the least recently used went";
  EXPECT_EQ(texture_frame_stats().evictions, 1u);

  // Inserting a key that is there keeps the cached texture.
  const auto kept = find_cached_texture(key_of(5));
  cache_texture(key_of(5), fake_texture(1024, 1024));
  EXPECT_EQ(find_cached_texture(key_of(5)), kept);

  // A texture larger than the whole budget is never cached; an empty one neither.
  cache_texture(key_of(100), fake_texture(8192, 8192));
  cache_texture(key_of(101), nullptr);
  EXPECT_FALSE(find_cached_texture(key_of(100)));
  EXPECT_FALSE(find_cached_texture(key_of(101)));

  // A budget change is applied at the frame's upkeep.
  set_texture_cache_budget(16 << 20);
  EXPECT_EQ(content_cache_entries(), 32u);
  texture_cache_end_frame();
  EXPECT_EQ(content_cache_budget(), 16u << 20);
  EXPECT_EQ(content_cache_entries(), 4u);
  EXPECT_TRUE(find_cached_texture(key_of(5))) << "the most recent stay";
}

TEST_F(Cache, BindingsAgeOutAfter600Frames) {
  bind_texture_id(record(1), fake_texture(4, 4), 0, 0, 0); // stamped at frame 0
  for (int i = 0; i < 600; i++) texture_cache_end_frame();
  // The limit is inclusive: age 600 is kept and 601 is dropped. This lookup must not renew the
  // binding's stamp, or the next upkeep would not remove it.
  EXPECT_NE(find_id_binding(1), nullptr) << "600 frames old stays";
  texture_cache_end_frame();
  EXPECT_EQ(find_id_binding(1), nullptr) << "601 frames old goes";

  // A palette entry goes with its last user and its own age.
  bind_texture_id(record(2), fake_texture(4, 4), 6, 1, 0);
  // Binding and palette entry are stamped in the same frame, so both are over the limit at the
  // 601st upkeep. The entry must go in that same pass, once its user is gone, not one frame later.
  for (int i = 0; i < 601; i++) texture_cache_end_frame();
  EXPECT_EQ(find_id_binding(2), nullptr);
  EXPECT_EQ(find_tlut_entry(6), nullptr);
}

TEST_F(Cache, KeysHashExactlyTheTexelsAndThePaletteRangeUsed) {
  std::vector<uint8_t> memory(64 << 10);
  // Keys are computed from guest data only if it lies inside a registered range, so the buffer has
  // to be registered before the first key is made.
  easel::gx::register_host_range(memory.data(), memory.size());
  const auto address = [&](size_t offset) { return reinterpret_cast<uint64_t>(memory.data() + offset); };
  // An 8x8 C4 texture (32 bytes) using indices 3..9 over a 16-entry palette at 0x1000.
  for (int i = 0; i < 32; i++) memory[i] = static_cast<uint8_t>((3 + i % 7) << 4 | (3 + (i + 3) % 7));
  for (int i = 0; i < 32; i++) memory[0x1000 + i] = static_cast<uint8_t>(i * 11);
  easel::gx::TexMapSlot r = record(1);
  r.data = address(0);
  r.width = r.height = 8;
  r.format = GX_TF_C4;
  TlutSlot slot{};
  slot.data = address(0x1000);
  slot.entryCount = 16;
  slot.format = GX_TL_RGB565;
  TextureCacheKey key;
  ASSERT_TRUE(compute_texture_key(r, &slot, true, key));
  EXPECT_EQ(key.replacement.texture_hash, XXH64(memory.data(), 32, 0));
  // Entries are 2 bytes, so the range starts at 3 x 2 = 6 and covers 7 entries, 14 bytes.
  EXPECT_EQ(key.replacement.tlut_hash, XXH64(memory.data() + 0x1000 + 6, 14, 0)) << "entries 3 to 9";
  EXPECT_TRUE(key.replacement.paletted);
  // The total is 64 bytes, not the 32 + 14 that the two replacement hashes above cover.
  EXPECT_EQ(texture_frame_stats().hashed_bytes, 32u + 32);

  // One index value: the range is one entry, 2 bytes.
  std::memset(memory.data(), 0x55, 32);
  ASSERT_TRUE(compute_texture_key(r, &slot, true, key));
  EXPECT_EQ(key.replacement.tlut_hash, XXH64(memory.data() + 0x1000 + 10, 2, 0));
  // A range past the palette's end: no palette hash.
  slot.entryCount = 5;
  ASSERT_TRUE(compute_texture_key(r, &slot, true, key));
  EXPECT_EQ(key.replacement.tlut_hash, 0u);

  // Outside the registered memory: refused (texels, then palette).
  r.data = address(memory.size() - 16);
  EXPECT_FALSE(compute_texture_key(r, nullptr, false, key));
  r.data = address(0);
  // The palette still has 5 entries, so it needs 10 bytes where 4 remain.
  slot.data = address(memory.size() - 4);
  EXPECT_FALSE(compute_texture_key(r, &slot, false, key));
  // The registration refers to the vector's storage, so it has to end before the vector is
  // destroyed.
  easel::gx::unregister_host_range(memory.data());
}

TEST_F(Cache, MemoIsEmptiedAt16384Entries) {
  // An 8x4 I8 texture takes 32 bytes, so this holds 16385 textures side by side. Writing the loop
  // index into the first 4 bytes of each one gives them different contents and so different
  // digests.
  std::vector<uint8_t> memory(32 * 16385);
  easel::gx::register_host_range(memory.data(), memory.size());
  easel::gx::TexMapSlot r = record(1);
  r.width = 8;
  r.height = 4;
  r.format = GX_TF_I8;
  TextureCacheKey key;
  for (uint32_t i = 0; i < 16385; i++) {
    std::memcpy(&memory[32 * i], &i, 4);
    r.data = reinterpret_cast<uint64_t>(&memory[32 * i]);
    ASSERT_TRUE(compute_texture_key(r, nullptr, true, key));
    // Index 16383 is the 16384th key: the memo may be full without being emptied. The next new
    // digest clears it and is then stored itself, which leaves 1 entry and not 0.
    if (i == 16383) EXPECT_EQ(replacement_memo_entries(), 16384u);
  }
  EXPECT_EQ(replacement_memo_entries(), 1u) << "the 16385th digest emptied it first";
  easel::gx::unregister_host_range(memory.data());
}

TEST_F(Cache, SweepRunsEvery64FramesAndTrimsCopies) {
  auto add_target = [](uint64_t destination, uint32_t last_copy) {
    g_gxState.copyTargets[{destination, 4, 4, GX_TF_RGBA8, 0}] = {fake_texture(4, 4), 1, last_copy};
  };
  auto add_address = [](uint64_t destination, uint32_t last_copy) {
    auto c = std::make_shared<CopyTexture>();
    c->texture = fake_texture(4, 4);
    c->last_copy_frame = last_copy;
    g_gxState.copyTextures[destination] = c;
  };
  add_target(0x100, 200);
  add_target(0x200, 199);
  // Neither the age limit nor the count matters here; the sweep returns early because 63 - 0 is
  // below the interval of 64.
  sweep_texture_copies_at(63);
  EXPECT_EQ(g_gxState.copyTargets.size(), 2u) << "not yet 64 frames after the last sweep (0)";
  // The ages are 2000 - 200 = 1800 and 2000 - 199 = 1801, one on either side of the limit. This
  // sweep also becomes the start of the next interval.
  sweep_texture_copies_at(2000);
  EXPECT_EQ(g_gxState.copyTargets.size(), 1u) << "1800 frames old stays, 1801 goes";
  EXPECT_EQ(g_gxState.copyTargets.begin()->first.destination, 0x100u);

  // The two oldest copies sit at positions 7 and 9, so a trim that dropped the first entries in
  // map order would fail. The others are stamped 3000 to 3129.
  for (uint32_t i = 0; i < 130; i++) add_address(0x10000 + i * 0x100, i == 7 ? 2950 : i == 9 ? 2960 : 3000 + i);
  sweep_texture_copies_at(2063);
  EXPECT_EQ(g_gxState.copyTextures.size(), 130u) << "63 frames after the last sweep";
  const uint64_t epoch = texture_epoch();
  // At frame 3200 the oldest copy is 250 frames old, far below the age limit, so the two removals
  // come from the cap of 128 copies alone.
  sweep_texture_copies_at(3200);
  EXPECT_EQ(g_gxState.copyTextures.size(), 128u);
  EXPECT_FALSE(g_gxState.copyTextures.contains(0x10000 + 7 * 0x100)) << "the two oldest go";
  EXPECT_FALSE(g_gxState.copyTextures.contains(0x10000 + 9 * 0x100));
  EXPECT_GT(texture_epoch(), epoch);
}

TEST_F(Cache, CopyInvalidationDropsBothMapsAndTheirPalettes) {
  auto copy = std::make_shared<CopyTexture>();
  copy->texture = fake_texture(8, 8);
  g_gxState.copyTextures[0x4000] = copy;
  // Two targets share destination 0x4000 but differ in size and format, and both must go. The one
  // at 0x8000 shows that the match is on the destination.
  g_gxState.copyTargets[{0x4000, 8, 8, GX_TF_I8, 0}] = {copy->texture, 1, 0};
  g_gxState.copyTargets[{0x4000, 16, 16, GX_TF_RGBA8, 2}] = {fake_texture(16, 16), 1, 0};
  g_gxState.copyTargets[{0x8000, 8, 8, GX_TF_I8, 0}] = {fake_texture(8, 8), 1, 0};
  TlutEntry& e = state().tlut_entries[5];
  // The palette result is keyed by the raw address of its source texture, and the value also holds
  // a shared pointer to that source. Dropping the copy must drop this result too, or it would keep
  // the old texture alive. The palette entry itself remains.
  e.dynamic_palettes[{copy->texture.get(), 8, 8, GX_TF_C8}] = {fake_texture(8, 8), copy->texture, 1, 1, 0};
  const uint64_t epoch = texture_epoch();
  invalidate_texture_copy(0x4000);
  EXPECT_TRUE(g_gxState.copyTextures.empty());
  EXPECT_EQ(g_gxState.copyTargets.size(), 1u);
  EXPECT_TRUE(find_tlut_entry(5)->dynamic_palettes.empty());
  // Several map entries were removed, yet one invalidation advances the epoch by one.
  EXPECT_EQ(texture_epoch(), epoch + 1);
  invalidate_texture_copy(0x9999);
  EXPECT_EQ(texture_epoch(), epoch + 2) << "also when nothing was there";
}

TEST_F(Cache, LiveCountersAndByteSizes) {
  // The counters cover the whole process, so the test compares against their values at the start
  // rather than against zero.
  const uint64_t count = live_texture_count(), bytes = live_texture_bytes();
  {
    auto a = fake_texture(4, 4);
    auto b = std::make_shared<TextureRef>(easel::webgpu::Texture{}, easel::webgpu::TextureView{},
                                          easel::webgpu::TextureView{}, WGPUExtent3D{6, 6, 1},
                                          WGPUTextureFormat_BC1RGBAUnorm, 2, GX_TF_BC1_PC);
    EXPECT_EQ(a->byte_size, 64u);
    // BC1 stores 4x4 blocks of 8 bytes. 6x6 rounds up to 2x2 blocks, 32 bytes, and the 3x3 second
    // level still takes one whole block, 8 bytes.
    EXPECT_EQ(b->byte_size, 32u + 8);
    EXPECT_EQ(live_texture_count(), count + 2);
    EXPECT_EQ(live_texture_bytes(), bytes + 64 + 40);
  }
  // Both references ended with the block, so destroying a texture has to subtract exactly what
  // creating it added.
  EXPECT_EQ(live_texture_count(), count);
  EXPECT_EQ(live_texture_bytes(), bytes);
}

TEST_F(Cache, StatisticsRefreshEvery32Frames) {
  bind_texture_id(record(1), fake_texture(4, 4), 0, 0, 0);
  cache_texture(key_of(1), fake_texture(8, 8));
  texture_cache_end_frame(); // frame counter 0: refreshed
  TextureCacheStats stats;
  texture_cache_stats(stats);
  EXPECT_EQ(stats.id_bindings, 1u);
  EXPECT_EQ(stats.content_entries, 1u);
  EXPECT_EQ(stats.content_bytes, 256u);
  // Two bindings now exist, but the next upkeep runs at counter 1, so the published figures still
  // show the earlier snapshot.
  bind_texture_id(record(2), fake_texture(4, 4), 0, 0, 0);
  texture_cache_end_frame();
  texture_cache_stats(stats);
  EXPECT_EQ(stats.id_bindings, 1u) << "refreshed only when the counter is a multiple of 32";
  EXPECT_EQ(texture_frame_stats().content_entries, 1u);
}

// [SECTION] Samplers

easel::gx::BoundTexture bound(uint32_t mode0, uint32_t mode1, std::shared_ptr<TextureRef> texture = nullptr) {
  easel::gx::BoundTexture b{};
  b.map = easel::gx::default_tex_map_slot();
  b.map.mode0 = mode0;
  b.map.mode1 = mode1;
  b.texture = std::move(texture);
  return b;
}

TEST(Sampler, DescriptorsFromTheModeRegisters) {
  // One row gives the register fields, the configured anisotropy and the texture's flags, followed
  // by the expected descriptor. An aniso field of 2 takes the full configured value and 1 takes
  // half, rounded down, with a floor of 1.
  struct Case {
    const char* name;
    uint32_t min_field, aniso_field;
    uint16_t configured;
    bool replacement, custom_mips;
    WGPUFilterMode min;
    WGPUMipmapFilterMode mip;
    uint16_t max_aniso;
    float lod_max;
  };
  // mode1 carries minimum LOD 1/16 and maximum LOD 48/16.
  const Case cases[] = {
      {"linear mip linear, aniso 2 of 16", 6, 2, 16, false, false, WGPUFilterMode_Linear, WGPUMipmapFilterMode_Linear,
       16, 3.0f},
      {"same, maximum 1", 6, 2, 1, false, false, WGPUFilterMode_Linear, WGPUMipmapFilterMode_Linear, 1, 3.0f},
      {"same, maximum 0", 2, 2, 0, false, false, WGPUFilterMode_Nearest, WGPUMipmapFilterMode_Linear, 1, 3.0f},
      {"aniso 1 halves 3 to 1", 2, 1, 3, false, false, WGPUFilterMode_Nearest, WGPUMipmapFilterMode_Linear, 1, 3.0f},
      {"aniso 1 halves 16 to 8", 2, 1, 16, false, false, WGPUFilterMode_Linear, WGPUMipmapFilterMode_Linear, 8, 3.0f},
      {"aniso 3 is none", 6, 3, 16, false, false, WGPUFilterMode_Linear, WGPUMipmapFilterMode_Linear, 1, 3.0f},
      {"linear without mips: LOD 0..0", 4, 2, 16, false, false, WGPUFilterMode_Linear, WGPUMipmapFilterMode_Undefined,
       1, 0.0f},
      {"linear without mips on a replacement", 4, 2, 16, true, false, WGPUFilterMode_Linear,
       WGPUMipmapFilterMode_Nearest, 1, 1000.0f},
      {"custom mips never anisotropic", 6, 2, 16, false, true, WGPUFilterMode_Linear, WGPUMipmapFilterMode_Linear, 1,
       3.0f},
      {"field 3 falls back to nearest", 3, 0, 16, false, false, WGPUFilterMode_Nearest,
       WGPUMipmapFilterMode_Undefined, 1, 0.0f},
      {"near mip near", 1, 0, 16, false, false, WGPUFilterMode_Nearest, WGPUMipmapFilterMode_Nearest, 1, 3.0f},
  };
  // The setting is global and the loop overwrites it for each row, so it is put back afterwards
  // for other tests.
  const uint16_t saved = easel::webgpu::g_present_config.max_anisotropy;
  for (const Case& c : cases) {
    easel::webgpu::g_present_config.max_anisotropy = c.configured;
    auto texture = fake_texture(4, 4);
    texture->is_replacement = c.replacement;
    texture->has_custom_mips = c.custom_mips;
    // Wrap S is in bits 0-1, wrap T in bits 2-3, the min filter from bit 5 and the aniso field
    // from bit 19. Fields 6 and 2 give 0x1000C9. Bit 4, the mag filter, stays 0 for nearest, so
    // the linear mag filter checked below can come only from anisotropy.
    const uint32_t mode0 = 1 | 2 << 2 | c.min_field << 5 | c.aniso_field << 19; // repeat S, mirror T
    const WGPUSamplerDescriptor d = make_sampler_descriptor(bound(mode0, 1 | 48 << 8, texture));
    EXPECT_EQ(d.minFilter, c.min) << c.name;
    EXPECT_EQ(d.mipmapFilter, c.mip) << c.name;
    EXPECT_EQ(d.maxAnisotropy, c.max_aniso) << c.name;
    EXPECT_EQ(d.lodMaxClamp, c.lod_max) << c.name;
    EXPECT_EQ(d.addressModeU, WGPUAddressMode_Repeat) << c.name;
    EXPECT_EQ(d.addressModeV, WGPUAddressMode_MirrorRepeat) << c.name;
    EXPECT_EQ(d.addressModeW, WGPUAddressMode_Repeat) << c.name;
    if (c.max_aniso > 1) EXPECT_EQ(d.magFilter, WGPUFilterMode_Linear) << c.name;
    // Rows without mip filtering clamp the LOD to 0..0, and the replacement row does not take its
    // range from mode1, so the minimum of 1/16 is not expected there.
    if (c.mip != WGPUMipmapFilterMode_Undefined && !c.replacement) EXPECT_EQ(d.lodMinClamp, 1.0f / 16) << c.name;
  }
  easel::webgpu::g_present_config.max_anisotropy = saved;
  // No texture: neither replacement nor custom mips.
  const WGPUSamplerDescriptor none = make_sampler_descriptor(bound(0x10, 0));
  EXPECT_EQ(none.magFilter, WGPUFilterMode_Linear);
  EXPECT_EQ(none.addressModeU, WGPUAddressMode_ClampToEdge);
  EXPECT_EQ(std::string(none.label.data), "Generated Filtering Sampler");
}

TEST(SamplerDeath, WrapModeThreeIsFatal) {
  // The wrap fields are 2 bits wide but have three valid values, so 3 can be encoded and must stop
  // the program. The call runs in a child process, and its error output has to match the text.
  EXPECT_DEATH(make_sampler_descriptor(bound(3, 0)), "invalid wrap mode 3");
}

} // namespace
