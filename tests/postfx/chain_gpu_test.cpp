// The post-process chain on Dawn's software Vulkan driver, without a window: builds, sizes, headers,
// user uniforms, failures that leave the frame to the plain present, and the device's size limit.
#include "gpu_harness.h"

#include "easel/frame/postfx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

using easel::postfx::PassDesc;
using easel::postfx::SizeMode;
namespace postfx = easel::postfx;

namespace {

// The header values of the pass, as 8-bit colours: output width, output height, viewport x, frame.
constexpr char kHeaderWgsl[] = R"(
@fragment
fn show_header(v: EaselPostFxVertex) -> @location(0) vec4f {
  return vec4f(easel_postfx.output_size.x / 255.0, easel_postfx.output_size.y / 255.0,
               easel_postfx.viewport.x / 255.0, easel_postfx.source_size.x / 255.0);
}
@group(0) @binding(3) var src: texture_2d<f32>;
@fragment
fn copy(v: EaselPostFxVertex) -> @location(0) vec4f {
  return textureSampleLevel(src, easel_linear, v.uv, 0.0);
}
@fragment
fn invert(v: EaselPostFxVertex) -> @location(0) vec4f {
  let c = textureSampleLevel(src, easel_linear, v.uv, 0.0);
  return vec4f(1.0 - c.rgb, 1.0);
}
)";

// Builds the source picture as tightly packed RGBA rows. Red and green are linear in x and y, so a
// test can predict a pixel: at x = 16 red is 64. The factors 4 and 5 keep both channels below 256
// at the sizes used here (39 * 4 = 156, 29 * 5 = 145); a picture wider than 64 would wrap red.
// Blue wraps on purpose through the mask.
std::vector<uint8_t> gradient(uint32_t w, uint32_t h) {
  std::vector<uint8_t> px(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &px[(size_t{y} * w + x) * 4];
      p[0] = static_cast<uint8_t>(x * 4);
      p[1] = static_cast<uint8_t>(y * 5);
      p[2] = static_cast<uint8_t>((x * 7 + y * 3) & 255);
      p[3] = 255;
    }
  }
  return px;
}

} // namespace

TEST(PostFxChain, OnePassDrawsStraightIntoThePresentPassWithItsHeader) {
  REQUIRE_DEVICE();
  pfxgpu::set_source(40, 30, WGPUTextureFormat_RGBA8Unorm, gradient(40, 30));
  // The input list is empty although the text declares the texture at binding 3. That is valid
  // because WebGPU checks a layout only against bindings the chosen entry point uses, and
  // show_header samples nothing.
  const PassDesc pass = make_pass("show_header", SizeMode::Source, 1, SizeMode::Source, 1, false, {});
  postfx::set_chain(kHeaderWgsl, &pass, 1);
  EXPECT_TRUE(postfx::is_ready()) << "ready until a build says otherwise";
  // The rectangle is fractional so that rounding shows in the result: 100.4 becomes 100 (0x64) and
  // 50.6 becomes 51 (0x33). The other two expected bytes are the viewport x, 7, and the source
  // width, 40 (0x28). Red sits in the top byte of the value at() returns.
  const pfxgpu::Present out = pfxgpu::present(128, 96, {7, 3, 100.4f, 50.6f, 0, 1});
  ASSERT_TRUE(out.applied);
  EXPECT_TRUE(postfx::is_ready());
  // The output size is the rounded rectangle; no intermediate image exists.
  EXPECT_EQ(out.at(50, 30), 0x64330728u) << std::hex << out.at(50, 30);
  EXPECT_EQ(out.at(2, 2), 0u) << "outside the rectangle nothing is drawn";
  const postfx::detail::BuiltState built = postfx::detail::built_state();
  ASSERT_EQ(built.target_sizes.size(), 1u);
  // The last pass draws into the present pass, so its entry in target_sizes stays at zero and it
  // has no texture of its own.
  EXPECT_EQ(built.target_sizes[0], (postfx::Extent{0, 0}));
  EXPECT_EQ(postfx::detail::pass_target(0), nullptr);
  EXPECT_EQ(pfxgpu::count_log("Post-process chain ready (1 passes)"), 1);
  EXPECT_TRUE(pfxgpu::take_errors().empty());
}

