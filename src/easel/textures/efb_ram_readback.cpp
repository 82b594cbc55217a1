// EFB copy readbacks: the RAM image copied into a mappable buffer, mapped after the frame's submission and
// written into guest memory on the game thread, only where the game has not written the range since.
#include "easel/textures/efb_ram_internal.h"

#include "easel/device/gpu.h"
#include "easel/gx/host_ranges.h"
#include "easel/log.h"
#include "easel/textures/gpu_helpers.h"

#include <cstring>

namespace easel::gfx::efb_ram {
namespace {

// Brings GPU copies back to guest memory in stages that run on different threads. make_readback
// notes the hash of the guest range and returns an encoder step that copies the RAM image into a
// pooled buffer; on_mapped queues the record once the map ends; process_readbacks takes the bytes
// out and recycles the buffer; apply_late_readbacks writes them if the hashes still allow it. One
// shared Readback travels through g_mapped and g_completed under g_queue_lock, while hashes and
// statistics belong to the state lock.
constexpr LogModule Log{"easel::gfx::efb_ram"};

struct PooledBuffer {
  webgpu::Buffer buffer;
  uint32_t size;
};
std::mutex g_pool_lock;
std::vector<PooledBuffer> g_pool; ///< at most 16
constexpr size_t kPoolSize = 16;

std::mutex g_queue_lock;
std::vector<std::shared_ptr<Readback>> g_mapped;
std::vector<std::shared_ptr<Readback>> g_completed;

ReadbackCallback g_callback = nullptr;
void* g_callback_user = nullptr;
std::atomic<uint32_t> g_between_logs{0};
std::atomic<uint32_t> g_late_logs{0};

// First fit: a pooled buffer may be larger than asked, so callers copy and map only their own
// size. A request for 4096 bytes can come back with a buffer of 8192.
webgpu::Buffer take_buffer(uint32_t size) {
  {
    std::lock_guard lk(g_pool_lock);
    for (auto it = g_pool.begin(); it != g_pool.end(); ++it) {
      if (it->size >= size) {
        webgpu::Buffer b = std::move(it->buffer);
        g_pool.erase(it);
        return b;
      }
    }
  }
  return make_gpu_buffer("EFB copy RAM readback", size, WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst);
}

// The buffer must already be unmapped, since its next user copies into it. The size is read from
// the buffer itself, as first fit may have handed out a larger one. When the pool is full the
// handle is simply dropped.
void put_buffer(webgpu::Buffer buffer) {
  if (!buffer) return;
  const auto size = static_cast<uint32_t>(wgpuBufferGetSize(buffer.get()));
  std::lock_guard lk(g_pool_lock);
  if (g_pool.size() < kPoolSize) g_pool.push_back({std::move(buffer), size});
}

// May run on whichever thread WebGPU picks, so it only stores the status and queues the record.
// Failed maps are queued too, and process_readbacks then drops their buffer. The heap-held
// shared_ptr made for this callback is freed here.
void on_mapped(WGPUMapAsyncStatus status, WGPUStringView, void* u1, void*) noexcept {
  auto* holder = static_cast<std::shared_ptr<Readback>*>(u1);
  std::shared_ptr<Readback> rb = std::move(*holder);
  delete holder;
  rb->map_status.store(status == WGPUMapAsyncStatus_Success ? 1 : 2);
  const auto s = static_cast<uint32_t>(status);
  if (s == WGPUMapAsyncStatus_Error || s == 0 || s > 4) {
    Log.report(EASEL_LOG_WARNING, "readback map failed: {}", map_status_name(status));
  }
  std::lock_guard lk(g_queue_lock);
  g_mapped.push_back(std::move(rb));
}

} // namespace

EncodeOp make_readback(Entry& e) {
  State& s = state();
  ++s.stats.readbacks;
  EncodeOp encode = make_encode_op(e);
  auto rb = std::make_shared<Readback>();
  rb->destination = e.destination;
  rb->byte_size = e.byte_size;
  rb->format = e.format;
  rb->width = e.width;
  rb->height = e.height;
  rb->execution_hash = e.content_hash;
  const IssuedCopy* issue = nullptr;
  for (auto it = s.issues.rbegin(); it != s.issues.rend(); ++it) {
    if (it->destination == e.destination && it->byte_size == e.byte_size) {
      issue = &*it;
      break;
    }
  }
  if (issue != nullptr) {
    const double delay = static_cast<double>(now_ns() - issue->time_ns) / 1e6;
    // Logs only a new maximum: after a delay of 150 ms, one of 120 ms is silent.
    if (delay > s.largest_delay_ms) {
      s.largest_delay_ms = delay;
      Log.report(EASEL_LOG_INFO, "read-back EFB copy to {} (+{:#x}) executed {:.0f} ms after the game issued it",
                 e.destination, e.byte_size, delay);
    }
    rb->issue_hash = issue->hash;
    const auto w = s.written.find(e.destination);
    // True when the bytes this copy found are those an earlier write-back stored, so a hash that
    // moved since the issue is not blamed on the game.
    const bool own = w != s.written.end() && w->second.size == e.byte_size && w->second.hash == e.content_hash;
    if (issue->hash != e.content_hash && !own) {
      ++s.stats.writtenBetween;
      if (g_between_logs.fetch_add(1) < 20) {
        Log.report(EASEL_LOG_INFO,
                   "EFB copy to {} (+{:#x}) executed {:.0f} ms after the game issued it; the game wrote the range in "
                   "between",
                   e.destination, e.byte_size, delay);
      }
    }
    rb->issued = true;
  } else {
    // With no issue record the bytes seen at execution become the reference, and issued stays
    // false so that a skip is not counted as late.
    rb->issue_hash = e.content_hash;
  }
  return [encode = std::move(encode), buffer = e.buffer, rb](WGPUCommandEncoder encoder, gfx::detail::FramePacket& packet) {
    encode(encoder, packet);
    // WebGPU copies and maps in multiples of 4 bytes: 30 bytes become 32 here, and
    // process_readbacks keeps only the first 30.
    const uint32_t size = align4(rb->byte_size);
    rb->buffer = take_buffer(size);
    WGPUBuffer ram = buffer->get();
    if (!rb->buffer || ram == nullptr) return;
    wgpuCommandEncoderCopyBufferToBuffer(encoder, ram, 0, rb->buffer.get(), 0, size);
    // Mapping waits for the submission, because WebGPU rejects a submission that uses a buffer
    // with a map pending.
    packet.after_submit.push_back([rb] {
      WGPUBufferMapCallbackInfo cb{};
      cb.mode = WGPUCallbackMode_AllowSpontaneous;
      cb.callback = on_mapped;
      cb.userdata1 = new std::shared_ptr<Readback>(rb);
      wgpuBufferMapAsync(rb->buffer.get(), WGPUMapMode_Read, 0, align4(rb->byte_size), cb);
    });
  };
}

void process_readbacks() {
  std::vector<std::shared_ptr<Readback>> mapped;
  {
    std::lock_guard lk(g_queue_lock);
    mapped.swap(g_mapped);
  }
  for (const std::shared_ptr<Readback>& rb : mapped) {
    rb->done = false;
    if (rb->map_status.load() == 1 && rb->buffer) {
      const uint32_t size = align4(rb->byte_size);
      if (const void* p = wgpuBufferGetConstMappedRange(rb->buffer.get(), 0, size)) {
        rb->bytes.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + rb->byte_size);
        rb->done = true;
      }
      wgpuBufferUnmap(rb->buffer.get());
      put_buffer(std::move(rb->buffer));
    }
    rb->buffer.reset();
  }
  std::lock_guard lk(g_queue_lock);
  for (std::shared_ptr<Readback>& rb : mapped) g_completed.push_back(std::move(rb));
}

