// PNG decoding and encoding for texture replacements and dumps; libpng itself runs in png_codec.c.
#include "easel/textures/png.h"

#include "easel/fs.h"
#include "easel/log.h"
#include "easel/textures/png_codec.h"
#include "easel/textures/texture_format.h"

#include <memory>

namespace easel::gfx::png {
namespace {

constexpr LogModule Log{"easel::gfx::png"};

struct PngFree {
  void operator()(uint8_t* p) const { tk_png_free(p); }
};

} // namespace

std::optional<ConvertResult> decode_png(std::span<const uint8_t> bytes) {
  uint8_t* raw = nullptr;
  uint32_t width = 0, height = 0;
  const TkPngStatus status =
      tk_png_decode(bytes.data(), bytes.size(), max_texture_dimension(), kMaxDecodedBytes, &raw, &width, &height);
  const std::unique_ptr<uint8_t, PngFree> pixels(raw);
  switch (status) {
  case TK_PNG_OK: break;
  case TK_PNG_CREATE_READ_FAILED: Log.report(EASEL_LOG_ERROR, "png_create_read_struct failed"); return std::nullopt;
  case TK_PNG_CREATE_INFO_FAILED: Log.report(EASEL_LOG_ERROR, "png_create_info_struct failed"); return std::nullopt;
  case TK_PNG_IHDR_FAILED: Log.report(EASEL_LOG_ERROR, "libpng unable to read IHDR"); return std::nullopt;
  case TK_PNG_TOO_LARGE:
    Log.report(EASEL_LOG_ERROR, "PNG image larger than {} bytes refused", kMaxDecodedBytes);
    return std::nullopt;
  case TK_PNG_NO_MEMORY: Log.report(EASEL_LOG_ERROR, "out of memory decoding a PNG image"); return std::nullopt;
  default: Log.report(EASEL_LOG_ERROR, "libpng encountered an error"); return std::nullopt;
  }
  ConvertResult r;
  r.format = WGPUTextureFormat_RGBA8Unorm;
  r.width = width;
  r.height = height;
  r.mips = 1;
  // The cap keeps the size within 32 bits.
  r.data.append(pixels.get(), width * 4 * height, 0);
  return r;
}

bool encode_png(uint32_t width, uint32_t height, std::span<const uint8_t> pixels, std::vector<uint8_t>& out) {
  out.clear();
  if (width == 0 || height == 0 || pixels.size() / 4 / width < height) return false;
  uint8_t* raw = nullptr;
  size_t size = 0;
  if (tk_png_encode(width, height, pixels.data(), &raw, &size) != TK_PNG_OK) return false;
  const std::unique_ptr<uint8_t, PngFree> file(raw);
  out.assign(raw, raw + size);
  return true;
}

bool save_png(const std::filesystem::path& path, uint32_t width, uint32_t height, std::span<const uint8_t> pixels) {
  std::vector<uint8_t> file;
  return encode_png(width, height, pixels, file) && fs::write_file_bytes(path, file);
}

std::optional<ConvertResult> load_png_file(const std::filesystem::path& path) {
  const std::optional<std::vector<uint8_t>> bytes = fs::read_file(path);
  if (!bytes) {
    std::string name;
    try {
      name = fs::path_to_utf8(path);
    } catch (const std::exception&) {
      name = path.string();
    }
    Log.report(EASEL_LOG_ERROR, "failed to open file: {}", name);
    return std::nullopt;
  }
  return decode_png(*bytes);
}

} // namespace easel::gfx::png