TEST(PostFxChain, IdenticalChainIsNotRebuiltAndSameSourceKeepsItsModule) {
  REQUIRE_DEVICE();
  pfxgpu::set_source(32, 32, WGPUTextureFormat_RGBA8Unorm, gradient(32, 32));
  // Input 0 is the source picture and input n is the output of the pass at index n - 1, so the
  // second invert reads the first. Half of 32 gives the 16x16 target checked below.
  const PassDesc two[2] = {make_pass("invert", SizeMode::Source, 0.5f, SizeMode::Source, 0.5f, true, {0}),
                           make_pass("invert", SizeMode::Output, 1, SizeMode::Output, 1, false, {1})};
  postfx::set_chain(kHeaderWgsl, two, 2);
  const uint64_t generation = postfx::detail::snapshot().generation;
  pfxgpu::Present out = pfxgpu::present(32, 32, {0, 0, 32, 32, 0, 1});
  ASSERT_TRUE(out.applied);
  // Inverted twice: the picture again, through a half-size float image.
  EXPECT_NEAR(static_cast<int>(out.at(16, 16) >> 24), 16 * 4, 6);
  const postfx::detail::BuiltState first = postfx::detail::built_state();
  EXPECT_EQ(first.target_sizes[0], (postfx::Extent{16, 16}));

  // A separate array with equal contents, so the unchanged generation shows that the comparison
  // does not depend on the array's address.
  const PassDesc copy_of[2] = {two[0], two[1]};
  postfx::set_chain(kHeaderWgsl, copy_of, 2);
  EXPECT_EQ(postfx::detail::snapshot().generation, generation);
  out = pfxgpu::present(32, 32, {0, 0, 32, 32, 0, 1});
  EXPECT_EQ(postfx::detail::built_state().builds, first.builds) << "no rebuild for an identical chain";

  // Another pass list over the same text: rebuilt, but the module and its pipelines are reused.
  const PassDesc three[3] = {two[0], make_pass("copy", SizeMode::Input, 2, SizeMode::Input, 2, true, {1}),
                             make_pass("invert", SizeMode::Output, 1, SizeMode::Output, 1, false, {2})};
  // The middle pass doubles its input, 16 to 32. Both invert pipelines already exist for their
  // formats; copy into a float target is the one combination not seen before, hence one more
  // cached pipeline and no new module.
  postfx::set_chain(kHeaderWgsl, three, 3);
  out = pfxgpu::present(32, 32, {0, 0, 32, 32, 0, 1});
  ASSERT_TRUE(out.applied);
  const postfx::detail::BuiltState third = postfx::detail::built_state();
  EXPECT_EQ(third.builds, first.builds + 1);
  EXPECT_EQ(third.modules_created, first.modules_created);
  EXPECT_EQ(third.cached_pipelines, first.cached_pipelines + 1) << "only the new {format, inputs, entry} is made";
  EXPECT_EQ(third.target_sizes[1], (postfx::Extent{32, 32}));
  // The frame count continues across a rebuild instead of starting over.
  EXPECT_GT(third.frame, first.frame);

  // After a shutdown the stored chain is built again on the next frame.
  postfx::shutdown();
  out = pfxgpu::present(32, 32, {0, 0, 32, 32, 0, 1});
  EXPECT_TRUE(out.applied);
  // The module was released by the shutdown, so the same text is compiled once more; the counter
  // itself survives, which is why the expected value is relative.
  EXPECT_EQ(postfx::detail::built_state().modules_created, first.modules_created + 1);

  // Removing the chain: no passes, not ready, not failed.
  postfx::set_chain(nullptr, nullptr, 0);
  out = pfxgpu::present(32, 32, {0, 0, 32, 32, 0, 1});
  EXPECT_FALSE(out.applied);
  EXPECT_FALSE(postfx::is_ready());
  // Having no chain and having a broken one both give is_ready() == false; the failed flag tells
  // them apart.
  EXPECT_FALSE(postfx::detail::snapshot().failed);
  EXPECT_TRUE(pfxgpu::take_errors().empty());
}

