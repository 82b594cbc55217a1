// Mutation fuzzing of the command-stream processor: register handlers, extension commands and their
// pointer checks. Any crash, sanitizer report or fatal error (the error-rate rule is kept out of
// reach by the clock) is a finding.
#include "easel/gx/backend.h"
#include "easel/gx/extension.h"
#include "easel/gx/host_ranges.h"
#include "easel/gx/processor.h"
#include "easel/gx/state.h"
#include "easel/log.h"
#include "fuzz_region.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

uint64_t g_now = 0;
// Twenty seconds between errors: the rate rule never ends a run.
uint64_t slow_clock() { return g_now += 20'000'000'000ull; }

std::unique_ptr<easel::gx::GXState> g_fresh;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  easel::set_log_level(EASEL_LOG_FATAL);
  const size_t page = 4096;
  void* want = reinterpret_cast<void*>(gxfuzz::kRegionAddress);
  void* region = mmap(want, gxfuzz::kRegionSize + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                      -1, 0);
  if (region == MAP_FAILED) region = mmap(nullptr, gxfuzz::kRegionSize + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) std::abort();
  auto* bytes = static_cast<uint8_t*>(region);
  for (uint64_t i = 0; i < gxfuzz::kRegionSize; i++) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  mprotect(bytes + gxfuzz::kRegionSize, page, PROT_NONE);
  easel::gx::register_host_range(region, gxfuzz::kRegionSize);
  easel::gx::set_stream_clock(slow_clock);
  g_fresh = easel::gx::make_state();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  easel::gx::copy_state(easel::gx::g_gxState, *g_fresh);
  easel::gx::reset_extension_state();
  // Blocks as the FIFO hands them over: a draw-done token ends one, the rest is the next.
  size_t pos = 0;
  while (pos < size) {
    const uint64_t result =
        easel::gx::process_stream(data + pos, static_cast<uint32_t>(size - pos), pos);
    const uint64_t n = result & 0xFFFFFFFF;
    if (n == 0 || n > size - pos) std::abort();
    pos += n;
  }
  return 0;
}
