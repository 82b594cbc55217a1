// DDS reading and writing. Every size is 64-bit and checked: a crafted header is refused, never read
// past its bytes or allowed to ask for unbounded memory.
#include "easel/textures/dds.h"

#include "easel/textures/texture_format.h"
#include "files/fs.h"

#include <SDL3/SDL_iostream.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace easel::gfx {
namespace {

// Turns DDS bytes into a checked description, picks the run of mip levels that fits a size limit,
// and loads just those bytes; it also writes single-level RGBA8 files. Each loader goes through
// parse_dds_header first, and those with a limit then use locate_dds_level to get an offset and
// size. The probe functions confirm that this range lies inside the data, and the level loaders
// rely on that check. The functions taking a path open the file and pass it to their stream
// counterparts. Refused input gives an empty optional or false.
constexpr uint32_t kMagic = 0x20534444; // "DDS "
// The four magic bytes plus the 124-byte header; the DX10 extension adds another 20, which gives
// the 148 below.
constexpr uint32_t kHeaderBytes = 128;
constexpr uint32_t kDx10HeaderBytes = 148;
constexpr uint32_t kFlagMipCount = 0x20000;
constexpr uint32_t kPixelFourCC = 0x4;
constexpr uint32_t kPixelRgb = 0x40;
constexpr uint32_t kCapsComplex = 0x8;
constexpr uint32_t kCapsMipmap = 0x400000;
constexpr uint32_t kCaps2Cubemap = 0x200;
constexpr uint32_t kCaps2Volume = 0x200000;
constexpr uint32_t kDimensionTexture2D = 3;

// Adds up a square RGBA8 mip chain down to 1x1: a side of 2 gives 16 + 4 = 20 bytes. The assertion
// ties the size cap to such a chain with a side of 8192, so the two cannot drift apart.
constexpr uint64_t full_chain_rgba8(uint64_t side) { return side == 1 ? 4 : side * side * 4 + full_chain_rgba8(side / 2); }
static_assert(kMaxDdsBytes == full_chain_rgba8(8192));

// Packs the first letter into the lowest byte, the same order word() uses, so the two results
// compare directly. The array type admits only four-letter literals, as the fifth char is the
// terminator.
constexpr uint32_t fourcc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

// Reads little-endian whatever the host's order. There is no bounds check: the caller must already
// know that offset + 4 bytes exist.
uint32_t word(std::span<const uint8_t> b, size_t offset) {
  return uint32_t{b[offset]} | uint32_t{b[offset + 1]} << 8 | uint32_t{b[offset + 2]} << 16 |
         uint32_t{b[offset + 3]} << 24;
}

WGPUTextureFormat dxgi_format(uint32_t dxgi) {
  switch (dxgi) {
  case 28: return WGPUTextureFormat_RGBA8Unorm;
  case 71: return WGPUTextureFormat_BC1RGBAUnorm;
  case 77: return WGPUTextureFormat_BC3RGBAUnorm;
  case 83: return WGPUTextureFormat_BC5RGUnorm;
  case 87: return WGPUTextureFormat_BGRA8Unorm;
  case 98: return WGPUTextureFormat_BC7RGBAUnorm;
  default: break;
  }
  // ASTC: DXGI 134 + 4k (and the sRGB form one above) for the fourteen block sizes in WebGPU's order.
  if (dxgi >= 134 && dxgi <= 187 && (dxgi - 134) % 4 < 2) {
    // Each block size takes four DXGI numbers, of which the first two are used. For 139 the
    // distance is 5, so k = 1 and srgb = 1, which lands three places after ASTC4x4Unorm. This
    // relies on the WebGPU enum listing each linear format directly before its sRGB form.
    const uint32_t k = (dxgi - 134) / 4, srgb = (dxgi - 134) % 4;
    return static_cast<WGPUTextureFormat>(WGPUTextureFormat_ASTC4x4Unorm + 2 * k + srgb);
  }
  return WGPUTextureFormat_Undefined;
}

// Bytes [offset, offset + size) of the span, or nothing when they are not all there.
std::optional<std::span<const uint8_t>> slice(std::span<const uint8_t> bytes, uint64_t offset, uint64_t size) {
  // Comparing against the remaining length avoids offset + size, which could wrap. With 100 bytes,
  // offset 90 and size 20, the test is 20 > 10 and the slice is refused.
  if (offset > bytes.size() || size > bytes.size() - offset) return std::nullopt;
  return bytes.subspan(offset, size);
}

std::optional<ConvertResult> copy_levels(uint32_t format, uint32_t width, uint32_t height, uint32_t mips,
                                         std::span<const uint8_t> levels) {
  ConvertResult r;
  r.format = format;
  r.width = width;
  r.height = height;
  r.mips = mips;
  // append takes a 32-bit length, so a longer span is refused before the cast could cut it short.
  if (levels.size() > 0xFFFFFFFFu || !r.data.append(levels.data(), static_cast<uint32_t>(levels.size()), 0)) {
    return std::nullopt;
  }
  return r;
}

} // namespace

