// Shared pieces of the card tests: .gci bytes, files, a folder of their own and captured log lines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/file_size_limit.h"
#include "easel/card/card_format.h"
#include "easel/log.h"
#include "support/temp_dir.h"

namespace cardtest {

namespace stdfs = std::filesystem;

// A .gci file: a created entry of the codes and name, then blocks x 8192 data bytes where byte i
// is (seed + i) mod 251.
std::vector<uint8_t> makeGci(std::string_view game, std::string_view maker, std::string_view name, uint16_t blocks,
                             uint8_t seed = 0);
// The data byte i of a makeGci file with this seed.
inline uint8_t dataByte(uint8_t seed, size_t i) { return static_cast<uint8_t>((seed + i) % 251); }

void writeBytes(const stdfs::path& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> readBytes(const stdfs::path& path);

// Collects the graphics layer's log reports while it exists.
class LogCapture {
public:
  LogCapture();
  ~LogCapture();
  // Every report so far as "LEVEL module: text".
  std::vector<std::string> lines() const;
  // True when some report's text contains `part`.
  bool contains(std::string_view part) const;

private:
  easel::LogConfig saved_;
};

using tktest::FileSizeLimit;

} // namespace cardtest
