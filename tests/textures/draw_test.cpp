// Textures drawn on the software Vulkan driver under the tests' X server: texture objects loaded through a
// host GX command stream, resolved and sampled into a quad, and copies converted through palettes on the
// GPU; the pixels are read back and compared with the texels the CPU decoders and palettes give.
#include "easel/device/gpu.h"
#include "easel/gx/gpu/gx_pipelines.h"
#include "easel/gx/processor.h"
#include "easel/gx/shader/shader_gen.h"
#include "easel/gx/stream.h"
#include "easel/textures/gx_texture_formats.h"
#include "easel/textures/texture_convert.h"
#include "easel/textures/texture_ref.h"
#include "support/cleared_pass.h"
#include "texture_fixture.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

using namespace easel::gfx;
using easel::gx::g_gxState;
namespace rw = easel::gfx::render_worker;
namespace wg = easel::webgpu;

namespace {

// A command stream as the host GX API writes it: big-endian register loads and extension commands.
struct Stream {
  std::vector<uint8_t> bytes;
  void u8(uint8_t v) { bytes.push_back(v); }
  void u16(uint16_t v) { u8(static_cast<uint8_t>(v >> 8)), u8(static_cast<uint8_t>(v)); }
  void u32(uint32_t v) { u16(static_cast<uint16_t>(v >> 16)), u16(static_cast<uint16_t>(v)); }
  void u64(uint64_t v) { u32(static_cast<uint32_t>(v >> 32)), u32(static_cast<uint32_t>(v)); }
  void bp(uint8_t reg, uint32_t value) {
    u8(0x61);
    u32(uint32_t{reg} << 24 | (value & 0xFFFFFF));
  }
  /// The register writes and the load command of one texture object (nearest filters, clamped).
  void load_texture(uint8_t map, uint64_t data, uint32_t width, uint32_t height, uint32_t format, uint32_t tlut,
                    uint32_t id) {
    bp(static_cast<uint8_t>(0x80 + map), 0);
    bp(static_cast<uint8_t>(0x84 + map), 0);
    bp(static_cast<uint8_t>(0x88 + map), (width - 1) | (height - 1) << 10 | format << 20);
    u8(easel::gx::GX_EASEL_CMD);
    u16(easel::gx::GX_EASEL_LOAD_TEXTURE);
    u8(map);
    u64(data);
    u32(0), u32(0), u32(0xFFFFFFFF); // size and format from the image register
    u32(tlut);
    u8(0);
    u32(id), u32(1);
    u64(0);
  }
  void load_tlut(uint8_t slot, uint64_t data, uint32_t format, uint16_t entries, uint32_t id) {
    u8(easel::gx::GX_EASEL_CMD);
    u16(easel::gx::GX_EASEL_LOAD_TLUT);
    u8(slot);
    u64(data);
    u32(format);
    u16(entries);
    u32(id), u32(1);
  }
};

constexpr const char* kQuadShader = R"(
struct VertexOutput {
  @builtin(position) pos: vec4f,
  @location(0) uv: vec2f,
};
@vertex fn vs_main(@builtin(vertex_index) vi: u32) -> VertexOutput {
  var positions = array(vec2f(-1.0, 1.0), vec2f(-1.0, -3.0), vec2f(3.0, 1.0));
  var uvs = array(vec2f(0.0, 0.0), vec2f(0.0, 2.0), vec2f(2.0, 0.0));
  var out: VertexOutput;
  out.pos = vec4f(positions[vi], 0.0, 1.0);
  out.uv = uvs[vi];
  return out;
}
@group(0) @binding(0) var samp: sampler;
@group(0) @binding(1) var tex: texture_2d<f32>;
@fragment fn fs_main(in: VertexOutput) -> @location(0) vec4f {
  return textureSample(tex, samp, in.uv);
}
)";

// Expands a 5- or 6-bit channel the way the console does.
uint8_t expand5(uint32_t v) { return static_cast<uint8_t>(v << 3 | v >> 2); }
uint8_t expand6(uint32_t v) { return static_cast<uint8_t>(v << 2 | v >> 4); }
std::array<uint8_t, 4> rgb565(uint16_t v) { return {expand5(v >> 11), expand6((v >> 5) & 0x3F), expand5(v & 0x1F), 255}; }

