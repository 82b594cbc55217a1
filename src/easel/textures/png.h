// PNG images through libpng: decoding to RGBA8 for replacements and encoding RGBA8 for dumps.
#pragma once

#include "easel/textures/texture_convert.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct SDL_IOStream;

namespace easel::gfx::png {

/// Largest decoded image in bytes (8192 x 8192 RGBA8).
inline constexpr uint64_t kMaxDecodedBytes = uint64_t{256} << 20;

/// RGBA8, one level; empty (with a log line) for a damaged, truncated or oversized file.
std::optional<ConvertResult> decode_png(std::span<const uint8_t> bytes);
/// Fills `out` with a PNG of width x height RGBA8 rows; false (and `out` empty) on failure.
bool encode_png(uint32_t width, uint32_t height, std::span<const uint8_t> pixels, std::vector<uint8_t>& out);
/// encode_png written atomically to `path`.
bool save_png(const std::filesystem::path& path, uint32_t width, uint32_t height, std::span<const uint8_t> pixels);
/// What decode_png gives, decoded from the file as it is read: the file is never held whole.
std::optional<ConvertResult> load_png_file(const std::filesystem::path& path);

/// An image's size as its PNG header gives it.
struct PngSize {
  uint32_t width = 0;
  uint32_t height = 0;
};
/// The checks load_png_file makes before it decodes (a PNG within the device's limit and the byte cap, in a
/// file no longer than such an image can take): the image's size, or none with a log line.
std::optional<PngSize> probe_png_file(const std::filesystem::path& path);
/// The same on a file already open (null: refused with SDL's error text), named `name` in log lines.
std::optional<PngSize> probe_png_stream(SDL_IOStream* file, const std::string& name);
/// The same for bytes in memory, which are held already: no bound on their length.
std::optional<PngSize> probe_png(std::span<const uint8_t> bytes);
/// load_png_file decoding into `out`, which must be exactly width x 4 x height bytes; false with a log line.
bool load_png_file_into(const std::filesystem::path& path, std::span<uint8_t> out);
bool load_png_stream_into(SDL_IOStream* file, const std::string& name, std::span<uint8_t> out);
/// decode_png decoding into `out`, likewise.
bool decode_png_into(std::span<const uint8_t> bytes, std::span<uint8_t> out);

} // namespace easel::gfx::png
