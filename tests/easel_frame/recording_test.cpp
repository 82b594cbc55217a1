// Recording a frame: the first pass, commands, data pushes, uploads, offscreen passes, snapshots and
// EFB copies, on the headless null device with fake services.
#include "frame_fixture.h"

#include "easel/device/gpu.h"
#include "easel/gx/state.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <latch>

using namespace frame_test;
namespace gfx = easel::gfx;

namespace {

// The tests look at the recorded commands, so the executor issues nothing when a draw is encoded.
void dummy_executor(const void*, WGPURenderPassEncoder, const gfx::RenderPass&) {}

void draw() {
  uint8_t data[128] = {};
  gfx::push_draw(dummy_executor, data);
}

std::vector<gfx::CommandType> types(const gfx::RenderPass& pass) {
  std::vector<gfx::CommandType> out;
  for (const gfx::Command& c : pass.commands) out.push_back(c.type);
  return out;
}

const gfx::RenderPass& pass_at(uint32_t i) { return gfx::current_packet()->passes.at(i); }

} // namespace

TEST_F(HeadlessFrameTest, FirstPassClearsToTheGxClearValues) {
  struct Case {
    uint32_t z;
    float depth;
  };
  // Depth is reversed: the clear value is 1 - z / 0xFFFFFF. The largest z gives 0, z = 0 gives 1,
  // and 0x400000 gives about 0.75.
  const Case cases[] = {{0xFFFFFF, 0.0f}, {0, 1.0f}, {0x400000, 1.0f - 4194304.0f / 16777215.0f}};
  for (const Case& c : cases) {
    easel::gx::g_gxState.clearColor[0] = 0.25f;
    easel::gx::g_gxState.clearColor[1] = 0.5f;
    easel::gx::g_gxState.clearColor[2] = 0.75f;
    easel::gx::g_gxState.clearDepth = c.z;
    begin();
    const gfx::RenderPass& p = pass_at(0);
    EXPECT_EQ(p.label, "EFB");
    EXPECT_TRUE(p.color[0].clear);
    EXPECT_EQ(p.color[0].clear_color[1], 0.5f);
    EXPECT_TRUE(p.depth_clear);
    EXPECT_FLOAT_EQ(p.depth_clear_value, c.depth) << c.z;
    // A new pass already holds a viewport and a scissor before the test records anything, so the
    // command lists checked further down contain these two as well.
    EXPECT_EQ(types(p), (std::vector<gfx::CommandType>{gfx::CommandType::SetViewport, gfx::CommandType::SetScissor}));
    end();
  }
}

TEST_F(HeadlessFrameTest, CommandsAfterFinishAreDropped) {
  begin();
  gfx::finish();
  gfx::finish(); // harmless: no pass is current
  draw();
  EXPECT_EQ(logged("Dropping command Draw"), 1u);
  gfx::end_frame(nullptr);
}

TEST_F(HeadlessFrameTest, SealedPassesAndUnfinishedFramesAreFatal) {
  // The threadsafe style runs the test again in a fresh process for each death check, which is
  // needed because a plain fork would not carry over the other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  easel::set_log_config({nullptr, 0}); // fatal reports on stderr, where the death test reads them
  // The frame is begun inside the death statement, so it is open only in the child process and the
  // parent has nothing to end. Finishing the offscreen pass seals it without resuming the EFB
  // pass, so the draw meets the sealed pass.
  EXPECT_DEATH(
      {
        begin();
        gfx::begin_offscreen(64, 64);
        gfx::finish_current_offscreen();
        draw();
      },
      "Attempted to append command Draw to sealed render pass 0");
  EXPECT_DEATH(
      {
        begin();
        gfx::end_frame(nullptr);
      },
      "end_frame called before finish finalized the current render pass");
  EXPECT_DEATH(gfx::begin_offscreen(0, 64), "begin_offscreen requires nonzero dimensions \\(0x64\\)");
}