class Display : public textest::TextureTest {
protected:
  void SetUp() override { start(true); }

  /// Samples `view` with the sampler of bound record `map` into a w x h RGBA8 target and reads it back.
  std::vector<uint8_t> draw_quad(WGPUTextureView view, const easel::gx::BoundTexture& bound, uint32_t w, uint32_t h) {
    std::vector<uint8_t> pixels;
    const WGPUSamplerDescriptor sampler_desc = make_sampler_descriptor(bound);
    rw::submit_task([&] {
      WGPUDevice device = wg::g_device.get();
      WGPUShaderSourceWGSL wgsl{};
      wgsl.chain.sType = WGPUSType_ShaderSourceWGSL;
      wgsl.code = wg::sv(kQuadShader);
      WGPUShaderModuleDescriptor md{};
      md.nextInChain = &wgsl.chain;
      wg::ShaderModule module(wgpuDeviceCreateShaderModule(device, &md));
      WGPUColorTargetState target{};
      target.format = WGPUTextureFormat_RGBA8Unorm;
      target.writeMask = WGPUColorWriteMask_All;
      WGPUFragmentState fragment{};
      fragment.module = module.get();
      fragment.entryPoint = wg::sv("fs_main");
      fragment.targetCount = 1;
      fragment.targets = &target;
      WGPURenderPipelineDescriptor pd{};
      pd.vertex.module = module.get();
      pd.vertex.entryPoint = wg::sv("vs_main");
      pd.fragment = &fragment;
      pd.primitive.topology = WGPUPrimitiveTopology_TriangleList;
      pd.multisample.count = 1;
      pd.multisample.mask = 0xFFFFFFFF;
      wg::RenderPipeline pipeline(wgpuDeviceCreateRenderPipeline(device, &pd));
      wg::Sampler sampler(wgpuDeviceCreateSampler(device, &sampler_desc));
      wg::BindGroupLayout layout(wgpuRenderPipelineGetBindGroupLayout(pipeline.get(), 0));
      std::array<WGPUBindGroupEntry, 2> entries{};
      entries[0].binding = 0;
      entries[0].sampler = sampler.get();
      entries[1].binding = 1;
      entries[1].textureView = view;
      WGPUBindGroupDescriptor bd{};
      bd.layout = layout.get();
      bd.entryCount = entries.size();
      bd.entries = entries.data();
      wg::BindGroup group(wgpuDeviceCreateBindGroup(device, &bd));

      WGPUTextureDescriptor td{};
      td.usage = WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc;
      td.dimension = WGPUTextureDimension_2D;
      td.size = {w, h, 1};
      td.format = WGPUTextureFormat_RGBA8Unorm;
      td.mipLevelCount = 1;
      td.sampleCount = 1;
      wg::Texture out(wgpuDeviceCreateTexture(device, &td));
      wg::TextureView out_view(wgpuTextureCreateView(out.get(), nullptr));

      wg::CommandEncoder enc(wgpuDeviceCreateCommandEncoder(device, nullptr));
      WGPURenderPassEncoder pass = tktest::beginClearedPass(enc.get(), out_view.get());
      wgpuRenderPassEncoderSetPipeline(pass, pipeline.get());
      wgpuRenderPassEncoderSetBindGroup(pass, 0, group.get(), 0, nullptr);
      wgpuRenderPassEncoderDraw(pass, 3, 1, 0, 0);
      wgpuRenderPassEncoderEnd(pass);
      wgpuRenderPassEncoderRelease(pass);

      const uint32_t row = (w * 4 + 255) / 256 * 256;
      WGPUBufferDescriptor bufd{};
      bufd.usage = WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst;
      bufd.size = uint64_t{row} * h;
      wg::Buffer buf(wgpuDeviceCreateBuffer(device, &bufd));
      WGPUTexelCopyTextureInfo from{};
      from.texture = out.get();
      from.aspect = WGPUTextureAspect_All;
      WGPUTexelCopyBufferInfo to{};
      to.buffer = buf.get();
      to.layout.bytesPerRow = row;
      to.layout.rowsPerImage = h;
      const WGPUExtent3D extent{w, h, 1};
      wgpuCommandEncoderCopyTextureToBuffer(enc.get(), &from, &to, &extent);
      wg::CommandBuffer cmd(wgpuCommandEncoderFinish(enc.get(), nullptr));
      WGPUCommandBuffer raw = cmd.get();
      wgpuQueueSubmit(wg::g_queue.get(), 1, &raw);
      WGPUBufferMapCallbackInfo cb{};
      cb.mode = WGPUCallbackMode_WaitAnyOnly;
      cb.callback = [](WGPUMapAsyncStatus, WGPUStringView, void*, void*) {};
      WGPUFutureWaitInfo wait{wgpuBufferMapAsync(buf.get(), WGPUMapMode_Read, 0, bufd.size, cb), 0};
      wgpuInstanceWaitAny(wg::g_instance.get(), 1, &wait, UINT64_MAX);
      const auto* mapped = static_cast<const uint8_t*>(wgpuBufferGetConstMappedRange(buf.get(), 0, bufd.size));
      if (mapped == nullptr) return;
      pixels.resize(size_t{w} * h * 4);
      for (uint32_t y = 0; y < h; y++) std::memcpy(&pixels[size_t{y} * w * 4], mapped + size_t{y} * row, w * 4);
      wgpuBufferUnmap(buf.get());
    });
    rw::wait_idle();
    return pixels;
  }