std::optional<DdsHeaderInfo> parse_dds_header(std::span<const uint8_t> b) {
  // The length test has to stand first: it is what makes the word() reads up to offset 127 valid.
  if (b.size() < kHeaderBytes || word(b, 0) != kMagic) return std::nullopt;
  if (word(b, 4) != 124 || word(b, 76) != 32) return std::nullopt;
  DdsHeaderInfo h;
  h.height = word(b, 12);
  h.width = word(b, 16);
  if (h.width == 0 || h.height == 0) return std::nullopt;
  // A texture the device cannot hold is refused here, before any size is computed from it.
  const uint32_t limit = max_texture_dimension();
  if (h.width > limit || h.height > limit) return std::nullopt;
  // Cube maps and volumes hold more than one image per level, which the size calculations here do
  // not count.
  if (word(b, 112) & (kCaps2Cubemap | kCaps2Volume)) return std::nullopt;

  const uint32_t pixel_flags = word(b, 80);
  h.data_offset = kHeaderBytes;
  if (pixel_flags & kPixelFourCC) {
    const uint32_t code = word(b, 84);
    if (code == fourcc("DXT1")) {
      h.format = WGPUTextureFormat_BC1RGBAUnorm;
    } else if (code == fourcc("DXT5")) {
      h.format = WGPUTextureFormat_BC3RGBAUnorm;
    } else if (code == fourcc("ATI2")) {
      h.format = WGPUTextureFormat_BC5RGUnorm;
    } else if (code == fourcc("DX10")) {
      // The extension fields start at offset 128, beyond what the first length check covered, so
      // the length is tested again before they are read.
      if (b.size() < kDx10HeaderBytes) return std::nullopt;
      h.format = dxgi_format(word(b, 128));
      if (h.format == WGPUTextureFormat_Undefined) return std::nullopt;
      // Only a plain 2D texture with an array size of 1 is accepted, matching the single image per
      // level assumed elsewhere.
      if (word(b, 132) != kDimensionTexture2D || word(b, 140) != 1) return std::nullopt;
      h.data_offset = kDx10HeaderBytes;
    } else {
      return std::nullopt;
    }
  } else if (pixel_flags & kPixelRgb) {
    // Alpha must be the top byte and green the second lowest. Red and blue may then sit either way
    // round, and their masks choose between RGBA and BGRA.
    if (word(b, 88) != 32 || word(b, 104) != 0xFF000000u || word(b, 96) != 0x0000FF00u) return std::nullopt;
    const uint32_t red = word(b, 92), blue = word(b, 100);
    if (red == 0x000000FFu && blue == 0x00FF0000u) {
      h.format = WGPUTextureFormat_RGBA8Unorm;
    } else if (red == 0x00FF0000u && blue == 0x000000FFu) {
      h.format = WGPUTextureFormat_BGRA8Unorm;
    } else {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }

  // A count of 0 or 1 leaves h.mips at its initial value and needs no mip flags.
  const uint32_t stored = word(b, 28);
  if (stored >= 2) {
    const uint32_t caps = word(b, 108);
    // The longest possible chain, down to 1x1: for 256x64 it is bit_width(256) = 9 levels. A
    // larger stored count is refused, which also bounds the loop in locate_dds_level.
    const uint32_t chain = std::bit_width(std::max(h.width, h.height));
    if (!(word(b, 8) & kFlagMipCount) || (caps & (kCapsMipmap | kCapsComplex)) != (kCapsMipmap | kCapsComplex) ||
        stored > chain) {
      return std::nullopt;
    }
    h.mips = stored;
  }
  return h;
}

// Finds the largest level whose two sides are both within the limit, and returns it with all the
// smaller ones after it. For 1024x512 with 11 levels and a limit of 256, level 2 (256x128) is
// chosen and 9 levels remain. If even the last stored level is too big, there is no result.
std::optional<DdsLevelRange> locate_dds_level(const DdsHeaderInfo& header, uint32_t limit) {
  if (limit == 0) return std::nullopt;
  const auto fmt = static_cast<WGPUTextureFormat>(header.format);
  for (uint32_t i = 0; i < header.mips; i++) {
    // Shifting a 32-bit value by 32 or more is undefined, hence the guard. The maximum keeps the
    // short side at 1 once it has shrunk away.
    const uint32_t w = std::max<uint32_t>(1, i >= 32 ? 0 : header.width >> i);
    const uint32_t h = std::max<uint32_t>(1, i >= 32 ? 0 : header.height >> i);
    if (w > limit || h > limit) continue;
    DdsLevelRange r;
    // Levels are stored largest first, so the bytes of the i levels before the chosen one give its
    // distance from the start of the pixel data.
    const uint64_t skip = texture_buffer_size(fmt, header.width, header.height, i);
    r.size = texture_buffer_size(fmt, w, h, header.mips - i);
    if (r.size == 0 || r.size > kMaxDdsBytes || skip == UINT64_MAX) return std::nullopt;
    // Tested ahead of the addition, so the offset cannot wrap round to a small, plausible value.
    if (skip > UINT64_MAX - header.data_offset) return std::nullopt;
    r.offset = header.data_offset + skip;
    r.width = w;
    r.height = h;
    r.mips = header.mips - i;
    r.from_base_level = i == 0;
    return r;
  }
  return std::nullopt;
}

std::optional<ConvertResult> load_dds(std::span<const uint8_t> bytes) {
  const std::optional<DdsHeaderInfo> h = parse_dds_header(bytes);
  if (!h) return std::nullopt;
  const uint64_t size = texture_buffer_size(static_cast<WGPUTextureFormat>(h->format), h->width, h->height, h->mips);
  // The cap applies to the size computed from the header, before the data is consulted. Bytes
  // after the last level are ignored.
  if (size == 0 || size > kMaxDdsBytes) return std::nullopt;
  const auto levels = slice(bytes, h->data_offset, size);
  if (!levels) return std::nullopt;
  return copy_levels(h->format, h->width, h->height, h->mips, *levels);
}

// UINT32_MAX as the limit makes level 0 fit at once, so the complete chain is loaded through the
// same path as a limited one.
std::optional<ConvertResult> load_dds_file(const std::filesystem::path& path) {
  // The header, then only the levels it names, read straight into the result: bytes past them (however
  // many a file holds) are never read.
  std::optional<DdsLevel> all = load_dds_level_file(path, UINT32_MAX);
  if (!all) return std::nullopt;
  return std::move(all->image);
}

// Answers from the header and the length alone, without looking at pixel data. A layout is
// returned only if its entire range is present, which lets load_dds_level take its subspan without
// another check.
std::optional<DdsFileLayout> probe_dds(std::span<const uint8_t> bytes, uint32_t limit) {
  const std::optional<DdsHeaderInfo> h = parse_dds_header(bytes);
  if (!h) return std::nullopt;
  const std::optional<DdsLevelRange> range = locate_dds_level(*h, limit);
  if (!range || !slice(bytes, range->offset, range->size)) return std::nullopt;
  return DdsFileLayout{*h, *range};
}

std::optional<DdsLevel> load_dds_level(std::span<const uint8_t> bytes, uint32_t limit) {
  const std::optional<DdsFileLayout> layout = probe_dds(bytes, limit);
  if (!layout) return std::nullopt;
  const DdsLevelRange& range = layout->range;
  std::optional<ConvertResult> image = copy_levels(layout->header.format, range.width, range.height, range.mips,
                                                   bytes.subspan(range.offset, range.size));
  if (!image) return std::nullopt;
  return DdsLevel{std::move(*image), range.from_base_level};
}

std::optional<DdsFileLayout> probe_dds_stream(SDL_IOStream* file, uint32_t limit) {
  if (file == nullptr) return std::nullopt;
  const Sint64 file_size = SDL_GetIOSize(file);
  if (file_size <= 0) return std::nullopt;
  const auto size = static_cast<uint64_t>(file_size);
  uint8_t header[kDx10HeaderBytes] = {};
  // A file may be shorter than the extended header and still be valid, so only what exists is
  // read. The parser gets that real length and refuses a DX10 file that is too short.
  const size_t header_bytes = static_cast<size_t>(std::min<uint64_t>(size, kDx10HeaderBytes));
  if (!fs::read_at(file, 0, header, header_bytes)) return std::nullopt;
  const std::optional<DdsHeaderInfo> h = parse_dds_header({header, header_bytes});
  if (!h) return std::nullopt;
  const std::optional<DdsLevelRange> range = locate_dds_level(*h, limit);
  // The offset test comes before the subtraction that depends on it. The 32-bit bound is needed
  // because load_dds_level_stream casts this size to uint32_t.
  if (!range || range->offset > size || range->size > size - range->offset || range->size > 0xFFFFFFFFu) {
    return std::nullopt;
  }
  return DdsFileLayout{*h, *range};
}

// The span's length decides how much is read, so callers size their buffer beforehand, usually
// from a probed range.
bool read_dds_stream_bytes(SDL_IOStream* file, uint64_t offset, std::span<uint8_t> out) {
  return file != nullptr && fs::read_at(file, offset, out.data(), out.size());
}

std::optional<DdsLevel> load_dds_level_stream(SDL_IOStream* file, uint32_t limit) {
  // The header, then only the levels it names, read straight into the result.
  const std::optional<DdsFileLayout> layout = probe_dds_stream(file, limit);
  if (!layout) return std::nullopt;
  ConvertResult image;
  image.format = layout->header.format;
  image.width = layout->range.width;
  image.height = layout->range.height;
  image.mips = layout->range.mips;
  try {
    // Failure can arrive as false or as bad_alloc, and both become an empty result. The grown
    // buffer is not given out until the read below has succeeded.
    if (!image.data.grow_for_overwrite(static_cast<uint32_t>(layout->range.size))) return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  if (!read_dds_stream_bytes(file, layout->range.offset, {image.data.data(), image.data.size()})) return std::nullopt;
  return DdsLevel{std::move(image), layout->range.from_base_level};
}

namespace {

// The file opened for reading; empty for a path that is no UTF-8 text or a file that does not open.
fs::IoStream open_file(const std::filesystem::path& path) {
  try {
    return fs::open(path, "rb");
  } catch (const std::exception&) {
    return {};
  }
}

} // namespace

std::optional<DdsFileLayout> probe_dds_file(const std::filesystem::path& path, uint32_t limit) {
  // The temporary stream lives until the end of the full expression, so the raw pointer stays
  // valid for the whole call.
  return probe_dds_stream(open_file(path).get(), limit);
}

// Opens the path anew on each call; for several reads from one file, read_dds_stream_bytes works
// on a stream that is already open.
bool read_dds_file_bytes(const std::filesystem::path& path, uint64_t offset, std::span<uint8_t> out) {
  return read_dds_stream_bytes(open_file(path).get(), offset, out);
}

std::optional<DdsLevel> load_dds_level_file(const std::filesystem::path& path, uint32_t limit) {
  return load_dds_level_stream(open_file(path).get(), limit);
}

// Entry i of the header array is the word at byte offset 4 * i, so header[19] is the field at 76
// that parse_dds_header expects to be 32. The masks are those it maps to RGBA8Unorm. Rows are
// declared as width * 4 bytes, so pixels must be tightly packed.
ByteBuffer make_rgba8_dds(uint32_t width, uint32_t height, std::span<const uint8_t> pixels) {
  uint32_t header[32] = {};
  header[0] = kMagic;
  header[1] = 124;
  header[2] = 0x100F; // caps, height, width, pitch and pixel format present
  header[3] = height;
  header[4] = width;
  header[5] = width * 4;
  // One level, at offset 28. Being below 2, it needs none of the mip flags the parser otherwise
  // demands.
  header[7] = 1;
  header[19] = 32;
  header[20] = 0x41; // RGB with alpha
  header[22] = 32;
  header[23] = 0x000000FF;
  header[24] = 0x0000FF00;
  header[25] = 0x00FF0000;
  header[26] = 0xFF000000;
  header[27] = 0x1000; // texture
  ByteBuffer out;
  uint8_t bytes[kHeaderBytes];
  for (int i = 0; i < 32; i++) {
    // Written byte by byte, lowest first, so the file is the same on any host: 0x100F becomes 0F
    // 10 00 00.
    for (int k = 0; k < 4; k++) bytes[4 * i + k] = static_cast<uint8_t>(header[i] >> (8 * k));
  }
  out.append(bytes, kHeaderBytes, 0);
  if (!pixels.empty()) out.append(pixels.data(), static_cast<uint32_t>(pixels.size()), 0);
  return out;
}

bool save_rgba8_dds(const std::filesystem::path& path, uint32_t width, uint32_t height,
                    std::span<const uint8_t> pixels) {
  // Leaves room for the 128 header bytes, so the total still fits in 32 bits, and the pixel length
  // survives the cast in make_rgba8_dds.
  if (pixels.size() > 0xFFFFFFFFu - kHeaderBytes) return false;
  const ByteBuffer file = make_rgba8_dds(width, height, pixels);
  return fs::write_file_bytes(path, {file.data(), file.size()});
}

} // namespace easel::gfx