TEST_F(HeadlessFrameTest, DataPushOffsetsAndFullRegions) {
  // The alignment is fixed here so that the uniform offsets expected below do not depend on the
  // device.
  gfx::shared_resources()->limits.minUniformBufferOffsetAlignment = 256;
  // A refused push returns 0. An accepted one of nonzero size cannot, because its size fills the
  // upper half of the result.
  EXPECT_EQ(gfx::push_verts("x", 1, 0), 0u);
  EXPECT_EQ(logged("push_verts: called outside an active frame"), 1u);
  begin();
  const uint8_t bytes[300] = {};
  // A push returns its range packed in 64 bits: the offset in the low half, the size in the high
  // half.
  auto range = [](uint64_t r) { return std::pair<uint32_t, uint32_t>(static_cast<uint32_t>(r), r >> 32); };
  ASSERT_EQ(range(gfx::push_verts(bytes, 10, 0)), std::make_pair(0u, 10u));
  // The first push ended at 10, and an alignment of 4 moves this one to 12.
  EXPECT_EQ(range(gfx::push_verts(bytes, 12, 4)), std::make_pair(12u, 12u));
  EXPECT_EQ(range(gfx::push_indices(bytes, 10, 0)), std::make_pair(0u, 10u));
  EXPECT_EQ(range(gfx::push_indices(bytes, 12, 0)), std::make_pair(10u, 12u)) << "no alignment: contiguous";
  EXPECT_EQ(range(gfx::push_uniform(bytes, 300)), std::make_pair(0u, 300u));
  // The end at 300 is rounded up to 512. This push ends at 560, which puts the next one at 768.
  EXPECT_EQ(range(gfx::push_uniform(bytes, 48)), std::make_pair(512u, 48u));
  EXPECT_EQ(range(gfx::push_uniform(bytes, 0)), std::make_pair(768u, 0u)) << "an empty push still aligns";
  EXPECT_EQ(gfx::current_packet()->regions[gfx::kRegionUniforms].size(), 768u);
  EXPECT_EQ(gfx::align_uniform(257), 512u);
  // A full region refuses the push: nothing is written past it.
  gfx::ByteBuffer& indices = gfx::current_packet()->regions[gfx::kRegionIndices];
  const uint32_t capacity = indices.capacity();
  std::vector<uint8_t> big(capacity);
  // The region already holds 10 + 12 = 22 bytes, so a push of its whole capacity cannot fit. The
  // size must still be 22 afterwards, with no partial write counted.
  EXPECT_EQ(gfx::push_indices(big.data(), capacity, 0), 0u);
  EXPECT_EQ(indices.size(), 22u);
  EXPECT_EQ(logged("push_indices: the index staging region is full"), 1u);
  // A uniform push is bound as a whole window: it is refused once its window would end past
  // the region, even where its own bytes would fit.
  gfx::ByteBuffer& uniforms = gfx::current_packet()->regions[gfx::kRegionUniforms];
  // A region that owned its memory would grow instead of refusing, and the checks below would mean
  // nothing.
  ASSERT_FALSE(uniforms.owned());
  // This is the highest multiple of 256 at which a whole window still ends inside the region. The
  // next aligned start, 256 further on, would put the window's end past it.
  const uint32_t window = gfx::kUniformBindingSize, last = (uniforms.capacity() - window) / 256 * 256;
  // Growing by the difference moves the write position straight to that offset without pushing any
  // data.
  ASSERT_TRUE(uniforms.grow(last - uniforms.size()));
  EXPECT_EQ(range(gfx::push_uniform(bytes, 48)), std::make_pair(last, 48u)) << "the last window that fits";
  EXPECT_EQ(gfx::push_uniform(bytes, 48), 0u);
  EXPECT_EQ(uniforms.size(), last + 48);
  EXPECT_EQ(logged("push_uniform: the uniform staging region is full"), 1u);
  end();
}

