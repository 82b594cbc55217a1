// Block cache and range splitting shared by the compressed image readers.
#include "nod/chunked_reader.h"

#include <algorithm>

namespace nod {

namespace {
constexpr uint64_t kCacheBytes = 16ull << 20;
}

void ChunkedReader::read(uint64_t offset, uint8_t* out, size_t length) {
  std::lock_guard lock(mutex_);
  uint64_t first = offset;
  uint8_t* firstOut = out;
  size_t total = length;
  while (length) {
    Span s = locate(offset);
    // An empty span would keep the loop from advancing and divide by zero below. The end is tested
    // by subtraction, as start + length could wrap.
    if (s.length == 0 || offset < s.start || offset - s.start >= s.length)
      damaged("internal block map does not cover offset " + hex(offset));
    uint64_t inner = offset - s.start;
    size_t n = size_t(std::min<uint64_t>(length, s.length - inner));
    if (s.zero) {
      std::memset(out, 0, n);
    } else {
      auto it = std::find_if(cache_.begin(), cache_.end(), [&](const Entry& e) { return e.key == s.key; });
      if (it != cache_.end()) {
        cache_.splice(cache_.begin(), cache_, it);
        std::memcpy(out, it->data.data() + inner, n);
      } else if (inner == 0 && n == s.length) {
        // A whole block: decode straight into the caller's buffer.
        decode(s, out);
      } else {
        // Blocks of 128 KiB give 128 entries; blocks above 8 MiB still get two.
        size_t maxEntries = size_t(std::max<uint64_t>(2, kCacheBytes / s.length));
        Entry e{s.key, {}};
        if (cache_.size() >= maxEntries) {
          // The oldest entry's buffer is reused to save an allocation.
          e.data = std::move(cache_.back().data);
          cache_.pop_back();
        }
        e.data.resize(size_t(s.length));
        // Decoded before it enters the list, so a decode that throws leaves no half-filled block
        // in the cache.
        decode(s, e.data.data());
        cache_.push_front(std::move(e));
        std::memcpy(out, cache_.front().data.data() + inner, n);
      }
    }
    out += n;
    offset += n;
    length -= n;
  }
  // Runs last, over the whole range asked for, so that it overrides decoded bytes.
  patch(first, firstOut, total);
}

} // namespace nod