  static std::array<uint8_t, 4> pixel(const std::vector<uint8_t>& px, uint32_t w, uint32_t x, uint32_t y) {
    const size_t i = (size_t{y} * w + x) * 4;
    return {px[i], px[i + 1], px[i + 2], px[i + 3]};
  }
};

// One process may make devices of different limits in turn (Dawn's null device grants 64 bytes of
// immediates, its Vulkan devices 16): whether draws carry their Immediate block as immediates is
// decided again for each device, so the pipelines of the second are made in its form.
class DeviceAfterDevice : public textest::TextureTest {};

TEST_F(DeviceAfterDevice, ImmediatesAreDecidedForEachDevice) {
  start(false);
  EXPECT_EQ(gx_uses_immediates(), current_gx_shader_options().immediates) << "null device";
  TearDown();
  started_ = false;
  start(true);
  if (IsSkipped()) return;
  EXPECT_EQ(gx_uses_immediates(), current_gx_shader_options().immediates) << "Vulkan device";
}

TEST_F(Display, TexturedQuadFromAHostStream) {
  // Map 0: a 16x8 I8 texture (two tiles across, two down); map 1: a 16x8 C4 texture over a 16-entry RGB565
  // palette in slot 3.
  constexpr uint32_t W = 16, H = 8;
  uint8_t* i8 = guest_bytes(0x1000);
  for (uint32_t i = 0; i < W * H; i++) i8[i] = static_cast<uint8_t>(i * 37 + 5);
  uint8_t* c4 = guest_bytes(0x2000);
  for (uint32_t i = 0; i < W * H / 2; i++) c4[i] = static_cast<uint8_t>(i * 29 + 3);
  uint8_t* tlut = guest_bytes(0x3000);
  std::array<uint16_t, 16> palette{};
  for (uint32_t i = 0; i < 16; i++) {
    palette[i] = static_cast<uint16_t>(0x1234 * (i + 1) + 0x0841 * i);
    tlut[2 * i] = static_cast<uint8_t>(palette[i] >> 8);
    tlut[2 * i + 1] = static_cast<uint8_t>(palette[i]);
  }

  Stream s;
  s.load_texture(0, guest(0x1000), W, H, GX_TF_I8, 0, 11);
  s.load_tlut(3, guest(0x3000), GX_TL_RGB565, 16, 21);
  s.load_texture(1, guest(0x2000), W, H, GX_TF_C4, 3, 12);
  ASSERT_EQ(static_cast<uint32_t>(easel::gx::process_stream(s.bytes.data(), static_cast<uint32_t>(s.bytes.size()), 0)),
            s.bytes.size());
  resolve_bound_textures(0x3);
  const auto i8_tex = g_gxState.boundTextures[0].texture;
  const auto c4_tex = g_gxState.boundTextures[1].texture;
  ASSERT_TRUE(i8_tex && c4_tex);
  end_frame(true); // the uploads
  rw::wait_idle();

  const std::vector<uint8_t> a = draw_quad(i8_tex->view.get(), g_gxState.boundTextures[0], W, H);
  const std::vector<uint8_t> b = draw_quad(c4_tex->view.get(), g_gxState.boundTextures[1], W, H);
  ASSERT_EQ(a.size(), W * H * 4);
  ASSERT_EQ(b.size(), W * H * 4);
  for (uint32_t y = 0; y < H; y++) {
    for (uint32_t x = 0; x < W; x++) {
      // I8 tiles are 8x4 (32 bytes), C4 tiles 8x8 (32 bytes, high nibble first), both row-major.
      const uint8_t v = i8[((y / 4) * 2 + x / 8) * 32 + (y % 4) * 8 + x % 8];
      EXPECT_EQ(pixel(a, W, x, y), (std::array<uint8_t, 4>{v, v, v, v})) << x << "," << y;
      const uint8_t byte = c4[(x / 8) * 32 + y * 4 + (x % 8) / 2];
      const uint32_t index = x % 2 == 0 ? byte >> 4 : byte & 0xF;
      EXPECT_EQ(pixel(b, W, x, y), rgb565(palette[index])) << x << "," << y;
    }
  }
}

