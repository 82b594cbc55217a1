// Helpers of the GX replacement tests: guest memory, a guest context to call replacements with, the
// pipe stores translated code makes, and the bytes that reach the host stream.
#pragma once

#include "easel/gx/easel_gx.h"
#include "gx_api/api_test_util.h"
#include "recomp/core/guest_memory.h"
#include "recomp/core/hle.h"
#include "recomp/core/mmio.h"
#include "recomp/ctx.h"
#include "recomp/gx/gx_hle.h"
#include "support/captured_output.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace gxgame {

using namespace recomp;

/// Guest memory once per process, the replacements and the host API back at start-up, an empty FIFO.
inline void freshReplacements() {
  if (!g_mem) g_mem = allocGuestMemory();
  recomp::testing::resetGxReplacements();
  gxapi::fresh_initialised_api();
  // The fresh API empties the table of memory the stream may read; the replacements register guest
  // memory once per process, so it goes back here (once: unregistering drops any earlier entry).
  easel_gx_unregister_memory(g_mem);
  easel_gx_register_memory(g_mem, kHostMemSize);
  gxapi::fresh_fifo();
}

/// A guest context as translated code hands it over: stack in MEM1, a return address.
inline Ctx context(std::initializer_list<u32> r = {}, std::initializer_list<double> f = {}, u32 lr = 0x80005000) {
  Ctx c;
  c.r[1] = 0x80300000;
  c.lr = lr;
  int i = 3;
  for (u32 v : r) c.r[i++] = v;
  i = 1;
  for (double v : f) c.f[i++] = v;
  return c;
}

/// Calls the registered replacement of a guest GX function.
inline void call(const char* name, Ctx& c) {
  HleFn fn = hleLookup(name);
  ASSERT_NE(fn, nullptr) << name;
  fn(c);
}
inline void call(const char* name, std::initializer_list<u32> r = {}, std::initializer_list<double> f = {}) {
  Ctx c = context(r, f);
  call(name, c);
}

/// A guest store to the write-gather pipe.
inline void pipe(u32 value, int size) { mmio_wr(kGatherPipeBase, value, size); }
inline void pipeF32(float v) { pipe(bits32(v), 4); }

/// Everything in the FIFO so far.
inline std::vector<uint8_t> stream() {
  const uint8_t* b = easel::gx::fifo::buffer();
  return {b, b + easel::gx::fifo::buffer_size()};
}

/// The bytes f adds to the stream.
inline std::vector<uint8_t> added(const std::function<void()>& f) {
  const size_t before = easel::gx::fifo::buffer_size();
  f();
  const std::vector<uint8_t> all = stream();
  return {all.begin() + static_cast<long>(before), all.end()};
}

/// The bytes f writes from a freshly initialised host API (for the direct-call side of a comparison).
inline std::vector<uint8_t> direct(const std::function<void()>& f) {
  gxapi::fresh_initialised_api();
  gxapi::fresh_fifo();
  f();
  return stream();
}

/// Writes big-endian words into guest memory.
inline void putWords(u32 addr, std::initializer_list<u32> words) {
  for (u32 w : words) {
    wr32(addr, w);
    addr += 4;
  }
}
inline void putFloats(u32 addr, std::initializer_list<float> v) {
  for (float x : v) {
    wr32(addr, bits32(x));
    addr += 4;
  }
}

/// Collects stdout lines printed while f runs.
inline std::string printed(const std::function<void()>& f) {
  tktest::captureStdout();
  f();
  return tktest::capturedStdout();
}

} // namespace gxgame
