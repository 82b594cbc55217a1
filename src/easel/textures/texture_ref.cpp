// Making textures and uploading their levels through the frame's upload recorder; the live counters.
#include "easel/textures/texture_ref.h"

#include "easel/device/gpu.h"
#include "easel/frame/recording.h"
#include "easel/log.h"
#include "easel/textures/texture_convert.h"
#include "easel/textures/texture_format.h"

#include <algorithm>
#include <cstdlib>

namespace easel::gfx {
namespace {

constexpr LogModule Log{"easel::gfx"};

// Changed only by the TextureRef constructor and destructor. The two counters are updated
// separately, so a reader on another thread may see a new count with the old byte total.
std::atomic<uint64_t> g_live_count{0};
std::atomic<uint64_t> g_live_bytes{0};

bool tex_log() {
  // The environment is read once, on the first call; setting the variable later has no effect.
  static const bool on = std::getenv("EASEL_TEX_LOG") != nullptr;
  return on;
}

void log_created(const char* label, uint32_t width, uint32_t height) {
  if (tex_log()) Log.report(EASEL_LOG_INFO, "texture '{}' {}x{} created", label, width, height);
}

// Every maker below goes through here, so their textures are all 2D with one layer and one sample,
// and differ only in usage, size, format and level count.
webgpu::Texture create_texture(const char* label, WGPUTextureUsage usage, uint32_t width, uint32_t height,
                               WGPUTextureFormat format, uint32_t mips) {
  WGPUTextureDescriptor desc{};
  desc.label = webgpu::sv(label);
  desc.usage = usage;
  desc.dimension = WGPUTextureDimension_2D;
  desc.size = {width, height, 1};
  desc.format = format;
  desc.mipLevelCount = mips;
  desc.sampleCount = 1;
  webgpu::Texture texture(wgpuDeviceCreateTexture(webgpu::g_device.get(), &desc));
  log_created(label, width, height);
  return texture;
}

// A 2D view of every level. The component-swizzle views of R8 and RG8 host textures need a feature this
// Dawn build does not have: its flag stays false and those formats are expanded to RGBA8 on the CPU.
webgpu::TextureView create_view(const webgpu::Texture& texture, const char* label, WGPUTextureFormat format,
                                uint32_t mips) {
  // The descriptor only points at these characters, so the string has to outlive the create call
  // below.
  const std::string view_label = fmt::format("{} view", label);
  WGPUTextureViewDescriptor desc{};
  desc.label = {view_label.data(), view_label.size()};
  desc.format = format;
  desc.dimension = WGPUTextureViewDimension_2D;
  desc.baseMipLevel = 0;
  desc.mipLevelCount = mips;
  desc.baseArrayLayer = 0;
  // Undefined leaves the count to WebGPU, which takes one layer for a 2D view.
  desc.arrayLayerCount = WGPU_ARRAY_LAYER_COUNT_UNDEFINED;
  desc.aspect = WGPUTextureAspect_All;
  return webgpu::TextureView(wgpuTextureCreateView(texture.get(), &desc));
}

// Uploads every level from `data` (whole blocks, rows unpadded). Refuses data shorter than the levels;
// returns the bytes used (0 when refused).
uint64_t upload_levels(const TextureRef& t, std::span<const uint8_t> data, const char* what, const char* label) {
  const FormatInfo info = format_info(t.format);
  // A layer count of 0 is treated as 1, here and in the TextureRef constructor, so that the
  // division below and the byte counts hold.
  const uint32_t layers = std::max<uint32_t>(1, t.size.depthOrArrayLayers);
  const uint64_t needed = texture_buffer_size(t.format, t.size.width, t.size.height, t.mip_count);
  // Dividing the data size by the layers avoids a product that could overflow. The saturated size
  // is refused by itself, because it stands for a size that does not fit in 64 bits. This one
  // check covers the whole loop: the levels together take exactly `needed` times the layers.
  if (needed == UINT64_MAX || data.size() / layers < needed) {
    Log.report(EASEL_LOG_ERROR, "{}[{}]: texture needs {} bytes, but given {} bytes; nothing uploaded", what, label,
               needed == UINT64_MAX ? needed : needed * layers, data.size());
    return 0;
  }
  uint64_t offset = 0;
  for (uint32_t level = 0; level < t.mip_count; level++) {
    const uint32_t w = std::max<uint32_t>(1, level >= 32 ? 0 : t.size.width >> level);
    const uint32_t h = std::max<uint32_t>(1, level >= 32 ? 0 : t.size.height >> level);
    // Copies into a compressed texture must cover whole blocks, even where the level is smaller
    // than a block. For BC1 at 8x8, level 2 is 2x2 texels but is copied as 4x4: one block row of 8
    // bytes. For uncompressed formats the block is 1x1 and the rounding changes nothing.
    const uint32_t rounded_w = (w + info.block_width - 1) / info.block_width * info.block_width;
    const uint32_t rounded_h = (h + info.block_height - 1) / info.block_height * info.block_height;
    const uint32_t row_bytes = rounded_w / info.block_width * info.block_bytes;
    const uint32_t block_rows = rounded_h / info.block_height;
    TexelCopyTexture dst;
    dst.texture = t.texture;
    dst.mip_level = level;
    // The source pointer can lead into a conversion result that is local to the calling function
    // and is freed when that function returns.
    push_texture_upload(data.data() + offset, row_bytes, block_rows * layers, std::move(dst),
                        {rounded_w, rounded_h, layers});
    // Widened before multiplying, so the step is not cut to 32 bits. It has to match the per-level
    // size in texture_buffer_size(), or later levels would be read from the wrong place.
    offset += uint64_t{row_bytes} * block_rows * layers;
  }
  return offset;
}

} // namespace

// Takes over the handles and works out byte_size once. The size goes through format_info(), so a
// handle cannot be built for a format that has no block description.
TextureRef::TextureRef(webgpu::Texture texture_, webgpu::TextureView view_, webgpu::TextureView render_view_,
                       WGPUExtent3D size_, WGPUTextureFormat format_, uint32_t mip_count_, uint32_t gx_format_)
    : texture(std::move(texture_)), view(std::move(view_)), render_view(std::move(render_view_)), size(size_),
      format(format_), mip_count(mip_count_), gx_format(gx_format_) {
  const uint64_t bytes = texture_buffer_size(format, size.width, size.height, mip_count);
  const uint64_t layers = std::max<uint32_t>(1, size.depthOrArrayLayers);
  // Saturates like the per-layer size. Even a saturated value leaves the live total right in the
  // end, since unsigned addition wraps and the destructor subtracts the same number.
  byte_size = bytes > UINT64_MAX / layers ? UINT64_MAX : bytes * layers;
  g_live_count.fetch_add(1, std::memory_order_relaxed);
  g_live_bytes.fetch_add(byte_size, std::memory_order_relaxed);
}

TextureRef::~TextureRef() {
  g_live_count.fetch_sub(1, std::memory_order_relaxed);
  // Uses the stored byte_size rather than computing it again; the field must keep its constructed
  // value for the total to balance.
  g_live_bytes.fetch_sub(byte_size, std::memory_order_relaxed);
}

uint64_t live_texture_count() { return g_live_count.load(std::memory_order_relaxed); }
uint64_t live_texture_bytes() { return g_live_bytes.load(std::memory_order_relaxed); }

// Makes the texture first, then checks, converts and uploads the data. A refusal therefore still
// returns a usable handle, to a texture that got no texels, and callers cannot recognise a refusal
// by a null result.
std::shared_ptr<TextureRef> new_static_texture_2d(uint32_t width, uint32_t height, uint32_t mip_count,
                                                  uint32_t gx_format, std::span<const uint8_t> data, bool is_tlut,
                                                  const char* label) {
  const WGPUTextureFormat format = host_texture_format(gx_format, width, height);
  webgpu::Texture texture = create_texture(label, WGPUTextureUsage_CopyDst | WGPUTextureUsage_TextureBinding, width,
                                           height, format, mip_count);
  webgpu::TextureView view = create_view(texture, label, format, mip_count);
  auto ref = std::make_shared<TextureRef>(std::move(texture), std::move(view), webgpu::TextureView{},
                                          WGPUExtent3D{width, height, 1}, format, mip_count, gx_format);
  std::span<const uint8_t> upload = data;
  ConvertResult converted;
  if (gx_format != 0xFFFFFFFF) {
    // The conversion reads exactly the GX bytes of the texture: shorter data is refused before it.
    const uint64_t needed = is_tlut ? uint64_t{width} * 2 : gx_texture_buffer_size(gx_format, width, height, mip_count);
    // A palette entry takes two bytes, so 256 entries need 512. convert_tlut() receives a bare
    // pointer without a length, which makes this the only place where a short palette is caught.
    if (data.size() < needed) {
      Log.report(EASEL_LOG_ERROR, "new_static_texture_2d[{}]: texture needs {} bytes, but given {} bytes; nothing "
                 "uploaded", label, needed, data.size());
      return ref;
    }
    converted = is_tlut ? convert_tlut(gx_format, width, data.data())
                        : convert_texture(gx_format, width, height, mip_count, data);
    // An empty result means there was nothing to convert: the original bytes are uploaded and
    // has_custom_mips stays false. Otherwise `upload` points into `converted`, which is declared
    // outside this block so that it lives through the upload.
    if (converted.data.size() != 0) {
      upload = {converted.data.data(), converted.data.size()};
      ref->has_custom_mips = custom_mip_levels(gx_format, converted);
    }
  }
  const uint64_t used = upload_levels(*ref, upload, "new_static_texture_2d", label);
  // Zero means upload_levels() refused the data and has already logged an error, so the warning is
  // left for data that is longer than needed.
  if (used != 0 && used < upload.size()) {
    Log.report(EASEL_LOG_WARNING, "new_static_texture_2d[{}]: texture used {} bytes, but given {} bytes", label, used,
               upload.size());
  }
  return ref;
}

// The 0xFFFFFFFF stored as GX format makes write_texture() skip the conversion and take its bytes
// as already laid out in `format`.
std::shared_ptr<TextureRef> new_sampled_texture_2d(WGPUTextureFormat format, uint32_t width, uint32_t height,
                                                   uint32_t mip_count, const char* label) {
  webgpu::Texture texture = create_texture(label, WGPUTextureUsage_CopyDst | WGPUTextureUsage_TextureBinding, width,
                                           height, format, mip_count);
  webgpu::TextureView view = create_view(texture, label, format, mip_count);
  return std::make_shared<TextureRef>(std::move(texture), std::move(view), webgpu::TextureView{},
                                      WGPUExtent3D{width, height, 1}, format, mip_count, 0xFFFFFFFFu);
}

// Here `gx_format` is only recorded in the handle and does not choose the host format. RGBA8
// stands in while the render target has no format yet.
std::shared_ptr<TextureRef> new_render_texture(uint32_t width, uint32_t height, uint32_t gx_format,
                                               const char* label) {
  const WGPUTextureFormat format = webgpu::g_render_target.format != WGPUTextureFormat_Undefined
                                       ? webgpu::g_render_target.format
                                       : WGPUTextureFormat_RGBA8Unorm;
  webgpu::Texture texture =
      create_texture(label,
                     WGPUTextureUsage_CopyDst | WGPUTextureUsage_TextureBinding | WGPUTextureUsage_RenderAttachment,
                     width, height, format, 1);
  webgpu::TextureView view = create_view(texture, label, format, 1);
  // Copied before `view` is moved into the handle below; after that move there would be nothing
  // left to copy.
  webgpu::TextureView render_view = view;
  return std::make_shared<TextureRef>(std::move(texture), std::move(view), std::move(render_view),
                                      WGPUExtent3D{width, height, 1}, format, 1, gx_format);
}

// The usage has no CopyDst, so texels cannot be uploaded into such a texture; its contents come
// from render passes. It has one level.
std::shared_ptr<TextureRef> new_dynamic_texture_2d(uint32_t width, uint32_t height, uint32_t gx_format,
                                                   const char* label) {
  const WGPUTextureFormat format = host_texture_format(gx_format);
  webgpu::Texture texture = create_texture(
      label, WGPUTextureUsage_TextureBinding | WGPUTextureUsage_RenderAttachment, width, height, format, 1);
  webgpu::TextureView view = create_view(texture, label, format, 1);
  webgpu::TextureView render_view = view;
  return std::make_shared<TextureRef>(std::move(texture), std::move(view), std::move(render_view),
                                      WGPUExtent3D{width, height, 1}, format, 1, gx_format);
}

// Follows the same steps as new_static_texture_2d() for a texture that already exists, with the
// format, size and level count taken from the handle. There is no palette path. Data that is too
// short returns before anything changes, so the old texels and the mip flag stay.
void write_texture(TextureRef& texture, std::span<const uint8_t> data) {
  std::span<const uint8_t> upload = data;
  ConvertResult converted;
  if (texture.gx_format != 0xFFFFFFFF) {
    const uint64_t needed =
        gx_texture_buffer_size(texture.gx_format, texture.size.width, texture.size.height, texture.mip_count);
    if (data.size() < needed) {
      Log.report(EASEL_LOG_ERROR, "write_texture: texture needs {} bytes, but given {} bytes; nothing uploaded",
                 needed, data.size());
      return;
    }
    converted = convert_texture(texture.gx_format, texture.size.width, texture.size.height, texture.mip_count, data);
    // Set again on each write, because new texels may bring different mip levels than the old
    // ones.
    texture.has_custom_mips = custom_mip_levels(texture.gx_format, converted);
    if (converted.data.size() != 0) upload = {converted.data.data(), converted.data.size()};
  }
  const uint64_t used = upload_levels(texture, upload, "write_texture", "");
  if (used != 0 && used < upload.size()) {
    Log.report(EASEL_LOG_WARNING, "write_texture: texture used {} bytes, but given {} bytes", used, upload.size());
  }
}

} // namespace easel::gfx
