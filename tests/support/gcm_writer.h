// Writer of small GameCube disc images (GCM) for tests: boot header, bi2, apploader, main.dol and a file-system table.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tktest {

// Fills `out` with `length` bytes of a file's contents starting at byte `offset` of the file.
using GcmFileGenerator = std::function<void(uint64_t offset, uint8_t* out, size_t length)>;

// One file of the image. Folders in the path are created as needed, in order of first mention.
struct GcmFile {
  GcmFile() = default;
  GcmFile(std::string p, std::vector<uint8_t> d) : path(std::move(p)), data(std::move(d)) {}
  GcmFile(std::string p, uint64_t s, GcmFileGenerator g) : path(std::move(p)), size(s), generator(std::move(g)) {}

  std::string path;           // "/dir/sub/name.ext"; the leading "/" is optional
  std::vector<uint8_t> data;  // the contents, unless `generator` is set
  uint64_t size = 0;          // size when `generator` is set
  GcmFileGenerator generator; // contents made on the fly (for images too big to hold in memory)
};

struct GcmOptions {
  std::string gameId = "GTKE52"; // six characters: game code (4) and maker code (2)
  uint8_t discNumber = 0;
  uint8_t version = 0;
  std::string title = "Test disc";
  std::vector<uint8_t> dol;      // main.dol; empty gives makeTestDol()
  std::vector<GcmFile> files;    // file-system table entries, in table order
  uint32_t fileAlign = 0x800;    // alignment of each file's data on the disc (power of two, >= 4)
  uint64_t imageSize = 0;        // 0: the smallest multiple of 2 MiB that holds everything
  bool junk = true;              // fill unused space with the console's pseudo-random padding
  // Empty directories to list besides those implied by `files` ("/a/b").
  std::vector<std::string> emptyDirs;
};

// Where the writer put things, for tests that check offsets.
struct GcmLayout {
  uint32_t dolOffset = 0;
  uint32_t dolSize = 0;
  uint32_t fstOffset = 0;
  uint32_t fstSize = 0;
  uint64_t imageSize = 0;
  std::vector<uint32_t> fileOffsets; // per entry of GcmOptions::files
  std::vector<uint32_t> fileEntries; // per entry of GcmOptions::files: its index in the file-system table
};

// Rewrites the file-system table entry of file `file` (an index into GcmOptions::files) of a built
// image to claim `length` bytes at `offset`: lengths past the image or the budgets of readers, and
// entries that share another file's bytes.
void setFileEntry(std::vector<uint8_t>& image, const GcmLayout& layout, size_t file, uint32_t offset, uint32_t length);

// A small valid DOL: two text sections, one data section and a BSS range; `seed` varies its bytes.
std::vector<uint8_t> makeTestDol(uint32_t seed = 0);

// Builds the whole image in memory. Throws std::invalid_argument on bad options.
std::vector<uint8_t> buildGcm(const GcmOptions& options, GcmLayout* layout = nullptr);

// An image of `base` (its files left out) with a file-system table made by hand, in shapes the
// writer's tree does not make: `depth` folders named "d", each inside the one before, holding
// in the innermost `width` files named "f0", "f1", ..., all `fileSize` bytes of one shared run
// of data. The table lies at the end of the image.
std::vector<uint8_t> buildShapedGcm(const GcmOptions& base, uint32_t depth, uint32_t width, uint32_t fileSize);

// A CISO image of `iso`: the header with its block map, then every block that is not all zeros.
std::vector<uint8_t> wrapCiso(const std::vector<uint8_t>& iso, uint32_t blockSize);

// Streams the image to `path`. Returns false with `error` set when the file cannot be written.
// Throws std::invalid_argument on bad options.
bool writeGcm(const std::string& path, const GcmOptions& options, std::string* error = nullptr,
              GcmLayout* layout = nullptr);

// The padding bytes the writer puts at disc offsets [offset, offset + length) of an image with
// this game ID and disc number.
void gcmJunk(const std::string& gameId, uint8_t discNumber, uint64_t offset, uint8_t* out,
             size_t length);

} // namespace tktest