TEST(ByteBufferTest, OwnedBuffersGrowWrappedOnesRefuse) {
  gfx::ByteBuffer owned;
  EXPECT_EQ(owned.append("abcd", 4, 0), std::optional<uint64_t>((uint64_t{4} << 32) | 0));
  EXPECT_EQ(owned.capacity(), 4u) << "a buffer without memory takes exactly what it needs";
  // The four bytes present are padded to the aligned start 8, and one byte more makes 9. Bytes 4
  // to 7 are the padding that must read as zero.
  owned.append("e", 1, 8);
  EXPECT_EQ(owned.size(), 9u);
  EXPECT_EQ(owned.capacity(), 9u);
  EXPECT_EQ(owned.data()[7], 0) << "grown memory is zeroed";
  std::vector<uint8_t> memory(16);
  gfx::ByteBuffer wrapped;
  wrapped.wrap(memory.data(), 16);
  EXPECT_TRUE(wrapped.append("0123456789", 10, 0));
  // Ten bytes are in use, so ten more would need 20 of the 16. The refusal leaves the size at 10,
  // which is why growing by 7 fails next and growing by 6 fits exactly.
  EXPECT_FALSE(wrapped.append("0123456789", 10, 0));
  EXPECT_FALSE(wrapped.grow(7));
  EXPECT_TRUE(wrapped.grow(6));
  // Even an append of no bytes is refused when its alignment moves the start beyond the memory.
  EXPECT_FALSE(wrapped.append(nullptr, 0, 0x80000000u)) << "an aligned start past the end";
  EXPECT_EQ(wrapped.size(), 16u);
}

TEST_F(HeadlessFrameTest, RefusedOutsideAPacketOrPass) {
  gfx::TexelCopyTexture none;
  const uint8_t row[4] = {};
  gfx::push_texture_upload(row, 4, 1, std::move(none), {1, 1, 1});
  EXPECT_EQ(logged("push_texture_upload: called outside an active frame"), 1u);
  gfx::push_palette_conversion({});
  EXPECT_EQ(logged("push_palette_conversion: called outside an active render pass"), 1u);
  const float color[4] = {};
  gfx::push_efb_copy(nullptr, 0, 0, 8, 8, true, true, true, color, 0.0f, 6, 1);
  EXPECT_EQ(logged("push_efb_copy: called outside an active render pass"), 1u);
  // With no packet there is no pass to take a size from, so the size falls back to the
  // framebuffer's.
  EXPECT_EQ(gfx::current_target_size(), std::make_pair(640u, 480u)) << "the window's framebuffer";
}

TEST_F(HeadlessFrameTest, UploadPastTheRegionGoesToAnOverflowBuffer) {
  begin();
  const uint64_t region = gfx::staging_layout().size[gfx::kRegionUploads];
  // A texture whose rows of 300 bytes take a pitch of 512.
  WGPUTextureDescriptor td{};
  td.usage = WGPUTextureUsage_CopyDst;
  td.dimension = WGPUTextureDimension_2D;
  td.size = {75, 1024, 1};
  td.format = WGPUTextureFormat_RGBA8Unorm;
  td.mipLevelCount = 1;
  td.sampleCount = 1;
  easel::webgpu::Texture tex(wgpuDeviceCreateTexture(easel::webgpu::g_device.get(), &td));
  // The source rows are tightly packed at 75 texels of 4 bytes. There are enough of them for the
  // largest upload below, which is counted in destination rows of 512 bytes.
  std::vector<uint8_t> rows(300 * (region / 512 + 1), 7);
  // The pointer refers to the newest entry in the packet's list, so each result is read before the
  // next upload is pushed.
  auto upload = [&](uint32_t row_count) {
    gfx::TexelCopyTexture dst;
    dst.texture = tex;
    gfx::push_texture_upload(rows.data(), 300, row_count, std::move(dst), {75, row_count, 1});
    return &gfx::current_packet()->uploads.back();
  };
  const gfx::TextureUpload* first = upload(1024);
  EXPECT_EQ(first->pitch(), 512u);
  EXPECT_FALSE(first->overflow);
  EXPECT_EQ(gfx::current_packet()->regions[gfx::kRegionUploads].size(), 512u * 1024);
  // Fill the region to exactly its end: still in it.
  const uint64_t left = region - 512u * 1024;
  // The first upload took 1024 rows of 512 bytes, and this one takes as many rows as remain. The
  // fit must count as inside when the end equals the region's size.
  const gfx::TextureUpload* exact = upload(static_cast<uint32_t>(left / 512));
  EXPECT_FALSE(exact->overflow);
  EXPECT_EQ(gfx::current_packet()->regions[gfx::kRegionUploads].size(), region);
  const gfx::TextureUpload* past = upload(1);
  EXPECT_TRUE(past->overflow) << "one row more goes to its own buffer";
  // The offset counts from the start of the upload's own buffer, not from the shared region.
  EXPECT_EQ(past->offset, 0u);
  end();
}

