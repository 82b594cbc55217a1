// EFB copies without a device: live-copy bookkeeping of copies in guest memory, the clear pipelines'
// shader text and write masks, copy sizes at the render resolution, depth-peek parameters, format names.
#include "easel/frame/frame_core.h"
#include "easel/gx/backend.h"
#include "easel/gx/host_ranges.h"
#include "easel/gx/state.h"
#include "easel/gx/viewport.h"
#include "easel/textures/clear.h"
#include "easel/textures/depth_peek.h"
#include "easel/textures/efb_copy_texture.h"
#include "easel/textures/efb_ram.h"
#include "easel/textures/tex_copy_conv.h"
#include "easel/textures/texture_ref.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace {

using namespace easel::gfx;

std::shared_ptr<TextureRef> fake_texture() {
  return std::make_shared<TextureRef>(easel::webgpu::Texture(), easel::webgpu::TextureView(),
                                      easel::webgpu::TextureView(), WGPUExtent3D{8, 8, 1},
                                      WGPUTextureFormat_RGBA8Unorm, 1, 6);
}

class EfbRam : public ::testing::Test {
protected:
  void SetUp() override {
    memory_.assign(1 << 20, 0);
    easel::gx::register_host_range(memory_.data(), memory_.size());
    efb_ram::detail::reset();
  }
  void TearDown() override {
    efb_ram::detail::reset();
    easel::gx::unregister_host_range(memory_.data());
  }
  const uint8_t* at(size_t offset) const { return memory_.data() + offset; }
  // An RGBA8 copy (6: accepted without a conversion pipeline) of w x h texels at `offset`.
  void copy(size_t offset, uint32_t w = 4, uint32_t h = 4) { (void)efb_ram::on_copy(at(offset), 6, w, h, texture_); }
  std::vector<const void*> live() const {
    std::vector<const void*> out;
    for (const auto& [p, serial] : efb_ram::detail::live_copies()) out.push_back(p);
    return out;
  }

  std::vector<uint8_t> memory_;
  std::shared_ptr<TextureRef> texture_ = fake_texture();
};

TEST_F(EfbRam, LiveCopiesAreReplacedCoveredAndCapped) {
  // The same place again: one entry, with a newer serial.
  copy(0);
  const uint64_t first = efb_ram::detail::live_copies()[0].second;
  copy(0);
  ASSERT_EQ(live().size(), 1u);
  EXPECT_GT(efb_ram::detail::live_copies()[0].second, first);
  // A larger copy covering three earlier ones (64 bytes each) removes all three.
  efb_ram::detail::reset();
  copy(0x1000);
  copy(0x1040);
  copy(0x1080);
  copy(0x1000, 8, 8); // 256 bytes
  EXPECT_EQ(live(), std::vector<const void*>{at(0x1000)});
  // A smaller copy inside an earlier one leaves both, the newer last.
  copy(0x1040);
  EXPECT_EQ(live(), (std::vector<const void*>{at(0x1000), at(0x1040)}));
  // The 65th copy to a distinct place removes the oldest.
  efb_ram::detail::reset();
  for (size_t i = 0; i < 65; ++i) copy(i * 0x100);
  const auto l = live();
  ASSERT_EQ(l.size(), 64u);
  EXPECT_EQ(l.front(), at(0x100));
  EXPECT_EQ(l.back(), at(64 * 0x100));
}

TEST_F(EfbRam, IssueRecordsAreCappedAndMovedToTheEnd) {
  for (size_t i = 0; i < 129; ++i) efb_ram::on_copy_issued(at(i * 0x100), 4, 4, 6);
  auto d = efb_ram::detail::issue_destinations();
  ASSERT_EQ(d.size(), 128u);
  EXPECT_EQ(d.front(), at(0x100));
  efb_ram::on_copy_issued(at(0x200), 4, 4, 6);
  d = efb_ram::detail::issue_destinations();
  EXPECT_EQ(d.size(), 128u);
  EXPECT_EQ(d.back(), at(0x200));
  // Unaccepted formats and zero sizes record nothing; neither does a copy with the switch off.
  efb_ram::detail::reset();
  efb_ram::on_copy_issued(at(0), 4, 4, 0x30); // Z4: no conversion
  efb_ram::on_copy_issued(at(0), 0, 4, 6);
  efb_ram::set_enabled(false);
  efb_ram::on_copy_issued(at(0), 4, 4, 6);
  EXPECT_TRUE(efb_ram::detail::issue_destinations().empty());
}

