// PNG images through libpng: decoding to RGBA8 for replacements and encoding RGBA8 for dumps.
#pragma once

#include "easel/textures/texture_convert.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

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

} // namespace easel::gfx::png