TEST_F(HeadlessFrameTest, OffscreenPassesKeepTheEfbPassWhole) {
  begin();
  draw();
  gfx::set_viewport(1, 2, 3, 4, 0, 1);
  // The offscreen pass sets up its own viewport, so the EFB's must be put back when it ends. These
  // values are compared after that.
  const gfx::ViewportValues before = gfx::get_viewport();
  gfx::begin_offscreen(256, 256);
  EXPECT_TRUE(gfx::is_offscreen_active());
  EXPECT_EQ(gfx::current_target_size(), std::make_pair(256u, 256u));
  draw();
  gfx::end_offscreen();
  draw();
  const auto& passes = gfx::current_packet()->passes;
  // The EFB pass was begun first but is listed last. It is set aside during the offscreen work and
  // returns behind it, so the offscreen pass is encoded first and the EFB pass needs no split.
  ASSERT_EQ(passes.size(), 2u);
  EXPECT_EQ(passes[0].label, "Offscreen");
  EXPECT_TRUE(passes[0].skip) << "nobody copies or snapshots it";
  EXPECT_EQ(passes[1].label, "EFB");
  const std::vector<gfx::CommandType> efb_types = types(passes[1]);
  EXPECT_EQ(std::count(efb_types.begin(), efb_types.end(), gfx::CommandType::Draw), 2)
      << "the draws before and after the offscreen work share one pass";
  EXPECT_EQ(gfx::get_viewport().x, before.x);
  EXPECT_EQ(gfx::get_viewport().width, before.width);
  // A second offscreen pass of the same size makes no textures.
  gfx::OffscreenTargets a = gfx::get_offscreen_targets(256, 256);
  gfx::OffscreenTargets b = gfx::get_offscreen_targets(256, 256);
  EXPECT_EQ(a.color_texture.get(), b.color_texture.get());
  gfx::clear_offscreen_caches();
  EXPECT_NE(gfx::get_offscreen_targets(256, 256).color_texture.get(), a.color_texture.get());
  end();
  // The encoder receives the passes in list order. A skipped pass still reaches it, carrying its
  // flag.
  std::vector<SeenOp> ops = services_.seen();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].label, "Offscreen");
  EXPECT_TRUE(ops[0].skip);
  EXPECT_EQ(ops[1].label, "EFB");
}

