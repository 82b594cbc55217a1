// Small disc images for the disc reader's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/sha.h>

#include "setup/disc_image.h"
#include "support/gcm_writer.h"
#include "support/temp_dir.h"

namespace disctest {

// Deterministic bytes that differ per file.
inline std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> out(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

inline tktest::GcmFile file(const std::string& path, size_t size, uint32_t seed) {
  tktest::GcmFile f;
  f.path = path;
  f.data = pattern(size, seed);
  return f;
}

// Files in FST order deliberately unsorted, with nested folders and a file named like a folder's child.
inline std::vector<tktest::GcmFile> standardFiles() {
  return {
      file("/zeta.bin", 3000, 1),
      file("/dir/sub/deep.bin", 100, 2),
      file("/dir/inner.bin", 5000, 3),
      file("/Alpha.txt", 17, 4),
      file("/beta.bin", 0x1234, 5),
      file("/dir/Apple", 64, 6),
  };
}

inline std::string writeImage(const tktest::TempDir& dir, const std::string& name, tktest::GcmOptions options) {
  std::string path = (dir / name).string();
  std::string error;
  if (!tktest::writeGcm(path, options, &error)) {
    throw std::runtime_error(error);
  }
  return path;
}

inline std::string standardImage(const tktest::TempDir& dir, const std::string& gameId = "GTKE52") {
  tktest::GcmOptions options;
  options.gameId = gameId;
  options.files = standardFiles();
  return writeImage(dir, "disc.iso", options);
}

// A digest table in which `dol` is the retail main.dol of `release`.
inline setup::RetailDolDigests digestsFor(int release, const std::vector<uint8_t>& dol) {
  setup::RetailDolDigests table{};
  std::array<uint8_t, 20> d{};
  SHA1(dol.data(), dol.size(), d.data());
  table[release] = d;
  return table;
}

} // namespace disctest
