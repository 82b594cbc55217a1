// The state efb_ram's parts share: live copies, RAM buffers, issue records, readbacks and decoded textures.
#pragma once

#include "easel/device/wgpu_ref.h"
#include "easel/textures/efb_ram.h"

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace easel::gfx::efb_ram {

/// A GPU buffer made on first use by an encoder operation (render worker only).
struct LazyBuffer {
  uint64_t size = 0;
  WGPUBufferUsage usage = WGPUBufferUsage_None;
  const char* label = "";
  webgpu::Buffer buffer;
  /// The buffer, made when missing.
  WGPUBuffer get();
};

/// One live copy.
struct Entry {
  const void* destination = nullptr;
  uint32_t byte_size = 0;
  uint32_t format = 0;
  uint32_t width = 0, height = 0;
  std::shared_ptr<TextureRef> texture;
  std::shared_ptr<LazyBuffer> buffer;
  uint64_t serial = 0;
  uint64_t encoded_serial = 0;
  uint64_t content_hash = 0;
  uint32_t check_frame = 0;
};

struct IssuedCopy {
  const void* destination;
  uint32_t byte_size;
  uint64_t hash;
  uint64_t time_ns;
};

struct Range {
  const void* start;
  uint32_t length;
  bool contains(const void* p) const;
  bool overlaps(const void* p, uint32_t size) const;
};

/// One copy on its way back to the CPU.
struct Readback {
  webgpu::Buffer buffer;
  std::vector<uint8_t> bytes;
  std::atomic<uint32_t> map_status{0}; ///< 0 waiting, 1 mapped, 2 failed
  const void* destination = nullptr;
  uint32_t byte_size = 0;
  uint32_t format = 0, width = 0, height = 0;
  uint64_t issue_hash = 0;
  uint64_t execution_hash = 0;
  bool issued = false;
  bool done = false;
};

struct DecodedKey {
  uint64_t pointer;
  uint32_t format, width, height;
  bool operator==(const DecodedKey&) const = default;
};
struct DecodedKeyHash {
  size_t operator()(const DecodedKey& k) const noexcept;
};
struct Decoded {
  std::shared_ptr<TextureRef> texture;
  uint64_t signature = 0;
  uint32_t last_use = 0;
};

struct WrittenRange {
  uint32_t size;
  uint64_t hash;
};

/// Everything under the state lock.
struct State {
  std::mutex lock;
  std::vector<Entry> live; ///< oldest first, at most 64
  std::unordered_map<uint64_t, std::shared_ptr<LazyBuffer>> buffers;
  std::unordered_map<DecodedKey, Decoded, DecodedKeyHash> decoded;
  std::deque<IssuedCopy> issues; ///< at most 128, one per destination
  std::unordered_map<const void*, WrittenRange> written;
  std::deque<Range> cpu_reads; ///< at most 32
  std::vector<Range> added;
  struct Slot {
    std::vector<Entry> live;
    bool valid = false;
  } slots[4];
  uint32_t context = 0;
  bool replay = false;
  bool no_readback = false;
  uint64_t next_serial = 0;
  Stats stats;
  double largest_delay_ms = 100.0;
};
State& state();

extern std::atomic<bool> g_enabled;
extern std::atomic<bool> g_readback_all;
extern std::atomic<bool> g_depth_copy_reuse;

inline constexpr size_t kMaxLive = 64;

/// XXH3-64 of guest bytes, counted in hashedBytes (state lock held); 0 outside the registered memory.
uint64_t hash_guest(const void* p, uint32_t size);
/// The copy formats accepted for copies to guest memory.
bool accepted_format(uint32_t format);
uint64_t now_ns();

/// The encode operation of an entry: marks it encoded and counts one encode (state lock held).
EncodeOp make_encode_op(Entry& e);
/// The readback of an entry just registered (state lock held).
EncodeOp make_readback(Entry& e);

// The GPU side (Part of the shaders' file).
/// The 32-byte parameter block of both passes.
struct Params {
  uint32_t fmt, width, height, src_width, src_height, byte_size, byte_offset, pad;
};
static_assert(sizeof(Params) == 32);
void encode_pass(WGPUCommandEncoder encoder, WGPUTextureView source, WGPUBuffer destination, const Params& p);
void decode_pass(WGPUCommandEncoder encoder, WGPUBuffer source, WGPUTextureView target, const Params& p);
void create_pipelines();
void release_pipelines();
/// The readback pool and queues (shutdown).
void release_readbacks();
inline uint32_t align4(uint32_t v) { return (v + 3u) & ~3u; }

} // namespace easel::gfx::efb_ram