// A frame with no picture of its own keeps the last one: only a frame that recorded nothing, its first
// pass still current, gives up its clears; anything recorded keeps the frame as it is.
TEST_F(HeadlessFrameTest, OnlyAFrameThatRecordedNothingKeepsTheLastPicture) {
  struct Case {
    const char* name;
    void (*record)();
    bool kept;
  };
  const Case cases[] = {
      {"nothing recorded", [] {}, true},
      {"a draw", [] { draw(); }, false},
      {"offscreen work before", [] {
         gfx::begin_offscreen(64, 64);
         draw();
         gfx::end_offscreen();
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    begin();
    c.record();
    EXPECT_EQ(gfx::keep_last_picture(), c.kept);
    const gfx::RenderPass& last = gfx::current_packet()->passes.back();
    // Keeping the picture means loading the target instead of clearing it, so both clears must go
    // together.
    EXPECT_EQ(last.color[0].clear, !c.kept);
    EXPECT_EQ(last.depth_clear, last.color[0].clear);
    end();
    const std::vector<SeenOp> ops = services_.seen();
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops.back().skip, c.kept);
    // The list of seen operations is guarded by this lock and grows from frame to frame. It is
    // emptied so that the next case sees only its own.
    std::lock_guard lk(services_.lock);
    services_.ops.clear();
  }
}

TEST_F(HeadlessFrameTest, NestedOffscreenAndHostPasses) {
  begin();
  gfx::begin_offscreen(64, 64);
  gfx::begin_offscreen(32, 32); // seals the first and starts another, without resuming the EFB pass
  // Only the two offscreen passes are listed. The EFB pass stays set aside until the offscreen
  // work ends.
  EXPECT_EQ(gfx::current_packet()->passes.size(), 2u);
  EXPECT_TRUE(gfx::current_packet()->passes[0].sealed);
  EXPECT_FALSE(gfx::create_pass(16, 16));
  EXPECT_EQ(logged("create_pass: an offscreen pass is already active (nesting is unsupported)"), 1u);
  gfx::end_offscreen();
  EXPECT_EQ(gfx::current_packet()->passes.back().label, "EFB");
  // A zero width is refused without starting a pass, so the valid request after it is not taken
  // for nesting.
  EXPECT_FALSE(gfx::create_pass(0, 16));
  EXPECT_TRUE(gfx::create_pass(16, 16));
  // A pass made by create_pass is closed the same way as one from begin_offscreen.
  gfx::end_offscreen();
  end();
}

TEST_F(HeadlessFrameTest, SnapshotSetsAreReusedTwoFramesLater) {
  gfx::PassSnapshot snap;
  std::vector<WGPUTexture> textures[3];
  // The first frame's slot stays in flight while the second is recorded: the frames use slots 0, 1, 0.
  std::latch release(1);
  for (int frame = 0; frame < 3; ++frame) {
    begin();
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(gfx::resolve_pass({true, false, false}, snap));
      textures[frame].push_back(snap.color_texture.get());
      EXPECT_EQ(snap.width, 640u);
    }
    gfx::finish();
    if (frame == 0) {
      // This callback blocks on the latch while the first frame is being encoded, which keeps that
      // frame's slot from becoming free.
      gfx::end_frame([&](easel::webgpu::CommandEncoder&, std::vector<std::function<void()>>&) { release.wait(); });
    } else {
      gfx::end_frame(nullptr);
    }
    // The latch opens only after the second frame has been recorded and ended. Waiting for the
    // worker then frees both slots before the third frame picks one, so its choice of slot 0 does
    // not depend on timing.
    if (frame == 1) {
      release.count_down();
      gfx::render_worker::wait_idle();
    }
  }
  EXPECT_NE(textures[0][0], textures[0][1]) << "two snapshots in one frame use two sets";
  EXPECT_NE(textures[0][0], textures[1][0]) << "the other slot has its own sets";
  EXPECT_EQ(textures[0], textures[2]) << "the same sets two frames later";
  begin();
  // An unsupported depth request does not fail the call. The pass is still resolved and the size
  // filled in, so callers must check the depth texture itself.
  EXPECT_TRUE(gfx::resolve_pass({false, true, false}, snap));
  EXPECT_EQ(logged("resolve_pass: depth snapshots are unsupported on this device"), 1u);
  EXPECT_EQ(snap.depth_texture.get(), nullptr);
  EXPECT_EQ(snap.width, 640u);
  end();
}

