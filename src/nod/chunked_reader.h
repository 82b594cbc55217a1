// Base of readers whose image is stored as separately decoded blocks, with a small cache.
#pragma once

#include "nod/nod_internal.h"

#include <list>
#include <mutex>
#include <vector>

namespace nod {

class ChunkedReader : public Reader {
public:
  uint64_t size() const override { return size_; }
  void read(uint64_t offset, uint8_t* out, size_t length) override;

protected:
  // One decodable block: the image range [start, start + length).
  struct Span {
    uint64_t key = 0;
    uint64_t start = 0;
    uint64_t length = 0;
    bool zero = false; // nothing stored: reads as zeros
  };
  // The block holding `offset` (< size()). Called with the reader's lock held.
  virtual Span locate(uint64_t offset) = 0;
  // Decodes a whole block into `out` (span.length bytes). Called with the reader's lock held.
  virtual void decode(const Span& span, uint8_t* out) = 0;
  // Bytes at the start of the image served from elsewhere (WIA keeps the first 0x80 in its header).
  virtual void patch(uint64_t offset, uint8_t* out, size_t length) {}

  uint64_t size_ = 0;

private:
  struct Entry {
    uint64_t key;
    std::vector<uint8_t> data;
  };
  std::mutex mutex_;
  std::list<Entry> cache_; // most recently used first
};

} // namespace nod