TEST(PostFxChain, FailedBuildsLeaveTheFrameToThePlainPresentAndLogOnce) {
  REQUIRE_DEVICE();
  pfxgpu::set_source(16, 16, WGPUTextureFormat_RGBA8Unorm, gradient(16, 16));
  // The text is held as std::string because one case is a concatenation, whose temporary would be
  // gone before the loop reads it.
  struct Case {
    const char* name;
    std::string wgsl;
    std::vector<PassDesc> passes;
    const char* message;
  };
  // The first three cases fail while shaders or pipelines are created. The third does so because
  // copy uses binding 3 while its empty input list yields a layout without it. The fourth breaks
  // the pass order: input 2 means the output of pass index 1, which is the very pass reading it.
  const Case cases[] = {
      {"syntax error", std::string(kHeaderWgsl) + "fn broken( {",
       {make_pass("copy", SizeMode::Output, 1, SizeMode::Output, 1, false, {0})},
       "PostFx shader/pipeline creation failed: "},
      {"missing entry point", kHeaderWgsl, {make_pass("nowhere", SizeMode::Output, 1, SizeMode::Output, 1, false, {0})},
       "PostFx shader/pipeline creation failed: "},
      {"binding the layout lacks", kHeaderWgsl,
       {make_pass("copy", SizeMode::Output, 1, SizeMode::Output, 1, false, {})},
       "PostFx shader/pipeline creation failed: "},
      {"input from a pass that has not run", kHeaderWgsl,
       {make_pass("copy", SizeMode::Source, 1, SizeMode::Source, 1, true, {0}),
        make_pass("copy", SizeMode::Output, 1, SizeMode::Output, 1, false, {2})},
       "Pass 1 (copy) reads the output of pass 1, which has not run yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the log, so that a message shared by several cases is counted for the current one
    // alone.
    pfxgpu::take_log();
    postfx::set_chain(c.wgsl.c_str(), c.passes.data(), static_cast<uint32_t>(c.passes.size()));
    // Several frames are presented because a build retried on each of them would repeat the
    // message.
    for (int frame = 0; frame < 3; ++frame) {
      EXPECT_FALSE(pfxgpu::present(16, 16, {0, 0, 16, 16, 0, 1}).applied);
    }
    EXPECT_FALSE(postfx::is_ready());
    EXPECT_TRUE(postfx::detail::snapshot().failed);
    EXPECT_EQ(pfxgpu::count_log(c.message), 1) << "the error is logged once, not per frame";
    int errors = 0;
    // rfind with position 0 is a prefix test, and its bool adds 0 or 1. Taking the log empties it,
    // so count_log has to run first.
    for (const std::string& line : pfxgpu::take_log()) errors += line.rfind("error ", 0) == 0;
    EXPECT_EQ(errors, 1);
    EXPECT_TRUE(pfxgpu::take_errors().empty()) << "every failure is caught inside the build";
  }
  // A good chain afterwards builds and runs.
  const PassDesc good = make_pass("copy", SizeMode::Output, 1, SizeMode::Output, 1, false, {0});
  // A new chain clears the failed state; no shutdown is needed in between.
  postfx::set_chain(kHeaderWgsl, &good, 1);
  EXPECT_TRUE(pfxgpu::present(16, 16, {0, 0, 16, 16, 0, 1}).applied);
  EXPECT_TRUE(postfx::is_ready());
}

TEST(PostFxChain, FiveUserBytesArePaddedWithZerosToSixteen) {
  REQUIRE_DEVICE();
  pfxgpu::set_source(16, 4, WGPUTextureFormat_RGBA8Unorm, gradient(16, 4));
  // Each pixel column shows one byte of the uniform in red. Column 4 reads user[1] shifted by 0,
  // which is the fifth byte; this relies on the rectangle starting at x = 0 and being 16 wide.
  static constexpr char kBytesWgsl[] = R"(
@group(0) @binding(1) var<uniform> user: vec4<u32>;
@fragment
fn bytes(v: EaselPostFxVertex) -> @location(0) vec4f {
  let i = u32(v.position.x);
  let b = (user[i / 4u] >> (8u * (i % 4u))) & 255u;
  return vec4f(f32(b) / 255.0, 0.0, 0.0, 1.0);
}
)";
  const PassDesc pass = make_pass("bytes", SizeMode::Output, 1, SizeMode::Output, 1, false, {});
  postfx::set_chain(kBytesWgsl, &pass, 1);
  // Earlier bytes in the buffer must not survive: first 16 bytes of 0xEE, then 5 bytes.
  const std::vector<uint8_t> full(16, 0xEE);
  postfx::set_user_uniforms(full.data(), 16);
  ASSERT_TRUE(pfxgpu::present(16, 4, {0, 0, 16, 4, 0, 1}).applied);
  const uint8_t five[5] = {1, 2, 3, 4, 5};
  // Only the uniforms change here, so the chain stays built and the new bytes go to a buffer that
  // held 0xEE.
  postfx::set_user_uniforms(five, 5);
  const pfxgpu::Present out = pfxgpu::present(16, 4, {0, 0, 16, 4, 0, 1});
  ASSERT_TRUE(out.applied);
  EXPECT_EQ(postfx::detail::built_state().user_buffer_size, 16u);
  for (uint32_t i = 0; i < 16; ++i) {
    // Columns 0 to 4 give 1 to 5 and the rest 0; a leftover byte would show as 238.
    EXPECT_EQ(out.at(i, 1) >> 24, i < 5 ? i + 1 : 0u) << "byte " << i;
  }
  EXPECT_TRUE(pfxgpu::take_errors().empty());
}