// The matrix of EFB copies: full or partial rectangles, with or without alpha, and what the
// continuation clears by load operations or by a clear draw.
TEST_F(HeadlessFrameTest, EfbCopySplitsAndClears) {
  struct Case {
    const char* name;
    int32_t x, y, w, h;
    bool color, alpha, depth;
    // A load operation clears a whole attachment with all its channels. A partial rectangle, or
    // colour without alpha, therefore needs a clear draw, which can be limited by its write masks
    // and its rectangle.
    bool color_load_clears, depth_load_clears;
    bool clear_draw;
    uint8_t draw_color, draw_alpha, draw_depth;
    int32_t draw_x, draw_w;
    float fraction;
  };
  const Case cases[] = {
      {"whole target, everything", 0, 0, 640, 480, true, true, true, true, true, false, 0, 0, 0, 0, 0, 1.0f},
      {"whole target, no alpha", 0, 0, 640, 480, true, false, true, false, true, true, 1, 0, 0, 0, 640, 1.0f},
      {"left half, depth only", 0, 0, 320, 480, false, false, true, false, false, true, 0, 0, 1, 0, 320, 0.5f},
      {"outside the target", 700, 0, 64, 64, true, true, true, false, false, false, 0, 0, 0, 0, 0, 0.0f},
      {"clipped at the left", -16, 0, 64, 480, true, true, false, false, false, true, 1, 1, 0, 0, 48, 0.075f},
  };
  const float color[4] = {0.1f, 0.2f, 0.3f, 0.4f};
  for (const Case& c : cases) {
    begin();
    gfx::EncodeOp to_ram = [](WGPUCommandEncoder, gfx::detail::FramePacket&) {};
    // The operation is set before the copy because it attaches to the pass that the copy seals,
    // not to the continuation.
    gfx::set_next_pass_op(to_ram);
    services_.clear_configs.clear();
    services_.efb_clears.clear();
    gfx::push_efb_copy(nullptr, c.x, c.y, c.w, c.h, c.color, c.alpha, c.depth, color, 0.25f, 6, 1);
    const auto& passes = gfx::current_packet()->passes;
    ASSERT_EQ(passes.size(), 2u) << c.name;
    EXPECT_TRUE(passes[0].sealed) << c.name;
    EXPECT_EQ(passes[0].post_ops.size(), 1u) << c.name << ": the copy to memory follows the copy";
    // The sealed pass keeps the rectangle as it was asked for, -16 and 700 included. Clipping
    // applies only to the clear.
    EXPECT_EQ(passes[0].copy_rect[0], c.x) << c.name;
    const gfx::RenderPass& next = passes[1];
    EXPECT_EQ(next.label, "EFB");
    EXPECT_EQ(next.color[0].clear, c.color_load_clears) << c.name;
    if (c.color_load_clears) EXPECT_EQ(next.color[0].clear_color[2], 0.3f) << c.name;
    EXPECT_EQ(next.depth_clear, c.depth_load_clears) << c.name;
    // The depth value is stored in the continuation even when its depth is loaded, so depth_clear
    // alone tells whether it is used.
    EXPECT_EQ(next.depth_clear_value, 0.25f) << c.name;
    const auto t = types(next);
    if (c.clear_draw) {
      // The three commands are the clear draw and the new pass's viewport and scissor. The draw
      // comes before both, so the scissor restored for the game's draws is set after it.
      ASSERT_EQ(t.size(), 3u) << c.name;
      EXPECT_EQ(t[0], gfx::CommandType::Draw) << c.name << ": the clear draw comes first";
      ASSERT_EQ(services_.clear_configs.size(), 1u) << c.name;
      EXPECT_EQ(services_.clear_configs[0].write_color, c.draw_color) << c.name;
      EXPECT_EQ(services_.clear_configs[0].write_alpha, c.draw_alpha) << c.name;
      EXPECT_EQ(services_.clear_configs[0].write_depth, c.draw_depth) << c.name;
      gfx::ClearRecord rec;
      // The record lies as raw bytes inside the command's payload. Copying it out avoids reading
      // it through a pointer that may be misaligned.
      std::memcpy(&rec, next.commands[0].payload + offsetof(gfx::DrawPayload, data), sizeof rec);
      EXPECT_EQ(rec.pipeline, 77u);
      EXPECT_EQ(rec.x, c.draw_x) << c.name;
      EXPECT_EQ(rec.width, c.draw_w) << c.name;
    } else {
      EXPECT_EQ(t, (std::vector<gfx::CommandType>{gfx::CommandType::SetViewport, gfx::CommandType::SetScissor}))
          << c.name;
    }
    if (c.color || c.depth) {
      ASSERT_EQ(services_.efb_clears.size(), 1u) << c.name;
      EXPECT_NEAR(services_.efb_clears[0].fraction, c.fraction, 1e-6) << c.name;
    }
    end();
  }
  // Each of the five cases flushes once, including the one whose rectangle misses the target.
  EXPECT_EQ(services_.enhanced_flushes, 5);
}

