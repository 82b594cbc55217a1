// The byte budget of replacement textures: its floor, eviction of the least recently used with its users
// unbound, and the per-frame upload rule. Textures here are bookkeeping records without GPU objects.
#include "easel/textures/texture_binding.h"
#include "easel/textures/texture_resolve.h"
#include "easel/textures/texture_cache_state.h"
#include "easel/textures/texture_ref.h"
#include "pack_fixture.h"

using namespace easel::texture;

namespace {

constexpr uint64_t kMiB = 1 << 20;

// A texture record of `mib` MiB of RGBA8 (no GPU object behind it).
std::shared_ptr<easel::gfx::TextureRef> record(uint32_t mib) {
  return std::make_shared<easel::gfx::TextureRef>(easel::webgpu::Texture{}, easel::webgpu::TextureView{},
                                                  easel::webgpu::TextureView{}, WGPUExtent3D{1024, 256 * mib, 1},
                                                  WGPUTextureFormat_RGBA8Unorm, 1, 0xFFFFFFFFu);
}

ReplacementKey key(uint64_t n) { return ReplacementKey::content(n, 0, 8, 8, 5, false); }

// Binds texture object `object` as a user of registration `id`, as the texture cache does.
void bind_user(uint32_t object, uint64_t id) {
  easel::gx::TexMapSlot t = easel::gx::default_tex_map_slot();
  t.id = object;
  easel::gfx::bind_texture_id(t, record(1), 0, 0, id);
}

bool bound(uint32_t object) {
  easel::gfx::detail::apply_replacement_invalidations();
  return easel::gfx::find_id_binding(object) != nullptr;
}

class Budget : public packtest::EngineTest {
protected:
  void TearDown() override {
    easel::gfx::texture_cache_shutdown();
    EngineTest::TearDown();
  }
};

TEST_F(Budget, Floor) {
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, 64 * kMiB}, {64 * kMiB, 64 * kMiB}, {64 * kMiB + 1, 64 * kMiB + 1}, {uint64_t{2048} << 20, 2048 * kMiB}};
  for (const auto& [asked, kept] : cases) {
    set_budget(asked);
    EXPECT_EQ(get_stats().budget, kept) << asked;
  }
}

TEST_F(Budget, LeastRecentlyUsedEvictedAndUnbound) {
  set_budget(64 * kMiB);
  for (uint32_t i = 1; i <= 3; i++) bind_user(i, 100 + i);
  std::lock_guard lock(registry().mutex);
  store_loaded(key(1), 101, record(30), true);
  store_loaded(key(2), 102, record(30), true);
  touch_lru(registry().loaded.at(key(1))); // 2 is now the least recently used
  store_loaded(key(3), 103, record(30), true);
  EXPECT_EQ(registry().loaded.count(key(2)), 0u);
  EXPECT_EQ(registry().loaded.size(), 2u);
  EXPECT_EQ(registry().byte_total, 60 * kMiB);
  EXPECT_TRUE(bound(1));
  EXPECT_FALSE(bound(2)) << "the evicted texture's users look it up again";
  EXPECT_TRUE(bound(3));

  // Larger than the whole budget: stored, then evicted by the same call (loads refuse such images before).
  store_loaded(key(4), 104, record(100), true);
  EXPECT_EQ(registry().loaded.size(), 0u);
  EXPECT_EQ(registry().byte_total, 0u);
  EXPECT_TRUE(registry().lru.empty());
}

TEST_F(Budget, LowerBudgetEvictsAtOnce) {
  {
    std::lock_guard lock(registry().mutex);
    for (uint64_t i = 1; i <= 4; i++) store_loaded(key(i), i, record(30), true);
  }
  set_budget(64 * kMiB);
  const ReplacementStats s = get_stats();
  EXPECT_EQ(s.gpu_textures, 2u);
  EXPECT_EQ(s.gpu_bytes, 60 * kMiB);
  std::lock_guard lock(registry().mutex);
  EXPECT_EQ(registry().loaded.count(key(4)), 1u) << "the most recent stay";
  EXPECT_EQ(registry().loaded.count(key(3)), 1u);
}

TEST_F(Budget, UploadRule) {
  // Rows at WebGPU's 256-byte alignment: a 1 x 1 RGBA8 level costs 256 bytes, BC1 8 x 8 two rows of 256.
  EXPECT_EQ(upload_size(WGPUTextureFormat_RGBA8Unorm, 1, 1, 1), 256u);
  EXPECT_EQ(upload_size(WGPUTextureFormat_RGBA8Unorm, 64, 64, 1), 64u * 256);
  EXPECT_EQ(upload_size(WGPUTextureFormat_BC1RGBAUnorm, 8, 8, 1), 512u);
  EXPECT_EQ(upload_size(WGPUTextureFormat_RGBA8Unorm, 4, 4, 3), 4u * 256 + 2 * 256 + 256);
  EXPECT_EQ(upload_size(WGPUTextureFormat_RGBA8Unorm, 4, 4, 0), 0u);
  EXPECT_TRUE(upload_allowed(0, 0, 40 * kMiB)) << "the first of a frame always";
  EXPECT_TRUE(upload_allowed(1, 2 * kMiB, 10 * kMiB));
  EXPECT_FALSE(upload_allowed(1, 10 * kMiB, 10 * kMiB));
  EXPECT_FALSE(upload_allowed(1, 0, 13 * kMiB));
}

} // namespace
