// The installed GX backend and its do-nothing default.
#include "easel/gx/backend.h"

#include <atomic>

namespace easel::gx {
namespace {
GxBackend g_null_backend;
std::atomic<GxBackend*> g_backend{&g_null_backend};
} // namespace

GxBackend& backend() { return *g_backend.load(std::memory_order_acquire); }
void set_backend(GxBackend* b) { g_backend.store(b ? b : &g_null_backend, std::memory_order_release); }

} // namespace easel::gx
