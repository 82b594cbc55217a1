// GCZ images: zlib-compressed blocks with a pointer table and an Adler-32 per stored block.
#include "nod/chunked_reader.h"
#include "nod/codec.h"

#include <vector>
#include <zlib.h>

namespace nod {
namespace {

// Serves a GCZ image as blocks of one fixed decoded size. The constructor checks the header and
// loads the pointer and checksum tables; after that, locate maps a disc offset to a block, and
// decode fetches, verifies and unpacks it. Decodes share one stored-bytes buffer and one
// decompressor, so they must not overlap.
constexpr uint64_t kUncompressed = 1ull << 63;

class GczReader final : public ChunkedReader {
public:
  explicit GczReader(std::unique_ptr<Source> s) : source_(std::move(s)), zlib_(Method::Zlib, nullptr, 0) {
    uint8_t h[32];
    if (source_->size() < sizeof h)
      damaged("GCZ: the file is too short for its header");
    source_->readAt(0, h, sizeof h);
    compressedSize_ = le64(h + 8);
    size_ = le64(h + 16);
    blockSize_ = le32(h + 24);
    uint32_t blocks = le32(h + 28);
    // The sub-type word is not trusted (writers disagree on it): the decoded disc header decides.
    if (blockSize_ < 0x200 || blockSize_ > kMaxBlockSize)
      damaged("GCZ: bad block size " + std::to_string(blockSize_));
    if (size_ == 0 || size_ > kMaxImageSize)
      damaged("GCZ: bad image size " + std::to_string(size_));
    // Rounds up for a partial last block: 40000 bytes in blocks of 16384 need 3.
    if (blocks != (size_ + blockSize_ - 1) / blockSize_)
      damaged("GCZ: block count " + std::to_string(blocks) + " does not match the image size");
    // Each block has an 8-byte pointer and a 4-byte checksum after the 32-byte header, so 3 blocks
    // put the data at 68.
    dataOffset_ = 32 + uint64_t(blocks) * 12;
    // Bounding the compressed size first keeps the sum from wrapping. Passing also proves the
    // tables fit in the file before memory is reserved for them.
    if (compressedSize_ > source_->size() || dataOffset_ + compressedSize_ > source_->size())
      damaged("GCZ: the image file is truncated (" + std::to_string(source_->size()) + " bytes, needs " +
              std::to_string(dataOffset_ + compressedSize_) + ")");
    std::vector<uint8_t> tables(size_t(blocks) * 12);
    source_->readAt(32, tables.data(), tables.size());
    pointers_.resize(blocks);
    hashes_.resize(blocks);
    for (uint32_t i = 0; i < blocks; ++i) {
      pointers_[i] = le64(&tables[size_t(i) * 8]);
      hashes_[i] = le32(&tables[size_t(blocks) * 8 + size_t(i) * 4]);
    }
  }
  const char* formatName() const override { return "GCZ"; }

protected:
  Span locate(uint64_t offset) override {
    Span s;
    s.key = offset / blockSize_;
    s.start = s.key * blockSize_;
    // The last block may be short: with 40000 bytes and blocks of 16384, block 2 starts at 32768
    // and holds 7232.
    s.length = std::min<uint64_t>(blockSize_, size_ - s.start);
    return s;
  }

  void decode(const Span& s, uint8_t* out) override {
    size_t i = size_t(s.key);
    uint64_t start = pointers_[i] & ~kUncompressed;
    // No stored length exists, so a block ends where the next begins, and the last at the end of
    // the data. The next pointer's top bit is that block's own flag and is masked off.
    uint64_t end = i + 1 < pointers_.size() ? pointers_[i + 1] & ~kUncompressed : compressedSize_;
    std::string what = "GCZ block " + std::to_string(i);
    // The upper limit leaves room for data that grew when compressed, yet bounds the buffer below.
    if (end < start || end > compressedSize_ || end - start > uint64_t(blockSize_) * 2 + 0x10000)
      damaged(what + " has a bad position in the block table");
    stored_.resize(size_t(end - start));
    source_->readAt(dataOffset_ + start, stored_.data(), stored_.size());
    // The checksum covers the bytes as stored, so it is tested before any decompression.
    uint32_t sum = uint32_t(adler32(adler32(0, nullptr, 0), stored_.data(), uInt(stored_.size())));
    if (sum != hashes_[i])
      damaged(what + " fails its checksum (damaged image)");
    if (pointers_[i] & kUncompressed) {
      // Extra stored bytes are allowed and ignored; only s.length bytes are copied.
      if (stored_.size() < s.length)
        damaged(what + " is shorter than the block size");
      std::memcpy(out, stored_.data(), size_t(s.length));
    } else {
      zlib_.decode(stored_.data(), stored_.size(), out, size_t(s.length), what);
    }
  }

private:
  std::unique_ptr<Source> source_;
  Decoder zlib_;
  uint64_t compressedSize_ = 0;
  uint64_t dataOffset_ = 0;
  uint32_t blockSize_ = 0;
  std::vector<uint64_t> pointers_;
  std::vector<uint32_t> hashes_;
  std::vector<uint8_t> stored_;
};

} // namespace

std::unique_ptr<Reader> makeGczReader(std::unique_ptr<Source> source) {
  return std::make_unique<GczReader>(std::move(source));
}

} // namespace nod
