// One replacement image, a file or the bytes a read callback gave, judged by its header before any texel
// is read, and its levels decoded later straight into memory sized from that header.
#include "easel/replacement/engine_state.h"
#include "easel/replacement/file_walk.h"
#include "easel/textures/dds.h"
#include "easel/textures/png.h"
#include "files/regular_file.h"
#include "files/regular_stream.h"

#include <cerrno>
#include <cstring>

namespace easel::texture {
namespace {

// Decides the decoder by the last extension, in either case: "A.PNG" is a PNG, while a name
// without a dot or with another ending is read as DDS.
bool png_name(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && iequals(name.substr(dot), ".png");
}

} // namespace

fs::IoStream open_replacement_file(const std::filesystem::path& path, const std::filesystem::path& within,
                                   bool* missing) {
  if (missing != nullptr) *missing = false;
  const fs::OpenResult r = fs::open_regular(path.c_str(), O_RDONLY);
  if (!r) {
    // Silence needs both a caller that passed `missing` and ENOENT; other failures, and absence
    // without the pointer, are logged.
    if (missing != nullptr && r.kind == 0 && r.error == ENOENT) {
      *missing = true;
    } else {
      Log.report(EASEL_LOG_WARNING, "texture_replacement: {}", fs::open_failure(utf8(path), r));
    }
    return {};
  }
  if (!within.empty()) {
    // Judged by what was opened: a link of the pack that leads out, now or since the scan, is not read.
    const std::optional<std::filesystem::path> at = descriptor_location(r.fd);
    if (!at || !lies_inside(*at, within)) {
      Log.report(EASEL_LOG_WARNING, "texture_replacement: {} leads outside its pack (to {}), not loaded", utf8(path),
                 at ? utf8(*at) : std::string("an unknown place"));
      ::close(r.fd);
      return {};
    }
  }
  return fs::IoStream(fs::stream_from_fd(r.fd, "rb"));
}

void ImageSource::judge() {
  // After a failed open the head stays unset, which is how load_chain learns of it.
  if (!in_memory_ && !stream_) return;
  if (png_) {
    const std::optional<gfx::png::PngSize> size =
        in_memory_ ? gfx::png::probe_png(bytes_) : gfx::png::probe_png_stream(stream_.get(), utf8(path_));
    if (!size) return;
    head_ = ImageHead{static_cast<uint32_t>(WGPUTextureFormat_RGBA8Unorm), size->width, size->height, 1};
    // Widened before multiplying: 65536x65536 texels of 4 bytes are 17179869184 bytes, more than
    // 32 bits hold.
    level_bytes_ = uint64_t{size->width} * 4 * size->height;
    return;
  }
  const std::optional<gfx::DdsFileLayout> layout =
      in_memory_ ? gfx::probe_dds(bytes_, UINT32_MAX) : gfx::probe_dds_stream(stream_.get(), UINT32_MAX);
  if (!layout) return;
  const gfx::DdsHeaderInfo& h = layout->header;
  head_ = ImageHead{h.format, h.width, h.height, h.mips};
  // The offset skips the header, so that decode_into can go straight to the texels.
  offset_ = layout->range.offset;
  level_bytes_ = layout->range.size;
}

ImageSource ImageSource::file(const std::filesystem::path& path, const std::filesystem::path& within) {
  return file(path, open_replacement_file(path, within));
}

ImageSource ImageSource::file(const std::filesystem::path& path, fs::IoStream stream) {
  ImageSource s;
  s.path_ = path;
  s.stream_ = std::move(stream);
  s.png_ = png_name(path.filename().native());
  // Must come last: the judging needs the stream, the path and the chosen decoder to be set.
  s.judge();
  return s;
}

ImageSource ImageSource::bytes(const std::string& name, std::vector<uint8_t> bytes) {
  ImageSource s;
  s.in_memory_ = true;
  s.png_ = png_name(name);
  s.bytes_ = std::move(bytes);
  s.judge();
  return s;
}

bool ImageSource::decode_into(std::span<uint8_t> out) const {
  // Refuses a span larger than the header promised. For DDS data a smaller span is allowed and
  // gets the first bytes of the range.
  if (!head_ || out.size() > level_bytes_) return false;
  if (png_) {
    return in_memory_ ? gfx::png::decode_png_into(bytes_, out)
                      : gfx::png::load_png_stream_into(stream_.get(), utf8(path_), out);
  }
  if (!in_memory_) return gfx::read_dds_stream_bytes(stream_.get(), offset_, out);
  // Stays in bounds only while the range found by the probe lies within bytes_, so the bytes must
  // not change after judge().
  std::memcpy(out.data(), bytes_.data() + offset_, out.size());
  return true;
}

} // namespace easel::texture
