// One replacement image, a file or the bytes a read callback gave, judged by its header before any texel
// is read, and its levels decoded later straight into memory sized from that header.
#include "easel/replacement/engine_state.h"
#include "easel/textures/dds.h"
#include "easel/textures/png.h"

#include <cstring>

namespace easel::texture {
namespace {

bool png_name(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && iequals(name.substr(dot), ".png");
}

ImageHead png_head(const gfx::png::PngSize& size) {
  return {static_cast<uint32_t>(WGPUTextureFormat_RGBA8Unorm), size.width, size.height, 1};
}

ImageHead dds_head(const gfx::DdsHeaderInfo& h) { return {h.format, h.width, h.height, h.mips}; }

} // namespace

ImageSource ImageSource::file(const std::filesystem::path& path) {
  ImageSource s;
  s.path_ = path;
  s.png_ = png_name(path.filename().native());
  if (s.png_) {
    if (const std::optional<gfx::png::PngSize> size = gfx::png::probe_png_file(path)) {
      s.head_ = png_head(*size);
      s.level_bytes_ = uint64_t{size->width} * 4 * size->height;
    }
  } else if (const std::optional<gfx::DdsFileLayout> layout = gfx::probe_dds_file(path, UINT32_MAX)) {
    s.head_ = dds_head(layout->header);
    s.offset_ = layout->range.offset;
    s.level_bytes_ = layout->range.size;
  }
  return s;
}

ImageSource ImageSource::bytes(const std::string& name, std::vector<uint8_t> bytes) {
  ImageSource s;
  s.in_memory_ = true;
  s.png_ = png_name(name);
  s.bytes_ = std::move(bytes);
  if (s.png_) {
    if (const std::optional<gfx::png::PngSize> size = gfx::png::probe_png(s.bytes_)) {
      s.head_ = png_head(*size);
      s.level_bytes_ = uint64_t{size->width} * 4 * size->height;
    }
    return s;
  }
  const std::optional<gfx::DdsHeaderInfo> h = gfx::parse_dds_header(s.bytes_);
  if (!h) return s;
  const std::optional<gfx::DdsLevelRange> range = gfx::locate_dds_level(*h, UINT32_MAX);
  if (!range || range->offset > s.bytes_.size() || range->size > s.bytes_.size() - range->offset) return s;
  s.head_ = dds_head(*h);
  s.offset_ = range->offset;
  s.level_bytes_ = range->size;
  return s;
}

bool ImageSource::decode_into(std::span<uint8_t> out) const {
  if (!head_ || out.size() > level_bytes_) return false;
  if (png_) {
    return in_memory_ ? gfx::png::decode_png_into(bytes_, out) : gfx::png::load_png_file_into(path_, out);
  }
  if (!in_memory_) return gfx::read_dds_file_bytes(path_, offset_, out);
  std::memcpy(out.data(), bytes_.data() + offset_, out.size());
  return true;
}

} // namespace easel::texture
