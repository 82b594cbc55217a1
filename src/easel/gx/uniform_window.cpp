// The uniform-block alignment of the device, as GX processing and the shader generator read it.
#include "easel/gx/uniform_window.h"

#include <atomic>

namespace easel::gx {

namespace {
// Written once at device start, read by the FIFO thread and the pipeline workers.
std::atomic<uint32_t> g_alignment{256};
} // namespace

uint32_t uniform_alignment() { return g_alignment.load(std::memory_order_relaxed); }

void set_uniform_alignment(uint32_t alignment) {
  if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment > 256) alignment = 256;
  g_alignment.store(alignment, std::memory_order_relaxed);
}

} // namespace easel::gx
