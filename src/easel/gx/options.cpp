// The process-wide option words of GX emulation and their C entry points.
#include "easel/gx/easel_gx.h"

#include "easel/gx/host_ranges.h"
#include "easel/gx/viewport.h"

#include <atomic>

namespace {
// Plain words written by the settings code and read by the processing thread; no ordering needed.
std::atomic<uint32_t> g_accuracy{3};
std::atomic<uint32_t> g_texgen_beyond{1};
} // namespace

extern "C" {

void easel_gx_set_accuracy(uint32_t mask) { g_accuracy.store(mask, std::memory_order_relaxed); }
uint32_t easel_gx_get_accuracy(void) { return g_accuracy.load(std::memory_order_relaxed); }
void easel_gx_set_texgen_beyond(uint32_t option) { g_texgen_beyond.store(option, std::memory_order_relaxed); }
uint32_t easel_gx_get_texgen_beyond(void) { return g_texgen_beyond.load(std::memory_order_relaxed); }
void easel_gx_set_viewport_policy(int32_t mode) { easel::gx::set_pending_viewport_policy(mode); }
void easel_gx_register_memory(const void* base, uint64_t size) { easel::gx::register_host_range(base, size); }
void easel_gx_unregister_memory(const void* base) { easel::gx::unregister_host_range(base); }

} // extern "C"