TEST_F(Display, CopiesSampledThroughPalettesAreConvertedOnTheGpu) {
  // A 16x16 copy whose texels hold every 8-bit value in red (and green and blue, so either render-target
  // channel order reads the same).
  constexpr uint32_t N = 16;
  auto copy = std::make_shared<CopyTexture>();
  copy->texture = new_render_texture(N, N, GX_TF_RGBA8, "Copy");
  copy->copy_count = 1;
  std::vector<uint8_t> texels(N * N * 4);
  for (uint32_t i = 0; i < N * N; i++) {
    std::memset(&texels[i * 4], static_cast<int>(i), 3);
    texels[i * 4 + 3] = 255;
  }
  TexelCopyTexture dst;
  dst.texture = copy->texture->texture;
  push_texture_upload(texels.data(), N * 4, N, std::move(dst), {N, N, 1});
  const uint64_t destination = guest(0x10000);
  g_gxState.copyTextures[destination] = copy;
  next_frame(true);

  // 256 RGB565 entries, all different.
  uint8_t* tlut = guest_bytes(0x4000);
  for (uint32_t i = 0; i < 256; i++) {
    const uint16_t v = static_cast<uint16_t>(i * 257);
    tlut[2 * i] = static_cast<uint8_t>(v >> 8);
    tlut[2 * i + 1] = static_cast<uint8_t>(v);
  }
  Stream s;
  s.load_tlut(0, guest(0x4000), GX_TL_RGB565, 256, 30);
  s.load_texture(0, destination, N, N, GX_TF_C8, 0, 0);
  s.load_texture(1, destination, N, N, GX_TF_C4, 0, 0);
  ASSERT_EQ(static_cast<uint32_t>(easel::gx::process_stream(s.bytes.data(), static_cast<uint32_t>(s.bytes.size()), 0)),
            s.bytes.size());
  resolve_bound_textures(0x3);
  const auto c8 = g_gxState.boundTextures[0].texture;
  const auto c4 = g_gxState.boundTextures[1].texture;
  ASSERT_TRUE(c8 && c4);
  ASSERT_NE(c8, c4);
  end_frame(true); // the conversions run before the frame's pass
  rw::wait_idle();

  const std::vector<uint8_t> a = draw_quad(c8->view.get(), g_gxState.boundTextures[0], N, N);
  const std::vector<uint8_t> b = draw_quad(c4->view.get(), g_gxState.boundTextures[1], N, N);
  ASSERT_EQ(a.size(), N * N * 4);
  ASSERT_EQ(b.size(), N * N * 4);
  for (uint32_t i = 0; i < N * N; i++) {
    // 8-bit indices read every entry (1.0 reads 255); 4-bit ones the nearest of 16 (value / 17, rounded).
    EXPECT_EQ(pixel(a, N, i % N, i / N), rgb565(static_cast<uint16_t>(i * 257))) << i;
    const uint32_t nibble = (i + 8) / 17;
    EXPECT_EQ(pixel(b, N, i % N, i / N), rgb565(static_cast<uint16_t>(nibble * 257))) << i;
  }
}

} // namespace