TEST_F(HeadlessFrameTest, EfbCopyInsideAnOffscreenPass) {
  begin();
  gfx::begin_offscreen(64, 64);
  const float color[4] = {};
  gfx::push_efb_copy(nullptr, 0, 0, 64, 64, true, true, true, color, 0.0f, 6, 1);
  // The copy splits the offscreen pass into another offscreen pass and does not fall back to the
  // EFB. The flush and the clear report belong to EFB copies, so neither happens here.
  EXPECT_EQ(gfx::current_packet()->passes.back().label, "Offscreen");
  EXPECT_EQ(services_.enhanced_flushes, 0);
  EXPECT_TRUE(services_.efb_clears.empty());
  gfx::end_offscreen();
  end();
}

TEST(EfbCopyTest, FilterKeys) {
  const uint8_t pass_through[7] = {0, 0, 21, 22, 21, 0, 0};
  const uint8_t blur[7] = {10, 0, 16, 16, 16, 0, 6};
  // The middle three weights add up to 64 and the outer ones to 0, which needs no filtering and
  // gives the key 0.
  EXPECT_EQ(gfx::filter_key_of(pass_through, 0x4), 0u);
  // The key packs three sums, one per byte: 10 + 0 = 10 in the lowest, 16 + 16 + 16 = 48 in the
  // next and 0 + 6 = 6 above them.
  EXPECT_EQ(gfx::filter_key_of(blur, 0x4), (6u << 16) | (48u << 8) | 10u);
  EXPECT_EQ(gfx::filter_key_of(blur, 0x0), 0u) << "filtering off in the accuracy mask";
  for (uint32_t f : {0x11u, 0x13u, 0x16u, 0x30u, 0x39u, 0x3Au, 0x3Cu}) EXPECT_TRUE(gfx::is_depth_copy_format(f)) << f;
  EXPECT_FALSE(gfx::is_depth_copy_format(6));
}

TEST_F(HeadlessFrameTest, BlendVariantsNeverShareAPass) {
  begin();
  gfx::note_pass_usage(false);
  // Noting the same variant again must not split the pass. Only the change to the other one below
  // starts a continuation.
  gfx::note_pass_usage(false);
  EXPECT_EQ(gfx::current_packet()->passes.size(), 1u);
  gfx::note_pass_usage(true);
  ASSERT_EQ(gfx::current_packet()->passes.size(), 2u);
  const gfx::RenderPass& next = gfx::current_packet()->passes[1];
  EXPECT_EQ(next.blend6_usage, 2);
  EXPECT_FALSE(next.color[0].clear) << "a continuation loads";
  EXPECT_FALSE(next.depth_clear);
  end();
}
