// The command FIFO: buffer growth, publishing, processing inline or on the FIFO thread, draining, recorders.
#include "easel/gx/fifo.h"

#include "easel/activity.h"
#include "easel/gx/backend.h"
#include "easel/gx/draw_decode.h"
#include "easel/gx/processor.h"
#include "easel/log.h"
#include "easel/threads.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <thread>


namespace easel::gx::fifo {

namespace detail {
WriteBuffer g_buffer{};
thread_local constinit Recorder t_own_recorder{};
thread_local constinit Recorder* t_current_recorder = nullptr;
} // namespace detail

namespace {

using detail::current_recorder;
using detail::g_buffer;

constexpr LogModule Log{"easel::gx::fifo"};

struct FifoState {
  uint64_t base = 0; ///< stream position of buffer offset 0
  std::atomic<uint64_t> published{0};
  std::atomic<uint64_t> processed{0};
  std::atomic<uint32_t> wake{0};
  uint8_t mode = kModeThread;
  std::atomic<uint8_t> frame_open{0};
  std::mutex mutex; ///< guards the buffer pointer, base and length against the processor
  std::jthread thread;
  std::atomic<bool> thread_running{false};
  uint32_t delay_us = 0;
  std::atomic<DrawDoneCallback> draw_done{nullptr};
  std::atomic<Consumer> consumer{nullptr};
  /// Stream position of the first byte of a command still being written; kNoHold when none. Written
  /// only by the one writing thread, read by publishers (the same thread or a drain while it waits).
  std::atomic<uint64_t> hold{UINT64_MAX};
  const void* hold_owner = nullptr; ///< the thread that began the unfinished command
};
constexpr uint64_t kNoHold = UINT64_MAX;

FifoState g;
Recorder* g_recording_recorder = nullptr; ///< the last own recorder that began recording
uint8_t g_last_overflowed = 0;
// Set while this thread runs the consumer: a drain or publish from inside a handler returns at once
// instead of waiting for itself.
thread_local bool t_processing = false;

uint64_t length() { return g_buffer.length.load(std::memory_order_relaxed); }

// What a publish may hand over: everything written, but nothing of a command still being written.
uint64_t publishable_end() { return std::min(g.base + length(), g.hold.load(std::memory_order_acquire)); }

void wake() {
  g.wake.fetch_add(1, std::memory_order_release);
  g.wake.notify_all();
}

void stop_thread() {
  if (g.thread.joinable()) {
    g.thread.request_stop();
    wake();
    g.thread.join();
  }
  g.thread = {};
  g.thread_running.store(false);
}

void thread_main(std::stop_token stop) {
  std::stop_callback on_stop(stop, [] { wake(); });
  for (;;) {
    const uint32_t w = g.wake.load(std::memory_order_acquire);
    const uint64_t processed = g.processed.load(std::memory_order_acquire);
    const uint64_t published = g.published.load(std::memory_order_acquire);
    if (processed == published) {
      if (stop.stop_requested()) break;
      g.wake.wait(w, std::memory_order_acquire);
      continue;
    }
    if (g.delay_us != 0) std::this_thread::sleep_for(std::chrono::microseconds(g.delay_us));
    ActivityScope activity(kActivityFifo, "processing GX commands");
    process(published, std::memory_order_release);
    thread_tick();
  }
}

uint32_t parse_u32(const char* text) {
  if (!text) return 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  return end == text ? 0 : static_cast<uint32_t>(std::min<unsigned long long>(v, UINT32_MAX));
}

} // namespace

void init() {
  stop_thread();
  std::free(g_buffer.data);
  g_buffer.data = static_cast<uint8_t*>(std::malloc(kInitialCapacity));
  if (!g_buffer.data) Log.fatal("fifo::init: failed to allocate {} bytes", kInitialCapacity);
  g_buffer.capacity = kInitialCapacity;
  g_buffer.length.store(0);
  g.frame_open.store(0);
  g.base = 0;
  g.published.store(0);
  g.processed.store(0);
  g.wake.store(0);
  g.hold.store(kNoHold);
  g.hold_owner = nullptr;
  reset_stream_positions();
  current_recorder() = {};
  const char* inline_env = std::getenv("EASEL_FIFO_INLINE");
  g.mode = inline_env && inline_env[0] == '1' ? kModeInline : kModeThread;
  g.delay_us = parse_u32(std::getenv("EASEL_FIFO_DELAY_US"));
  if (g.mode == kModeThread) {
    g.thread = start_named_thread({"Easel FIFO processor", 1, 1}, thread_main);
    g.thread_running.store(true);
  }
}

void shutdown() { stop_thread(); }

void begin_frame() { g.frame_open.store(1, std::memory_order_relaxed); }

void end_frame() {
  g.frame_open.store(0, std::memory_order_relaxed);
  backend().invalidate_draw_cache();
  // The frame's array uploads are gone with its storage region.
  clear_array_uploads();
}

void write_data(const void* data, uint32_t count) {
  const uint64_t old_length = length();
  const uint64_t new_length = old_length + count;
  if (new_length > 0xFFFFFFFFull) Log.fatal("fifo::write_data: buffer size overflow");
  if (new_length > g_buffer.capacity) {
    const uint64_t capacity =
        std::min<uint64_t>(std::max<uint64_t>(new_length, uint64_t{g_buffer.capacity} * 2), 0xFFFFFFFFull);
    // The processor may be reading the old buffer: swap it only under the mutex while the thread exists.
    std::unique_lock<std::mutex> lock(g.mutex, std::defer_lock);
    if (g.thread_running.load(std::memory_order_relaxed)) lock.lock();
    auto* grown = static_cast<uint8_t*>(std::realloc(g_buffer.data, capacity));
    if (!grown) Log.fatal("fifo::write_data: failed to allocate {} bytes", capacity);
    g_buffer.data = grown;
    g_buffer.capacity = static_cast<uint32_t>(capacity);
  }
  if (count != 0) std::memcpy(g_buffer.data + old_length, data, count);
  g_buffer.length.store(static_cast<uint32_t>(new_length), std::memory_order_relaxed);
}

bool patch_u32(uint32_t offset, uint32_t value) {
  if (current_recorder().active || uint64_t{offset} + 4 > length()) {
    Log.fatal("fifo::patch_u32: invalid patch offset {} (buffer size {})", offset, length());
  }
  if (g.base + offset < g.published.load(std::memory_order_acquire)) return false;
  uint8_t* p = g_buffer.data + offset;
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
  return true;
}

void patch_recording_u32(uint32_t offset, uint32_t value) {
  Recorder& r = current_recorder();
  if (!r.active || uint64_t{offset} + 4 > r.size) return;
  uint8_t* p = r.data + offset;
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
}

void begin_command() {
  Recorder& r = current_recorder();
  if (r.active) {
    r.command_start = r.size;
    return;
  }
  g.hold_owner = &detail::t_own_recorder;
  g.hold.store(g.base + length(), std::memory_order_release);
}

// Only the thread that began the command ends it: a batch another thread writes into its own
// recording meanwhile does not end this one.
void end_command() {
  Recorder& r = current_recorder();
  if (r.active) {
    r.command_start = kNoCommand;
    return;
  }
  if (g.hold_owner != &detail::t_own_recorder) return;
  g.hold_owner = nullptr;
  g.hold.store(kNoHold, std::memory_order_release);
}

uint32_t command_offset() {
  const Recorder& r = current_recorder();
  if (r.active) return r.command_start <= r.size ? r.command_start : kNoCommand;
  const uint64_t hold = g.hold.load(std::memory_order_relaxed);
  if (hold == kNoHold || hold < g.base || hold > g.base + length()) return kNoCommand;
  return static_cast<uint32_t>(hold - g.base);
}

void drop_command() {
  const uint32_t start = command_offset();
  if (start == kNoCommand) return;
  Recorder& r = current_recorder();
  if (r.active) {
    r.size = start;
    r.command_start = kNoCommand;
    return;
  }
  // The bytes past the mark were never published: the processor reads none of them.
  g_buffer.length.store(start, std::memory_order_relaxed);
  g.hold_owner = nullptr;
  g.hold.store(kNoHold, std::memory_order_release);
}

const uint8_t* target_data() {
  const Recorder& r = current_recorder();
  return r.active ? r.data : g_buffer.data;
}

void publish() {
  if (t_processing || !g.frame_open.load(std::memory_order_relaxed) || current_recorder().active) return;
  const uint64_t target = publishable_end();
  if (g.published.load(std::memory_order_relaxed) >= target) return;
  g.published.store(target, std::memory_order_release);
  if (g.mode == kModeThread && g.thread_running.load(std::memory_order_relaxed)) {
    wake();
  } else {
    process(target, std::memory_order_relaxed);
  }
}

void publish_after_draw() { publish(); }

void process(uint64_t target, std::memory_order order) {
  uint64_t p = g.processed.load(std::memory_order_acquire);
  while (p < target) {
    uint64_t result;
    {
      std::lock_guard lock(g.mutex);
      const uint64_t end = g.base + length();
      if (p < g.base || end < target) {
        Log.fatal("FIFO processing range [{}, {}) is outside buffered range [{}, {})", p, target, g.base, end);
      }
      Consumer consumer = g.consumer.load(std::memory_order_acquire);
      if (!consumer) consumer = process_stream;
      t_processing = true;
      result = consumer(g_buffer.data + (p - g.base), static_cast<uint32_t>(target - p), p);
      t_processing = false;
    }
    const uint64_t n = result & 0xFFFFFFFFull;
    if (n == 0 || n > target - p) {
      Log.fatal("FIFO processor made invalid progress: processed {} of {} remaining bytes", n, target - p);
    }
    if (result >> 32 & 1) on_draw_done();
    p += n;
    g.processed.store(p, order);
    g.processed.notify_all();
  }
}

void drain() {
  if (t_processing || current_recorder().active || length() == 0) return;
  // A command still being written (a draw interrupted by the frame's end) waits in the buffer for its
  // remaining bytes; the processor only ever sees it whole.
  const uint64_t target = publishable_end();
  if (target > g.published.load(std::memory_order_relaxed)) g.published.store(target, std::memory_order_release);
  if (g.mode == kModeThread && g.thread_running.load(std::memory_order_relaxed)) {
    wake();
    ActivityScope activity(kActivityHost, "waiting for the GX FIFO thread (drain)");
    for (uint64_t p = g.processed.load(std::memory_order_acquire); p < target;
         p = g.processed.load(std::memory_order_acquire)) {
      g.processed.wait(p, std::memory_order_acquire);
    }
  } else {
    process(target, std::memory_order_relaxed);
  }
  // Buffer offsets of the unfinished command stay valid: the buffer is rebased once it is whole.
  if (target != g.base + length()) return;
  std::lock_guard lock(g.mutex);
  g.base = target;
  g_buffer.length.store(0, std::memory_order_relaxed);
}

void replay(const uint8_t* data, uint32_t count) {
  if (current_recorder().active) Log.fatal("fifo::replay: called while recording");
  const uint32_t len = static_cast<uint32_t>(length());
  if (g_buffer.capacity - len >= count) {
    if (count != 0) std::memcpy(g_buffer.data + len, data, count);
    g_buffer.length.store(len + count, std::memory_order_relaxed);
  } else {
    write_data(data, count);
  }
  publish();
}

void clear_buffer() {
  if (g.processed.load() != g.published.load()) Log.fatal("fifo::clear_buffer: published commands are still pending");
  if (g.hold.load() != kNoHold) return; // the unfinished command stays
  std::lock_guard lock(g.mutex);
  g.base = g.processed.load();
  g_buffer.length.store(0, std::memory_order_relaxed);
}

DrawDoneCallback set_draw_done_callback(DrawDoneCallback callback) { return g.draw_done.exchange(callback); }

void on_draw_done() {
  if (DrawDoneCallback cb = g.draw_done.load()) cb();
}

uint64_t stream_position() { return g.base + length(); }
uint64_t processed_position() { return g.processed.load(std::memory_order_acquire); }
uint64_t published_position() { return g.published.load(std::memory_order_acquire); }
const uint8_t* buffer() { return g_buffer.data; }
uint32_t buffer_size() { return static_cast<uint32_t>(length()); }
uint32_t buffer_capacity() { return g_buffer.capacity; }
uint8_t mode() { return g.mode; }

void begin_record(uint8_t* data, uint32_t capacity) {
  Recorder& r = current_recorder();
  r = {1, 0, data, capacity, 0, kNoCommand};
  if (&r == &detail::t_own_recorder) g_recording_recorder = &r;
}

uint32_t end_record() {
  Recorder& r = current_recorder();
  r.active = 0;
  const uint64_t padded = (uint64_t{r.size} + 31) & ~uint64_t{31};
  const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(padded, r.capacity));
  if (end > r.size) std::memset(r.data + r.size, 0, end - r.size);
  // A padded size past the buffer would let a caller read beyond it: report it as an overflow.
  g_last_overflowed = r.overflow || padded > r.capacity;
  r.overflow = 0;
  r.data = nullptr;
  r.capacity = 0;
  r.size = 0;
  r.command_start = kNoCommand;
  return end;
}

uint8_t last_record_overflowed() { return g_last_overflowed; }

Recorder* share_recording(uint8_t join) {
  Recorder* target = nullptr;
  if (join && g_recording_recorder != &detail::t_own_recorder) target = g_recording_recorder;
  detail::t_current_recorder = target;
  return target;
}

uint8_t is_recording() { return current_recorder().active; }
uint32_t record_size() { return current_recorder().size; }

void set_consumer(Consumer consumer) { g.consumer.store(consumer, std::memory_order_release); }

} // namespace easel::gx::fifo
