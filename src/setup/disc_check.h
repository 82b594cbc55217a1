// File-by-file comparison of a disc image with the retail disc, and its per-release cache file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "setup/disc_image.h"

namespace setup {

/// One file of a retail disc's game partition.
struct RetailFile {
  const char* path;
  uint32_t size;
  uint32_t crc32;
};

/// The outcome of one check.
struct DiscCheckResult {
  int32_t files = 0;
  /// Path plus " (missing)", " (size)", " (unreadable)" or " (contents)", in list order.
  std::vector<std::string> bad;
  /// The player chose to go on despite the differences.
  bool accepted = false;
};

/// Older name of the result used by the setup window's code.
using DiscCheck = DiscCheckResult;

/// The built-in list of a release: 1 European, 2 Japanese, anything else US.
std::span<const RetailFile> retailFileList(int release);
/// Parses a list text: "#" comments, blank lines, and rows "CRC32(8 hex) SIZE(decimal) /PATH".
/// Path texts are kept for the process and shared between lists. False with `error` on a bad row.
bool parseRetailFileList(std::string_view text, std::vector<RetailFile>& rows, std::string& error);

/// Compares the image with the release's built-in list; empty when cancelled.
std::optional<DiscCheckResult> checkGameFiles(const std::string& imagePath, int release,
                                              const std::atomic<bool>* cancel,
                                              const std::function<void(float)>& progress);
/// The same against a given list.
std::optional<DiscCheckResult> checkGameFilesAgainst(const std::string& imagePath, std::span<const RetailFile> list,
                                                     const std::atomic<bool>* cancel,
                                                     const std::function<void(float)>& progress);
/// Reads one file of the partition whole; true when every byte was read.
bool checksumGameFile(const DiscImage& image, const char* path, uint32_t& size, uint32_t& crc, bool& found);
/// CRC-32 (ISO-HDLC, as zlib's crc32) continued over more bytes; start with 0.
uint32_t crc32Update(uint32_t crc, const void* data, size_t size);
/// One line for the player, naming at most `maxNames` differing files.
std::string discCheckSummary(const DiscCheckResult& result, size_t maxNames);

/// False only when TK_DISC_CHECK is exactly "0".
bool discCheckEnabled();
/// True when TK_DISC_CHECK is exactly "force": cached results are then never used.
bool discCheckForced();
/// "disc-check 1|path|size|mtime", or empty when the image's size or time cannot be read.
std::string discCheckKey(const std::string& imagePath);
/// Data folder / "disc_check_<game ID>.txt".
std::filesystem::path discCheckCachePath(int release);
/// The cached result of this very image file, if any.
std::optional<DiscCheckResult> cachedDiscCheck(const std::string& imagePath, int release);
/// Stores the result for this image file; a result saying the image could not be read is not stored.
/// True when the record now holds it.
bool saveDiscCheck(const std::string& imagePath, int release, const DiscCheckResult& result);
/// The log line of a check that read the image in `seconds`; it says the result is kept only when the
/// record holds it.
std::string imageReadLine(double seconds, bool kept);

} // namespace setup