uint32_t apply_late_readbacks() {
  process_readbacks();
  std::vector<std::shared_ptr<Readback>> completed;
  {
    std::lock_guard lk(g_queue_lock);
    completed.swap(g_completed);
  }
  uint32_t written = 0;
  State& s = state();
  for (const std::shared_ptr<Readback>& rb : completed) {
    if (!rb->done) continue;
    bool write = false;
    {
      std::lock_guard lk(s.lock);
      const uint64_t start = now_ns();
      // The guest window may have changed since the copy executed: never write outside it.
      const bool in_memory = gx::host_range_contains(reinterpret_cast<uint64_t>(rb->destination), rb->byte_size) &&
                             rb->bytes.size() == rb->byte_size;
      const uint64_t current = in_memory ? hash_guest(rb->destination, rb->byte_size) : 0;
      const auto w = s.written.find(rb->destination);
      const bool own = w != s.written.end() && w->second.size == rb->byte_size && w->second.hash == current;
      // Writes if the range still holds the bytes from the issue, or those of an earlier
      // write-back. With copies A and B both issued over hash H0, A leaves H1; B then finds H1
      // instead of H0 and is still written, because H1 is recorded in written.
      write = in_memory && (own || current == rb->issue_hash);
      if (write) {
        std::memcpy(const_cast<void*>(rb->destination), rb->bytes.data(), rb->byte_size);
        const uint64_t hash = hash_guest(rb->destination, rb->byte_size);
        s.written[rb->destination] = {rb->byte_size, hash};
        for (Entry& e : s.live) {
          if (e.destination == rb->destination && e.byte_size == rb->byte_size) e.content_hash = hash;
        }
        ++s.stats.writebacks;
        ++written;
      } else {
        ++s.stats.skipped;
        // The range already held these bytes at execution but not at issue, so the game wrote it
        // in between.
        if (in_memory && rb->issued && current == rb->execution_hash) {
          ++s.stats.late;
          if (g_late_logs.fetch_add(1) < 20) {
            Log.report(EASEL_LOG_WARNING,
                       "late EFB copy readback to {} (+{:#x}) dropped: the game wrote the range after issuing the "
                       "copy (writing it would have overwritten the new contents)",
                       rb->destination, rb->byte_size);
          }
        }
      }
      s.stats.cpuNanoseconds += now_ns() - start;
    }
    // Called after the state lock is released, so the callback may use functions that take it.
    if (write && g_callback != nullptr) {
      g_callback(rb->destination, rb->byte_size, rb->format, rb->width, rb->height, g_callback_user);
    }
  }
  return written;
}

void set_readback_callback(ReadbackCallback callback, void* user) {
  g_callback = callback;
  g_callback_user = user;
}

void release_readbacks() {
  std::vector<PooledBuffer> pool;
  std::vector<std::shared_ptr<Readback>> mapped, completed;
  {
    std::lock_guard lk(g_pool_lock);
    pool.swap(g_pool);
  }
  // Declared after the vectors, the guard unlocks before they release their buffers.
  std::lock_guard lk(g_queue_lock);
  mapped.swap(g_mapped);
  completed.swap(g_completed);
}

} // namespace easel::gfx::efb_ram
