// DDS images: reading every level or a size-limited tail of the chain, and writing plain RGBA8 files.
#pragma once

#include "easel/textures/texture_convert.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

struct SDL_IOStream;

namespace easel::gfx {

/// What a DDS header says about its texels.
struct DdsHeaderInfo {
  uint32_t format = 0;       ///< WGPUTextureFormat
  uint64_t data_offset = 0;  ///< 128, or 148 with the DX10 extension
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t mips = 1;
};

/// A run of levels inside a DDS file.
struct DdsLevelRange {
  uint64_t offset = 0; ///< file offset of the first level returned
  uint64_t size = 0;   ///< bytes of the levels returned
  uint32_t width = 0;  ///< of the first level returned
  uint32_t height = 0;
  uint32_t mips = 0;   ///< levels returned
  bool from_base_level = false;
};

/// Levels read from a DDS file.
struct DdsLevel {
  ConvertResult image;
  bool from_base_level = false;
};

/// The most bytes of levels a DDS may hold: an 8192 x 8192 RGBA8 image with its full mip chain, as much as
/// the largest PNG and its mip files give. Larger files, possible on a device that takes 16384 x 16384
/// textures, are refused from their header.
inline constexpr uint64_t kMaxDdsBytes = 357913940;

/// Checks a header (at least its first 128 bytes; 148 with the DX10 extension); empty when refused.
/// Dimensions above the device's texture limit are refused.
std::optional<DdsHeaderInfo> parse_dds_header(std::span<const uint8_t> bytes);
/// The levels from the first one whose width and height are both at most `limit`, to the last; none
/// when they take more than kMaxDdsBytes.
std::optional<DdsLevelRange> locate_dds_level(const DdsHeaderInfo& header, uint32_t limit);
/// Every level of a whole file.
std::optional<ConvertResult> load_dds(std::span<const uint8_t> bytes);
std::optional<ConvertResult> load_dds_file(const std::filesystem::path& path);
/// The chain from the first level that fits `limit`, from a whole file in memory.
std::optional<DdsLevel> load_dds_level(std::span<const uint8_t> bytes, uint32_t limit);
/// The same, reading only the header and the selected levels from the file.
std::optional<DdsLevel> load_dds_level_file(const std::filesystem::path& path, uint32_t limit);
std::optional<DdsLevel> load_dds_level_stream(SDL_IOStream* file, uint32_t limit);

/// Where a DDS file's levels lie, from its header alone: the levels from the first one that fits `limit`,
/// checked against the file's length.
struct DdsFileLayout {
  DdsHeaderInfo header;
  DdsLevelRange range;
};
/// Reads only the header (148 bytes at most); none when refused or unreadable.
std::optional<DdsFileLayout> probe_dds_file(const std::filesystem::path& path, uint32_t limit);
/// The same on a file already open (none for a null stream).
std::optional<DdsFileLayout> probe_dds_stream(SDL_IOStream* file, uint32_t limit);
/// The same for a whole file in memory, checked against its length.
std::optional<DdsFileLayout> probe_dds(std::span<const uint8_t> bytes, uint32_t limit);
/// Fills `out` with the file's bytes from `offset`; false when they are not all there.
bool read_dds_file_bytes(const std::filesystem::path& path, uint64_t offset, std::span<uint8_t> out);
bool read_dds_stream_bytes(SDL_IOStream* file, uint64_t offset, std::span<uint8_t> out);
/// A 128-byte header (32-bit RGBA, one level) and the pixels unchanged.
ByteBuffer make_rgba8_dds(uint32_t width, uint32_t height, std::span<const uint8_t> pixels);
/// make_rgba8_dds written atomically to `path`.
bool save_rgba8_dds(const std::filesystem::path& path, uint32_t width, uint32_t height,
                    std::span<const uint8_t> pixels);

} // namespace easel::gfx
