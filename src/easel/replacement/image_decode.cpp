// Replacement sources decoded into GPU-ready images: PNG and DDS files or callback-read bytes, their
// separate mip files, the device's format support and whole-block sizes, and serialised virtual reads.
#include "easel/device/gpu.h"
#include "easel/replacement/engine_state.h"
#include "easel/textures/dds.h"
#include "easel/textures/png.h"
#include "easel/textures/texture_format.h"

#include <bit>
#include <cstring>
#include <functional>

namespace easel::texture {
namespace {

namespace stdfs = std::filesystem;

DecodedImage from_result(gfx::ConvertResult&& r) {
  DecodedImage image;
  image.format = r.format;
  image.width = r.width;
  image.height = r.height;
  image.mips = r.mips;
  image.data = std::move(r.data);
  return image;
}

bool is_png_extension(std::string_view extension) { return iequals(extension, ".png"); }

uint64_t packed_size(uint32_t format, uint32_t width, uint32_t height, uint32_t mips) {
  return gfx::texture_buffer_size(static_cast<WGPUTextureFormat>(format), width, height, mips);
}

// What a mip source gives: nothing there (the search ends quietly), or a decode that failed or worked.
struct MipFetch {
  bool present = false;
  std::optional<DecodedImage> image;
};

// Steps 2 to 6 of a full load: format support, whole blocks, then the separate mip files.
std::optional<DecodedImage> finish_load(DecodedImage base, const std::string& name,
                                        const std::function<MipFetch(uint32_t)>& fetch_mip,
                                        const std::function<std::string(uint32_t)>& mip_name) {
  if (!format_supported(base.format)) {
    Log.report(EASEL_LOG_WARNING, "texture_replacement: failed to load texture {} due to unsupported format: {}",
               name, base.format);
    return std::nullopt;
  }
  if (!check_block_alignment(base.format, base.width, base.height, name)) return std::nullopt;
  if (base.mips >= 2) return base;

  // A full chain is the most a texture can hold: the search stops there.
  const uint32_t chain = std::bit_width(std::max(base.width, base.height));
  std::vector<DecodedImage> mips;
  for (uint32_t n = 1; n < chain; n++) {
    MipFetch f = fetch_mip(n);
    if (!f.present) break;
    if (!f.image) {
      Log.report(EASEL_LOG_WARNING, "texture_replacement: could not load mip {}", mip_name(n));
      break;
    }
    DecodedImage& m = *f.image;
    const uint32_t w = std::max<uint32_t>(1, base.width >> n), h = std::max<uint32_t>(1, base.height >> n);
    if (m.format != base.format || m.width != w || m.height != h) {
      Log.report(EASEL_LOG_WARNING, "texture_replacement: expected {}x{} for mip {}, got {}x{}", w, h, mip_name(n),
                 m.width, m.height);
      break;
    }
    if (m.mips > 1 && !keep_first_level(m)) {
      Log.report(EASEL_LOG_WARNING, "texture_replacement: could not slice first mip {}", mip_name(n));
      break;
    }
    mips.push_back(std::move(m));
  }
  if (mips.empty()) return base;

  const auto levels = static_cast<uint32_t>(1 + mips.size());
  const uint64_t total = packed_size(base.format, base.width, base.height, levels);
  uint64_t collected = base.data.size();
  for (const DecodedImage& m : mips) collected += m.data.size();
  if (collected != total || total > 0xFFFFFFFFull) return std::nullopt;
  DecodedImage out;
  out.format = base.format;
  out.width = base.width;
  out.height = base.height;
  out.mips = levels;
  if (!out.data.append(base.data.data(), base.data.size(), 0)) return std::nullopt;
  for (const DecodedImage& m : mips) {
    if (!out.data.append(m.data.data(), m.data.size(), 0)) return std::nullopt;
  }
  return out;
}

} // namespace

bool format_supported(uint32_t format) {
  if (format >= WGPUTextureFormat_BC1RGBAUnorm && format <= WGPUTextureFormat_BC7RGBAUnormSrgb) {
    return webgpu::g_has_bc_compression;
  }
  if (format >= WGPUTextureFormat_ASTC4x4Unorm && format <= WGPUTextureFormat_ASTC12x12UnormSrgb) {
    return webgpu::g_has_astc_compression;
  }
  return true;
}

bool check_block_alignment(uint32_t format, uint32_t width, uint32_t height, const std::string& name) {
  const gfx::FormatInfo info = gfx::format_info(static_cast<WGPUTextureFormat>(format));
  const bool whole = width != 0 && height != 0 &&
                     (!info.compressed || (width % info.block_width == 0 && height % info.block_height == 0));
  if (!whole) {
    Log.report(EASEL_LOG_WARNING,
               "texture_replacement: failed to load texture {} because {}x{} is not aligned to {}x{} texel blocks for "
               "format {}",
               name, width, height, info.block_width, info.block_height, format);
  }
  return whole;
}

bool keep_first_level(DecodedImage& image) {
  const uint64_t first = packed_size(image.format, image.width, image.height, 1);
  if (image.data.size() < first) return false;
  gfx::ByteBuffer level;
  if (!level.append(image.data.data(), static_cast<uint32_t>(first), 0)) return false;
  image.data = std::move(level);
  image.mips = 1;
  return true;
}

std::optional<DecodedImage> decode_file(const stdfs::path& path) {
  std::optional<gfx::ConvertResult> r = is_png_extension(path.extension().native()) ? gfx::png::load_png_file(path)
                                                                                      : gfx::load_dds_file(path);
  if (!r) return std::nullopt;
  return from_result(std::move(*r));
}

std::optional<DecodedImage> decode_virtual(const std::string& name, std::span<const uint8_t> bytes) {
  const size_t dot = name.rfind('.');
  const bool png = dot != std::string::npos && is_png_extension(std::string_view(name).substr(dot));
  std::optional<gfx::ConvertResult> r = png ? gfx::png::decode_png(bytes) : gfx::load_dds(bytes);
  if (!r) return std::nullopt;
  return from_result(std::move(*r));
}

std::string virtual_mip_name(const std::string& name, uint32_t level) {
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    return fmt::format("{}_mip{}{}", name.substr(0, dot), level, name.substr(dot));
  }
  return fmt::format("{}_mip{}", name, level);
}

