// The installed GX backend and its do-nothing default.
#include "easel/gx/backend.h"

#include "easel/log.h"

#include <atomic>
#include <cstring>

namespace easel::gx {

void GxBackend::enhanced_uniforms(uint8_t out[80]) {
  // Enhanced lighting off: every scalar 0 except the five factors that default to 1.
  std::memset(out, 0, 80);
  const float one = 1.0f;
  for (uint32_t word : {4u, 5u, 7u, 13u, 16u}) std::memcpy(out + 4 * word, &one, 4);
}

StorageRange GxBackend::push_uniform(const void*, uint32_t) {
  constexpr LogModule Log{"easel::gfx"};
  Log.report(EASEL_LOG_WARNING, "{}: called outside an active frame", "push_uniform");
  return {};
}

namespace {
GxBackend g_null_backend;
std::atomic<GxBackend*> g_backend{&g_null_backend};
} // namespace

GxBackend& backend() { return *g_backend.load(std::memory_order_acquire); }
void set_backend(GxBackend* b) { g_backend.store(b ? b : &g_null_backend, std::memory_order_release); }

} // namespace easel::gx
