// Replacement textures on the headless device through the texture cache: a pack file found by a game
// texture's content, shown after its load, previews made at once, the per-frame upload limit in request
// order, and loads too large for the budget refused for good.
#include "easel/frame/frame_core.h"
#include "easel/replacement/engine_state.h"
#include "easel/replacement/texture_hashes.h"
#include "easel/textures/gx_texture_formats.h"
#include "easel/textures/texture_binding.h"
#include "easel/textures/texture_ref.h"
#include "allocation_count.h"
#include "pack_fixture.h"
#include "textures/texture_fixture.h"

using namespace easel::texture;
using easel::gx::g_gxState;

namespace {

namespace fs = std::filesystem;
constexpr uint64_t kMiB = 1 << 20;

class Replacements : public textest::TextureTest {
protected:
  void SetUp() override { start(false); }
  std::shared_ptr<easel::gfx::TextureRef> bind(uint32_t map, const easel::gx::TexMapSlot& r) {
    g_gxState.texMaps[map] = r;
    easel::gfx::resolve_bound_textures(static_cast<uint8_t>(1u << map));
    return g_gxState.boundTextures[map].texture;
  }
  // The frame's end as the program runs it: finished loads become textures, their users are unbound.
  void frame_end() {
    easel::gfx::texture_cache_end_frame();
    next_frame();
  }
  fs::path pack() const { return fs::path(dir_) / "pack"; }
};

TEST_F(Replacements, APngIsShownAfterItsLoad) {
  // A 16 x 16 RGB565 game texture and a pack file named by its content, with one separate mip file.
  for (size_t i = 0; i < 512; i++) guest_bytes(0)[i] = static_cast<uint8_t>(i * 13);
  const easel::gx::TexMapSlot game = textest::tex_map(guest(0), 16, 16, GX_TF_RGB565, 1);
  const std::string stem = format_replacement_name(texture_hash(game), false);
  packtest::write_png(pack() / (stem + ".png"), 64, 64, 1);
  packtest::write_png(pack() / (stem + "_mip1.png"), 32, 32, 2);
  const auto handles = load_replacement_directory(pack(), 1);
  ASSERT_EQ(handles.size(), 1u);
  const uint64_t uses = get_stats().uses;

  const auto first = bind(0, game);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->is_replacement) << "the game's own texture until the load arrives";
  EXPECT_EQ(easel::gfx::find_id_binding(1)->replacement_key, handles[0].id);
  ASSERT_TRUE(wait_for_completions(handles[0].id, 1, 10000));
  frame_end();
  EXPECT_EQ(easel::gfx::find_id_binding(1), nullptr) << "unbound when its replacement arrived";
  const auto later = bind(0, game);
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->is_replacement);
  EXPECT_EQ(later->size.width, 64u);
  EXPECT_EQ(later->mip_count, 2u);
  EXPECT_EQ(later->format, WGPUTextureFormat_RGBA8Unorm);
  EXPECT_EQ(get_stats().gpu_textures, 1u);
  EXPECT_EQ(get_stats().uses - uses, 1u);
}

textest::DdsSpec rgba_dds(uint32_t side, uint32_t mips) {
  textest::DdsSpec s;
  s.width = s.height = side;
  s.mips = mips;
  s.fourcc = nullptr;
  for (uint32_t i = 0; i < mips; i++) s.data_bytes += uint64_t{std::max(1u, side >> i)} * std::max(1u, side >> i) * 4;
  return s;
}

// A DDS shows its preview at its first use: the whole texture when it is small, else its small levels
// until the full load replaces them.
TEST_F(Replacements, DdsPreviews) {
  packtest::write_dds(pack() / "tex1_8x8_aaaa_5.dds", rgba_dds(32, 6));
  packtest::write_dds(pack() / "tex1_8x8_bbbb_5.dds", rgba_dds(128, 8));
  const auto handles = load_replacement_directory(pack(), 1);
  ASSERT_EQ(handles.size(), 2u);
  for (const RegistrationHandle& h : handles) ASSERT_TRUE(wait_for_completions(h.id, 1, 10000));
  frame_end();
  easel::gx::TexMapSlot t = textest::tex_map(guest(0), 8, 8, 5, 0);

  LookupResult small = lookup_by_content(t, handles[0].key);
  ASSERT_TRUE(small.texture);
  EXPECT_EQ(small.texture->size.width, 32u);
  EXPECT_EQ(queued_load_count(), 0u) << "a complete preview needs no full load";

  LookupResult large = lookup_by_content(t, handles[1].key);
  ASSERT_TRUE(large.texture);
  EXPECT_EQ(large.texture->size.width, 64u) << "the preview's first level";
  EXPECT_EQ(large.texture->mip_count, 7u);
  EXPECT_EQ(queued_load_count(), 1u);
  // Looked up again, a texture in use and one whose full image is asked for again allocate nothing (once
  // the first use of a texture made the usage counter's process-wide state).
  lookup_by_content(t, handles[0].key);
  const uint64_t before = tktest::threadAllocations();
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(lookup_by_content(t, handles[0].key).texture, small.texture);
    EXPECT_EQ(lookup_by_content(t, handles[1].key).texture, large.texture);
  }
  EXPECT_EQ(tktest::threadAllocations() - before, 0u) << "lookups of textures already made allocated";
  EXPECT_EQ(queued_load_count(), 1u);
  EXPECT_EQ(lookup_by_content(t, handles[1].key).texture, large.texture) << "the preview until the full image";
  ASSERT_TRUE(wait_for_completions(handles[1].id, 1, 10000));
  frame_end();
  large = lookup_by_content(t, handles[1].key);
  ASSERT_TRUE(large.texture);
  EXPECT_EQ(large.texture->size.width, 128u);
  EXPECT_EQ(large.texture->mip_count, 8u);
}