std::optional<DecodedImage> load_replacement_file(const stdfs::path& path) {
  const std::string name = utf8(path);
  std::optional<DecodedImage> base = decode_file(path);
  if (!base) {
    Log.report(EASEL_LOG_WARNING, "texture_replacement: failed to load texture {}", name);
    return std::nullopt;
  }
  const stdfs::path folder = path.parent_path();
  const std::string stem = path.stem().native(), extension = path.extension().native();
  auto mip_path = [&](uint32_t n) { return folder / fmt::format("{}_mip{}{}", stem, n, extension); };
  return finish_load(
      std::move(*base), name,
      [&](uint32_t n) {
        std::error_code ec;
        const stdfs::path p = mip_path(n);
        if (!stdfs::is_regular_file(p, ec)) return MipFetch{};
        return MipFetch{true, decode_file(p)};
      },
      [&](uint32_t n) { return utf8(mip_path(n)); });
}

std::optional<DecodedImage> load_replacement_virtual(const std::string& name, ReadCallback read,
                                                     const std::shared_ptr<VirtualReadState>& state) {
  std::vector<uint8_t> bytes;
  std::optional<DecodedImage> base;
  if (virtual_read(state, read, name, bytes)) base = decode_virtual(name, bytes);
  if (!base) {
    Log.report(EASEL_LOG_WARNING, "texture_replacement: failed to load texture {}", name);
    return std::nullopt;
  }
  return finish_load(
      std::move(*base), name,
      [&](uint32_t n) {
        const std::string mip = virtual_mip_name(name, n);
        std::vector<uint8_t> mip_bytes;
        if (!virtual_read(state, read, mip, mip_bytes)) return MipFetch{};
        return MipFetch{true, decode_virtual(mip, mip_bytes)};
      },
      [&](uint32_t n) { return virtual_mip_name(name, n); });
}

bool virtual_read(const std::shared_ptr<VirtualReadState>& state, ReadCallback read, const std::string& name,
                  std::vector<uint8_t>& out) {
  if (!state || read.function == nullptr) return false;
  {
    std::unique_lock lock(state->mutex);
    if (state->cancelled) return false;
    while (state->busy) {
      state->changed.wait(lock);
      if (state->cancelled) return false;
    }
    state->busy = true;
  }
  bool ok = false;
  try {
    ok = read.function(read.user, name, out);
  } catch (...) {
    Log.report(EASEL_LOG_WARNING, "texture_replacement: virtual read callback threw for {}", name);
    ok = false;
  }
  bool cancelled;
  {
    std::lock_guard lock(state->mutex);
    cancelled = state->cancelled;
    state->busy = false;
  }
  state->changed.notify_all();
  return ok && !cancelled;
}

void cancel_read(const std::shared_ptr<VirtualReadState>& state) {
  {
    std::lock_guard lock(state->mutex);
    state->cancelled = true;
  }
  state->changed.notify_all();
}

void wait_read_idle(const std::shared_ptr<VirtualReadState>& state) {
  std::unique_lock lock(state->mutex);
  state->changed.wait(lock, [&] { return !state->busy; });
}

} // namespace easel::texture
