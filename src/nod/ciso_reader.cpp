// CISO images: a map of which fixed-size blocks are stored, then the stored blocks in order.
#include "nod/nod_internal.h"

#include <algorithm>
#include <vector>

namespace nod {
namespace {

constexpr uint32_t kHeaderSize = 0x8000;
constexpr uint32_t kMapSize = kHeaderSize - 8;

class CisoReader final : public Reader {
public:
  explicit CisoReader(std::unique_ptr<Source> s) : source_(std::move(s)) {
    uint8_t head[kHeaderSize];
    if (source_->size() < kHeaderSize)
      damaged("CISO: the file is too short for its header (" + std::to_string(source_->size()) + " bytes)");
    source_->readAt(0, head, kHeaderSize);
    blockSize_ = le32(head + 4);
    if (blockSize_ < 0x400 || blockSize_ > kMaxBlockSize || (blockSize_ & (blockSize_ - 1)))
      damaged("CISO: bad block size " + std::to_string(blockSize_));
    stored_.assign(kMapSize, UINT32_MAX);
    uint32_t count = 0, last = 0;
    for (uint32_t i = 0; i < kMapSize; ++i) {
      if (head[8 + i] > 1)
        damaged("CISO: bad block map entry " + std::to_string(i));
      if (head[8 + i]) {
        stored_[i] = count++;
        last = i + 1;
      }
    }
    uint64_t need = kHeaderSize + uint64_t(count) * blockSize_;
    if (source_->size() < need)
      damaged("CISO: the image file is truncated (" + std::to_string(source_->size()) + " bytes, its block map needs " +
              std::to_string(need) + ")");
    // The format stores no image size: it ends with the last stored block until the
    // file-system table asks for more.
    size_ = uint64_t(last) * blockSize_;
    if (size_ > kMaxImageSize)
      damaged("CISO: image too large");
  }
  const char* formatName() const override { return "CISO"; }
  uint64_t size() const override { return size_; }
  // A file-system table may claim anything: the image grows at most to a real disc's size.
  void extendSize(uint64_t size) override { size_ = std::max(size_, std::min(size, kMaxDiscSize)); }

  void read(uint64_t offset, uint8_t* out, size_t length) override {
    while (length) {
      uint64_t block = offset / blockSize_;
      uint64_t inner = offset % blockSize_;
      size_t n = size_t(std::min<uint64_t>(length, blockSize_ - inner));
      if (block >= kMapSize || stored_[block] == UINT32_MAX)
        std::memset(out, 0, n);
      else
        source_->readAt(kHeaderSize + uint64_t(stored_[block]) * blockSize_ + inner, out, n);
      out += n;
      offset += n;
      length -= n;
    }
  }

private:
  std::unique_ptr<Source> source_;
  uint32_t blockSize_ = 0;
  std::vector<uint32_t> stored_; // block -> index among stored blocks, or UINT32_MAX
  uint64_t size_ = 0;
};

} // namespace

std::unique_ptr<Reader> makeCisoReader(std::unique_ptr<Source> source) {
  return std::make_unique<CisoReader>(std::move(source));
}

} // namespace nod