// Finished loads handed over as the workers would, with images of a given size.
class Uploads : public Replacements {
protected:
  RegistrationHandle add(const std::string& name) {
    return register_file(*parse_replacement_name(name), pack() / name, 1);
  }
  void complete(const RegistrationHandle& h, uint32_t width, uint32_t height) {
    CompletedLoad c;
    c.kind = RequestKind::Full;
    {
      std::lock_guard lock(registry().mutex);
      c.request = make_load_request(*find_registration_by_id(h.key, h.id));
    }
    c.image.emplace();
    c.image->format = WGPUTextureFormat_RGBA8Unorm;
    c.image->width = width;
    c.image->height = height;
    c.image->mips = 1;
    c.image->data.grow(width * height * 4);
    Loader& l = loader();
    std::lock_guard lock(l.mutex);
    l.full.clear(); // never decoded: the images come from the test
    l.completed.push_back(std::move(c));
  }
  void request(const RegistrationHandle& h) {
    std::lock_guard lock(registry().mutex);
    request_full_load(*winning_entry(h.key));
  }
};

TEST_F(Uploads, TwelveMegabytesPerFrameNewestFirst) {
  set_loading_paused(true);
  const RegistrationHandle older = add("tex1_8x8_1_5.png"), newer = add("tex1_8x8_2_5.png");
  request(older);
  request(newer);
  complete(older, 1024, 2560); // 10 MiB each at the upload alignment
  complete(newer, 1024, 2560);
  easel::gfx::CompletedLoadStats s = process_completed_loads();
  EXPECT_EQ(s.created, 1u);
  EXPECT_EQ(s.bytes, 10 * kMiB);
  EXPECT_EQ(s.queued, 1u) << "the older waits for the next frame";
  {
    std::lock_guard lock(registry().mutex);
    EXPECT_EQ(registry().loaded.count(newer.key), 1u) << "the most recently requested first";
  }
  next_frame();
  s = process_completed_loads();
  EXPECT_EQ(s.created, 1u);
  EXPECT_EQ(s.queued, 0u);

  // One texture larger than the frame's limit goes at once.
  const RegistrationHandle big = add("tex1_8x8_3_5.png");
  request(big);
  complete(big, 2048, 5120);
  next_frame();
  s = process_completed_loads();
  EXPECT_EQ(s.created, 1u);
  EXPECT_EQ(s.bytes, 40 * kMiB);
}

// The frame core's upload region bounds a frame's uploads too where it is smaller than 12 MiB (the null
// device's region is a quarter of the full layout's 24 MiB).
TEST_F(Uploads, WithinTheFrameCoresUploadRegion) {
  set_loading_paused(true);
  const RegistrationHandle a = add("tex1_8x8_5_5.png"), b = add("tex1_8x8_6_5.png");
  request(a);
  request(b);
  complete(a, 1024, 1024); // 4 MiB each
  complete(b, 1024, 1024);
  const uint64_t region = easel::gfx::staging_layout().size[easel::gfx::kRegionUploads];
  const easel::gfx::CompletedLoadStats s = process_completed_loads();
  EXPECT_EQ(s.created, region >= 8 * kMiB ? 2u : 1u) << region;
}

// An image larger than the whole budget is refused with a warning and never loaded again (storing it would
// evict it at once, and its next use would load it again).
TEST_F(Uploads, LargerThanTheBudgetIsRefusedForGood) {
  set_budget(0);
  set_loading_paused(true);
  const RegistrationHandle h = add("tex1_8x8_4_5.png");
  request(h);
  complete(h, 4096, 4096 + 512); // 72 MiB
  textest::LogCapture log;
  const easel::gfx::CompletedLoadStats s = process_completed_loads();
  EXPECT_EQ(s.created, 0u);
  EXPECT_TRUE(log.contains("texture_replacement: failed to load texture TextureReplacement tex1_8x8_4_5.png "
                           "because its 72 MB exceed the whole budget of 64 MB"));
  easel::gx::TexMapSlot t = textest::tex_map(guest(0), 8, 8, 5, 0);
  const LookupResult r = lookup_by_content(t, h.key);
  EXPECT_TRUE(r.found);
  EXPECT_FALSE(r.texture);
  EXPECT_EQ(queued_load_count(), 0u) << "not requested again";
  EXPECT_EQ(get_stats().failed, 1u);
}

} // namespace
