// Whether a decoded mip chain's smaller levels were reduced from level 0 or drawn separately.
#include "easel/textures/texture_convert.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace easel::gfx {

void box_reduce(const uint8_t* src, uint32_t src_width, uint32_t src_height, uint8_t* dst, uint32_t dst_width,
                uint32_t dst_height) {
  if (src_width == 0 || src_height == 0) return;
  for (uint32_t y = 0; y < dst_height; y++) {
    const uint32_t y0 = std::min(2 * y, src_height - 1), y1 = std::min(y0 + 1, src_height - 1);
    for (uint32_t x = 0; x < dst_width; x++) {
      const uint32_t x0 = std::min(2 * x, src_width - 1), x1 = std::min(x0 + 1, src_width - 1);
      const uint8_t* a = src + 4 * (uint64_t{y0} * src_width + x0);
      const uint8_t* b = src + 4 * (uint64_t{y0} * src_width + x1);
      const uint8_t* c = src + 4 * (uint64_t{y1} * src_width + x0);
      const uint8_t* d = src + 4 * (uint64_t{y1} * src_width + x1);
      uint8_t* out = dst + 4 * (uint64_t{y} * dst_width + x);
      for (int ch = 0; ch < 4; ch++) out[ch] = static_cast<uint8_t>((a[ch] + b[ch] + c[ch] + d[ch] + 2) >> 2);
    }
  }
}

float mip_error(const uint8_t* a, const uint8_t* b, uint32_t width, uint32_t height) {
  const uint64_t n = uint64_t{width} * height * 4;
  if (n == 0) return 0.0f;
  double sum = 0;
  for (uint64_t i = 0; i < n; i++) {
    const double d = static_cast<double>(a[i]) - b[i];
    sum += d * d;
  }
  return static_cast<float>(std::sqrt(sum / static_cast<double>(n)) / 2.56);
}

bool analyze_mip_chain(uint32_t width, uint32_t height, uint32_t mips, const uint8_t* rgba) {
  if (mips < 2 || width == 0 || height == 0) return false;
  // One entry per level, however long the chain (a 1024-texel chain has 11 levels).
  struct Level {
    uint64_t offset;
    uint32_t width, height;
  };
  std::vector<Level> levels(mips);
  uint64_t offset = 0;
  for (uint32_t i = 0; i < mips; i++) {
    levels[i] = {offset, mip_dimension(width, i), mip_dimension(height, i)};
    offset += uint64_t{levels[i].width} * levels[i].height * 4;
  }
  std::vector<uint8_t> reference(uint64_t{levels[1].width} * levels[1].height * 4);
  box_reduce(rgba, width, height, reference.data(), levels[1].width, levels[1].height);
  float error = mip_error(rgba + levels[1].offset, reference.data(), levels[1].width, levels[1].height);
  std::vector<uint8_t> next;
  for (uint32_t k = 2; k < mips; k++) {
    // Always from the previous reference, never from the stored level.
    next.assign(uint64_t{levels[k].width} * levels[k].height * 4, 0);
    box_reduce(reference.data(), levels[k - 1].width, levels[k - 1].height, next.data(), levels[k].width,
               levels[k].height);
    reference.swap(next);
    error += mip_error(rgba + levels[k].offset, reference.data(), levels[k].width, levels[k].height);
  }
  return error / static_cast<float>(mips - 1) > 15.0f;
}

} // namespace easel::gfx
