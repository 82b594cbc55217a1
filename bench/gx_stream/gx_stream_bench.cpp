// Figures of the GX command stream: MB/s of a synthetic 5,000-draw frame through the writer alone and
// through the FIFO with the processor (inline and thread mode), and ns per command of the register
// handlers.
#include "easel/gx/fifo.h"
#include "easel/gx/processor.h"
#include "easel/gx/registers.h"
#include "easel/gx/state.h"
#include "easel/gx/writer.h"
#include "easel/log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace easel::gx;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDraws = 5000;

// One frame in the shape of a game's: per draw a few state loads, a matrix, a counted triangle strip.
void write_frame() {
  for (int d = 0; d < kDraws; d++) {
    write_bp_load(0xC0000000 | 0x8FFFA0);              // TEV colour combiner
    write_bp_load(0xC1000000 | 0x08FFF0);              // TEV alpha combiner
    write_bp_load(0x28000000 | 0x49);                  // TEV order
    write_bp_load(0x41000000 | 0x4AD | (d & 1) << 3);  // blend mode
    write_bp_load(0x40000017);                         // z mode
    write_cp_load(0x50, 0x2200);                       // position and colour 0 direct
    write_cp_load(0x70, 0x00016009);                   // XYZ F32, RGBA8
    write_xf_header(0, 12);                            // position matrix 0
    for (int i = 0; i < 12; i++) write_f32(static_cast<float>(i + d));
    write_u8(0x98);                                    // triangle strip, format 0
    write_u16(4);
    for (int v = 0; v < 4; v++) {
      write_f32(static_cast<float>(v));
      write_f32(static_cast<float>(v * 2));
      write_f32(0.5f);
      write_u32(0xFF8040FF);
    }
  }
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

uint64_t drop_consumer(const uint8_t*, uint32_t size, uint64_t) { return size; }

void frame_throughput(const char* inline_env, bool process, const char* label) {
  setenv("EASEL_FIFO_INLINE", inline_env, 1);
  fifo::init();
  fifo::set_consumer(process ? nullptr : drop_consumer);
  const int frames = 40;
  uint64_t bytes = 0;
  double best = 1e9;
  for (int f = 0; f < frames; f++) {
    const auto t = Clock::now();
    fifo::begin_frame();
    const uint64_t start = fifo::stream_position();
    write_frame();
    fifo::publish();
    fifo::drain();
    fifo::end_frame();
    best = std::min(best, seconds_since(t));
    bytes = fifo::stream_position() - start;
  }
  fifo::shutdown();
  std::printf("%-44s %8.1f MB/s  (%.2f ms per %d-draw frame of %.2f MB)\n", label, bytes / best / 1e6, best * 1e3,
              kDraws, bytes / 1e6);
}

void handler_cost() {
  // A block of register loads only, as the processor meets them.
  std::vector<uint8_t> block;
  auto put32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) block.push_back(static_cast<uint8_t>(v >> s));
  };
  int commands = 0;
  for (int i = 0; i < 20000; i++) {
    block.push_back(0x61);
    put32((0xC0u + (i & 31)) << 24 | (i * 2654435761u & 0xFFFFFF)); // changing TEV words
    block.push_back(0x61);
    put32(0x41000000 | 0x4AD); // unchanged blend word
    block.push_back(0x08);
    block.push_back(0x70 + (i & 7));
    put32(0x00016009 ^ (i & 1));
    block.push_back(0x10);
    put32(0x1040 + (i & 7));
    put32(0x280 | (i & 1) << 1);
    commands += 4;
  }
  const int rounds = 50;
  double best = 1e9;
  for (int r = 0; r < rounds; r++) {
    const auto t = Clock::now();
    process_stream(block.data(), static_cast<uint32_t>(block.size()), 0);
    best = std::min(best, seconds_since(t));
  }
  std::printf("%-44s %8.1f ns per command (BP, CP and XF loads, half of them unchanged)\n",
              "register handlers through the processor", best * 1e9 / commands);
  const int direct = 1000000;
  const auto t = Clock::now();
  for (int i = 0; i < direct; i++) command_processor::write_bp((0xC0u + (i & 31)) << 24 | (i & 0xFFFFFF));
  std::printf("%-44s %8.1f ns per write (changing TEV words)\n", "BP handler called directly",
              seconds_since(t) * 1e9 / direct);
}

} // namespace

int main() {
  easel::set_log_level(EASEL_LOG_ERROR);
  frame_throughput("1", false, "writer only (inline FIFO, consumer drops)");
  frame_throughput("1", true, "writer + FIFO + processor, inline mode");
  frame_throughput("0", true, "writer + FIFO + processor, thread mode");
  handler_cost();
  return 0;
}
