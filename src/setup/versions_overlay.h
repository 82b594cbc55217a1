// The versions overlay: every installed release's copies of the files that differ
// between releases, and lab event archives offering a choice among them.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "setup/disc_image.h"

namespace setup {

// Disc files copied from every installed disc, in manifest order.
inline constexpr std::array<const char*, 5> kVersionFiles = {
    "/Map/map2.szp", "/Map/map4.szp", "/Ulbrand/map2/room_70.arc", "/Ulbrand/map2/room_08.arc",
    "/model/grakbody.szp",
};

// Builds the whole versions folder from the discs (slot order US, European, Japanese).
// False with the error text set on any failure; never throws.
bool buildEventTextOverlay(const std::vector<const DiscImage*>& discs, const std::filesystem::path& folder,
                           std::string& error);

// Creates or truncates the file and writes every byte; false when opening, writing or closing failed.
bool writeBinaryFile(const std::filesystem::path& path, std::span<const uint8_t> bytes);
// Writes the bytes to path + ".tmp", flushes them to disk and renames that over the file, so the
// file is either the old one or whole; false (and no temporary file left) on any failure.
bool replaceBinaryFile(const std::filesystem::path& path, std::span<const uint8_t> bytes);

namespace testing {
// Makes every write of a file of this name (or of its ".tmp" file) stop halfway and fail (empty:
// none), to walk the failure points.
void failWritesNamed(const std::string& fileName);
}  // namespace testing

}  // namespace setup
