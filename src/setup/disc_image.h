// Opening a player's disc image and deciding which release it is.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

#include "nod/nod.h"

namespace setup {

/// One opened image: owns both handles and a copy of main.dol. Not copyable; release with freeNodResult.
struct DiscImage {
  NodHandle* disc = nullptr;
  NodHandle* partition = nullptr;
  std::vector<uint8_t> dol;
  /// 0 US, 1 European, 2 Japanese; meaningful only after a successful identification.
  int32_t release = 0;

  DiscImage() = default;
  DiscImage(const DiscImage&) = delete;
  DiscImage& operator=(const DiscImage&) = delete;
};

/// Older name of the record used by the setup window's code.
using DiscInfo = DiscImage;

/// SHA-1 digests of the retail main.dol files: US, European, Japanese; empty where none is known.
using RetailDolDigests = std::array<std::optional<std::array<uint8_t, 20>>, 3>;
/// The built-in digests (tools/recomp/retail_dol_sha1.txt), or the override.
RetailDolDigests retailDolDigests();
/// Replaces the built-in digests for this process (tests with their own discs); null restores them.
void overrideRetailDolDigests(const RetailDolDigests* table);

/// Opens the image at `path` (UTF-8) and identifies its release; false with a sentence for the player.
bool identifyDiscImage(DiscImage& image, const std::string& path, std::string& error);
/// The steps after the partition is open: copies main.dol out of the partition's description
/// (null when it could not be had) and decides the release.
bool identifyPartition(DiscImage& image, const NodPartitionMeta* meta, std::string& error);
/// Identifies the image in a temporary record; `release` is written only on success, `error` only on failure.
bool identifyRelease(const std::string& path, int32_t& release, std::string& error);
/// Releases the partition handle, then the disc handle, then the bytes.
void freeNodResult(DiscImage& image);
/// Largest file readGameFile reads whole. The overlays read archives of a few megabytes; a
/// damaged table may claim gigabytes.
inline constexpr uint32_t kMaxGameFileRead = uint32_t(256) << 20;
/// Reads a whole file of the game partition; true only when every byte was read. Files larger
/// than kMaxGameFileRead are refused.
bool readGameFile(const DiscImage& image, const std::string& path, std::vector<uint8_t>& out);
/// Lower-case hex SHA-1 of the record's main.dol.
std::string discFileSha1(const DiscImage& image);
/// Two lower-case hex digits per byte, high digit first.
std::string hexEncode(const void* data, size_t size);

} // namespace setup