// Sizes above the device's texture limit are clamped to it (0 to 1): an oversized pass must not ask
// for a texture the device refuses.
TEST(PostFxChain, SizesAreClampedToTheDeviceLimit) {
  REQUIRE_DEVICE();
  WGPULimits limits{};
  ASSERT_EQ(wgpuDeviceGetLimits(easel::webgpu::g_device.get(), &limits), WGPUStatus_Success);
  // Two ceilings apply, the device's and the chain's own, and the smaller one wins.
  const uint32_t limit = std::min(limits.maxTextureDimension2D, postfx::kMaxExtent);
  pfxgpu::set_source(16, 16, WGPUTextureFormat_RGBA8Unorm, gradient(16, 16));
  // The first pass is too wide but only 2 high, which keeps the texture small in memory. The
  // second covers the lower end: an absolute 0 and 16 * -3 = -48 both become 1.
  const PassDesc passes[3] = {make_pass("copy", SizeMode::Absolute, 100000, SizeMode::Absolute, 2, true, {0}),
                              make_pass("copy", SizeMode::Absolute, 0, SizeMode::Source, -3, true, {1}),
                              make_pass("copy", SizeMode::Output, 1, SizeMode::Output, 1, false, {2})};
  postfx::set_chain(kHeaderWgsl, passes, 3);
  const pfxgpu::Present out = pfxgpu::present(16, 16, {0, 0, 16, 16, 0, 1});
  EXPECT_TRUE(out.applied);
  const postfx::detail::BuiltState built = postfx::detail::built_state();
  EXPECT_EQ(built.target_sizes[0], (postfx::Extent{limit, 2}));
  EXPECT_EQ(built.target_sizes[1], (postfx::Extent{1, 1}));
  const std::vector<std::string> errors = pfxgpu::take_errors();
  // The streamed front() is evaluated only when the expectation fails, so it is not called on an
  // empty vector.
  EXPECT_TRUE(errors.empty()) << errors.front();
}