TEST_F(EfbRam, OffCopiesOnlyReachAddedRangesAndSwitchingEmptiesTheLiveList) {
  copy(0);
  efb_ram::set_enabled(true); // the current value clears nothing
  EXPECT_EQ(live().size(), 1u);
  efb_ram::set_enabled(false);
  EXPECT_TRUE(live().empty());
  copy(0x100);
  EXPECT_TRUE(live().empty());
  efb_ram::add_readback_range(at(0x100), 0x100);
  EXPECT_TRUE(static_cast<bool>(efb_ram::on_copy(at(0x100), 6, 4, 4, texture_))) << "an added range is read back";
  EXPECT_EQ(live().size(), 1u);
  // Dead-copy checks do nothing while off.
  memory_[0x100] = 0x55;
  std::vector<const void*> dead;
  efb_ram::dead_copy_addresses(dead);
  EXPECT_TRUE(dead.empty());
  EXPECT_EQ(live().size(), 1u);
}

TEST_F(EfbRam, ReadbackChoiceFollowsCpuReadsAndTheNoReadbackFlag) {
  // No live copy under an invalidate: no range.
  efb_ram::on_cpu_read(at(0x400), 0x40);
  EXPECT_EQ(efb_ram::detail::cpu_read_ranges(), 0u);
  EXPECT_FALSE(static_cast<bool>(efb_ram::on_copy(at(0x400), 6, 4, 4, texture_)));
  efb_ram::on_cpu_read(at(0x400), 0x40);
  EXPECT_EQ(efb_ram::detail::cpu_read_ranges(), 1u);
  efb_ram::on_cpu_read(at(0x410), 0x10); // inside the range: nothing new
  EXPECT_EQ(efb_ram::detail::cpu_read_ranges(), 1u);
  EXPECT_TRUE(static_cast<bool>(efb_ram::on_copy(at(0x400), 6, 4, 4, texture_)));
  // The no-readback flag (a replayed recording) ignores CPU reads and readback-all, not added ranges.
  efb_ram::set_state_slot(1, true, true);
  efb_ram::set_readback_all(true);
  EXPECT_FALSE(static_cast<bool>(efb_ram::on_copy(at(0x400), 6, 4, 4, texture_)));
  efb_ram::add_readback_range(at(0x400), 0x40);
  EXPECT_TRUE(static_cast<bool>(efb_ram::on_copy(at(0x400), 6, 4, 4, texture_)));
  // A copy outside the registered memory is never tracked.
  uint8_t outside[64] = {};
  efb_ram::set_state_slot(0, false, false);
  EXPECT_FALSE(static_cast<bool>(efb_ram::on_copy(outside, 6, 4, 4, texture_)));
  EXPECT_EQ(live().size(), 1u);
}

TEST_F(EfbRam, SaveSlotsRestoreTheLiveList) {
  copy(0);
  copy(0x100);
  efb_ram::save_copies(2);
  efb_ram::restore_copies(3); // never saved: nothing changes
  EXPECT_EQ(live().size(), 2u);
  copy(0x200);
  copy(0x300);
  efb_ram::restore_copies(6); // slot 6 & 3 = 2
  EXPECT_EQ(live(), (std::vector<const void*>{at(0), at(0x100)}));
}

TEST(EfbCopyNames, FormatsPrintByName) {
  EXPECT_EQ(fmt::format("{}", GXTexFmtName{9}), "GXTexFmt(9)");
  EXPECT_EQ(fmt::format("{}", GXTexFmtName{78}), "GX_TF_BC1_PC");
  EXPECT_EQ(fmt::format("{:>10}", GXTexFmtName{1}), "  GX_TF_I8");
}

