// An opened disc image and its GameCube data partition (system files and file-system table).
#pragma once

#include "nod/nod_internal.h"

#include <vector>

namespace nod {

struct Disc {
  std::unique_ptr<Reader> reader;
  uint8_t header[0x440] = {}; // boot.bin; the API hands out its first 1024 bytes
};

// Opens the image: detects the format and checks that it holds a GameCube disc.
std::shared_ptr<Disc> openDisc(std::unique_ptr<Source> source);

struct FstEntry {
  bool dir = false;
  uint32_t offset = 0; // file: disc offset; directory: parent index
  uint32_t value = 0;  // file: size; directory: end index
  std::string name;
};

struct Partition {
  std::shared_ptr<Disc> disc;
  std::vector<uint8_t> boot, bi2, apploader, dol, fst;
  std::vector<FstEntry> entries;
};

// Reads and checks the data partition's system files and file-system table.
std::shared_ptr<Partition> openDataPartition(std::shared_ptr<Disc> disc);

// The error of reading a file whose bytes lie (partly) past the image's end.
std::string fileOutsideImage(const FstEntry& e, uint64_t imageSize);

// Table index of the file at `path`, or NOD_NOT_FOUND (directories included).
uint32_t findFile(const Partition& p, const char* path);

} // namespace nod