TEST(ClearPipelines, ShaderTextAndMasksFollowTheFlags) {
  RenderTargetLayout layout = RenderTargetLayout::empty();
  layout.color_count = 2;
  layout.color[0] = {0, WGPUTextureFormat_RGBA8Unorm, 8, 8};
  layout.color[1] = {1, WGPUTextureFormat_RGBA8Unorm, 8, 8};
  layout.depth_format = WGPUTextureFormat_Depth32Float;
  struct Case {
    uint8_t color, alpha, depth;
    WGPUColorWriteMask mask0, mask1;
    const char* wants;
    const char* lacks;
  };
  const Case cases[] = {
      {1, 0, 0, WGPUColorWriteMask_Red | WGPUColorWriteMask_Green | WGPUColorWriteMask_Blue, WGPUColorWriteMask_None,
       "@location(0) color: vec4f", "normal"},
      {0, 1, 0, WGPUColorWriteMask_Alpha, WGPUColorWriteMask_None, "out.color = vec4f(1.0);", "normal"},
      {0, 0, 1, WGPUColorWriteMask_None, WGPUColorWriteMask_All, "    @location(1) normal1: vec4f,\n", "color:"},
      {0, 0, 0, WGPUColorWriteMask_None, WGPUColorWriteMask_None, "\n@fragment\nfn fs_main() {\n}\n", "FragmentOutput"},
  };
  for (const Case& c : cases) {
    clear::PipelineConfig config;
    config.color = c.color;
    config.alpha = c.alpha;
    config.depth = c.depth;
    const std::string text = clear::shader_text(config, layout);
    SCOPED_TRACE(text);
    EXPECT_NE(text.find(c.wants), std::string::npos);
    EXPECT_EQ(text.find(c.lacks), std::string::npos);
    EXPECT_EQ(clear::write_mask(config, layout, 0), c.mask0);
    EXPECT_EQ(clear::write_mask(config, layout, 1), c.mask1);
  }
  clear::PipelineConfig config;
  config.color = config.alpha = 1;
  EXPECT_EQ(clear::pipeline_label(config), "EFB Clear Pipeline (color true, alpha true, depth false)");
}

class SizedBackend : public easel::gx::GxBackend {
public:
  easel::gx::RenderSizes render_sizes() override { return sizes; }
  easel::gx::RenderSizes sizes;
};

TEST(EfbCopySize, CopiesScaleWithTheRenderTarget) {
  SizedBackend backend;
  easel::gx::set_backend(&backend);
  struct Case {
    easel::gx::RenderSizes sizes;
    uint32_t policy, width, height, want_w, want_h;
  };
  const Case cases[] = {
      {{640, 480, 1280, 960}, 0, 160, 120, 320, 240}, // 2x
      {{640, 480, 1280, 960}, 2, 160, 120, 160, 120}, // unscaled EFB
      {{0, 480, 1280, 960}, 0, 160, 120, 160, 120},   // a size not known yet
      {{640, 480, 320, 240}, 0, 1, 1, 1, 1},          // 0.5 rounds away from zero
      {{640, 480, 64, 48}, 0, 1, 1, 1, 1},            // 0.1 rounds to 0, which becomes 1
  };
  for (const Case& c : cases) {
    backend.sizes = c.sizes;
    easel::gx::g_gxState.viewportPolicy = c.policy;
    uint32_t w = 0, h = 0;
    easel::gx::scale_copy_size(c.width, c.height, w, h);
    EXPECT_EQ(w, c.want_w);
    EXPECT_EQ(h, c.want_h);
  }
  easel::gx::g_gxState.viewportPolicy = 0;
  easel::gx::set_backend(nullptr);
}

TEST(DepthPeek, ParametersCentreOrStretchTheFrameBuffer) {
  struct Case {
    uint32_t policy;
    float scale_x, scale_y, offset_x, offset_y;
  };
  const Case cases[] = {{0, 2.25f, 2.25f, 240, 0}, {1, 3, 2.25f, 0, 0}, {2, 1, 1, 0, 0}};
  for (const Case& c : cases) {
    const depth_peek::Params p = depth_peek::make_params(1920, 1080, 640, 480, c.policy);
    EXPECT_FLOAT_EQ(p.scale[0], c.scale_x) << c.policy;
    EXPECT_FLOAT_EQ(p.scale[1], c.scale_y) << c.policy;
    EXPECT_FLOAT_EQ(p.offset[0], c.offset_x) << c.policy;
    EXPECT_FLOAT_EQ(p.offset[1], c.offset_y) << c.policy;
    EXPECT_EQ(p.dst_size[0], 640u);
    EXPECT_EQ(p.src_size[1], 1080u);
  }
  // The result is served by pixel, inside its size only.
  uint32_t z = 0;
  depth_peek::reset();
  EXPECT_FALSE(depth_peek::read(0, 0, z));
  depth_peek::set_result(2, 1, {0xAB123456, 7});
  EXPECT_TRUE(depth_peek::read(0, 0, z));
  EXPECT_EQ(z, 0x123456u);
  EXPECT_FALSE(depth_peek::read(2, 0, z));
  depth_peek::reset();
}

} // namespace
