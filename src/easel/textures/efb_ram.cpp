// Live EFB copies in guest memory: registration, issue records, CPU-read ranges, switches, save slots,
// overwrite checks and counters.
#include "easel/textures/efb_ram_internal.h"

#include "easel/device/gpu.h"
#include "easel/frame/frame_core.h"
#include "easel/gx/host_ranges.h"
#include "easel/log.h"
#include "easel/textures/tex_copy_conv.h"
#include "easel/textures/texture_convert.h"
#include "easel/textures/texture_ref.h"
#include "easel/textures/texture_resolve.h"
#include "easel/textures/texture_services.h"

#include <xxhash.h>

#include <algorithm>
#include <chrono>

namespace easel::gfx::efb_ram {
namespace {

// Tracks the EFB copies that stand for bytes in guest memory. on_copy adds an Entry holding the
// copy's texture, a shared GPU buffer and a hash of the guest bytes at that moment; a later hash
// that differs shows the CPU has written there, and the entry is dropped. Noted CPU reads and
// added ranges decide which copies also get a readback operation. The lists and counters live in
// g_state under its lock, taken by both the game thread and the GX thread. Functions that drop
// entries move them into locals declared before the guard, so textures and buffers are released
// after unlocking.
constexpr LogModule Log{"easel::gfx::efb_ram"};

State g_state;

// Equal destination, size and context give the same key, so a copy repeated each frame finds its
// buffer again. The context takes bits 62 and 63, which sizes below 4 MiB leave free: 0x1000
// shifted by 40 sets only bit 52.
uint64_t buffer_key(const void* destination, uint32_t size, uint32_t context) {
  return reinterpret_cast<uint64_t>(destination) ^ (uint64_t{size} << 40) ^ (uint64_t{context} << 62);
}

// True when the whole entry lies in the range, an identical range included. An entry at 0x1000
// with 0x200 bytes is inside 0x1000 +0x400, but not inside 0x1100 +0x400.
bool inside(const Entry& e, const void* start, uint32_t size) {
  const auto a = reinterpret_cast<uintptr_t>(e.destination), s = reinterpret_cast<uintptr_t>(start);
  return a >= s && a + e.byte_size <= s + size;
}

bool overlaps(const Entry& e, const void* start, uint32_t size) {
  return Range{e.destination, e.byte_size}.overlaps(start, size);
}

// Tests one address only: a copy counts as added when its first byte lies in an added range.
bool in_added(const void* p) {
  return std::any_of(g_state.added.begin(), g_state.added.end(), [&](const Range& r) { return r.contains(p); });
}

// The bridge to texture resolution and upkeep.
class Services : public EfbRamServices {
public:
  std::shared_ptr<TextureRef> resolve(const gx::TexMapSlot& slot) override { return efb_ram::resolve(slot); }
  std::vector<uint64_t> dead_copy_addresses() override {
    std::vector<const void*> dead;
    efb_ram::dead_copy_addresses(dead);
    std::vector<uint64_t> out;
    for (const void* p : dead) out.push_back(reinterpret_cast<uint64_t>(p));
    return out;
  }
};
Services g_services;

} // namespace

std::atomic<bool> g_enabled{true};
std::atomic<bool> g_readback_all{false};
std::atomic<bool> g_depth_copy_reuse{true};

State& state() { return g_state; }

// Creates the buffer at the first call, so size, usage and label must be set before it. Without a
// device it returns null and tries again next time; callers have to test the result.
WGPUBuffer LazyBuffer::get() {
  if (!buffer && webgpu::g_device) {
    WGPUBufferDescriptor bd{};
    bd.label = webgpu::sv(label);
    bd.size = size;
    bd.usage = usage;
    buffer.reset(wgpuDeviceCreateBuffer(webgpu::g_device.get(), &bd));
  }
  return buffer.get();
}

bool Range::contains(const void* p) const {
  const auto a = reinterpret_cast<uintptr_t>(p), s = reinterpret_cast<uintptr_t>(start);
  return a >= s && a < s + length;
}

// Both ranges are half-open, so neighbours do not overlap: 0x100 +0x20 ends at 0x120, and a range
// starting at 0x120 is clear of it.
bool Range::overlaps(const void* p, uint32_t size) const {
  const auto a = reinterpret_cast<uintptr_t>(p), s = reinterpret_cast<uintptr_t>(start);
  return a < s + length && s < a + size;
}

// Hashes the key's raw bytes, so any padding would count too: equal keys must be equal byte for
// byte.
size_t DecodedKeyHash::operator()(const DecodedKey& k) const noexcept {
  return static_cast<size_t>(XXH3_64bits(&k, sizeof k));
}

// Needs the state lock, because it adds to the counters. Memory that is not registered is never
// read and gives 0, which callers compare like any other hash.
uint64_t hash_guest(const void* p, uint32_t size) {
  if (!gx::host_range_contains(reinterpret_cast<uint64_t>(p), size)) return 0;
  g_state.stats.hashedBytes += size;
  return XXH3_64bits(p, size);
}

bool accepted_format(uint32_t format) { return format == 5 || format == 6 || tex_copy_conv::has_pipeline(format); }

uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

namespace {
// Adds the time since `start` to cpuNanoseconds (state lock held).
struct LockTimer {
  uint64_t start = now_ns();
  ~LockTimer() { g_state.stats.cpuNanoseconds += now_ns() - start; }
};
} // namespace

void on_copy_issued(const void* destination, uint32_t width, uint32_t height, uint32_t format) {
  if (!g_enabled.load() || !accepted_format(format) || width == 0 || height == 0) return;
  const uint32_t size = detail::copy_byte_size(format, width, height);
  if (size == 0 || !gx::host_range_contains(reinterpret_cast<uint64_t>(destination), size)) return;
  std::lock_guard lk(g_state.lock);
  LockTimer timer;
  const uint64_t hash = hash_guest(destination, size);
  const uint64_t time = now_ns();
  // One record per destination: a newer issue replaces the older one and moves to the back. With
  // 128 records already held, the oldest is dropped.
  std::erase_if(g_state.issues, [&](const IssuedCopy& i) { return i.destination == destination; });
  if (g_state.issues.size() >= 128) g_state.issues.pop_front();
  g_state.issues.push_back({destination, size, hash, time});
}

EncodeOp on_copy(const void* destination, uint32_t format, uint32_t width, uint32_t height,
                 const std::shared_ptr<TextureRef>& texture) {
  if (!texture || !accepted_format(format) || width == 0 || height == 0) return {};
  const uint32_t size = detail::copy_byte_size(format, width, height);
  // Only copies whose bytes lie in registered memory are tracked: they are hashed and may be written.
  if (size == 0 || !gx::host_range_contains(reinterpret_cast<uint64_t>(destination), size)) return {};
  std::vector<Entry> removed;
  EncodeOp op;
  {
    std::lock_guard lk(g_state.lock);
    // While the feature is off, copies starting in an added range are still tracked, so frame
    // dumps and screenshots keep working.
    if (!g_enabled.load() && !in_added(destination)) return {};
    LockTimer timer;
    ++g_state.stats.copies;
    for (auto it = g_state.live.begin(); it != g_state.live.end();) {
      // Only entries the new copy covers completely go. One that is partly covered stays, since
      // its other bytes are still current, and keeps its older place in the list.
      if (inside(*it, destination, size)) {
        removed.push_back(std::move(*it));
        it = g_state.live.erase(it);
      } else {
        ++it;
      }
    }
    // The list is in age order, so the front is the oldest copy; it gives way when the list is
    // full.
    if (g_state.live.size() >= kMaxLive) {
      removed.push_back(std::move(g_state.live.front()));
      g_state.live.erase(g_state.live.begin());
    }
    Entry e;
    e.destination = destination;
    e.byte_size = size;
    e.format = format;
    e.width = width;
    e.height = height;
    e.texture = texture;
    // Only the LazyBuffer object is made here. GPU memory is allocated at its first get(), so a
    // copy nobody reads as bytes costs none.
    std::shared_ptr<LazyBuffer>& buffer = g_state.buffers[buffer_key(destination, size, g_state.context)];
    if (!buffer) {
      buffer = std::make_shared<LazyBuffer>();
      buffer->size = align4(size);
      buffer->usage = WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst | WGPUBufferUsage_CopySrc;
      buffer->label = "EFB copy RAM bytes";
    }
    e.buffer = buffer;
    // A new serial tells the decoder that this copy's RAM image is out of date, and it changes the
    // signature of every cached decode over the copy.
    e.serial = ++g_state.next_serial;
    // The copy's pixels are on the GPU, so this hashes what guest memory holds beforehand. The
    // hash stays equal until something writes there. Setting check_frame spares the entry another
    // hash this frame.
    e.content_hash = hash_guest(destination, size);
    e.check_frame = current_frame();
    g_state.live.push_back(std::move(e));
    Entry& entry = g_state.live.back();
    // Added ranges win even over no_readback. Otherwise no_readback blocks the readback, and
    // without it either the global switch or an overlap with a noted CPU read asks for one.
    const bool readback =
        in_added(destination) ||
        (!g_state.no_readback &&
         (g_readback_all.load() || std::any_of(g_state.cpu_reads.begin(), g_state.cpu_reads.end(),
                                               [&](const Range& r) { return r.overlaps(destination, size); })));
    if (readback) op = make_readback(entry);
  }
  return op;
}

void on_cpu_read(const void* start, uint32_t length) {
  if (!g_enabled.load() || length == 0) return;
  {
    std::lock_guard lk(g_state.lock);
    // A range is noted only if a live copy overlaps it, so ordinary cache invalidations do not
    // fill the list.
    const bool copy_there =
        std::any_of(g_state.live.begin(), g_state.live.end(), [&](const Entry& e) { return overlaps(e, start, length); });
    const auto a = reinterpret_cast<uintptr_t>(start);
    // Known means contained in a single noted range. With 0x1000 +0x100 noted, 0x1040 +0x40 is
    // known, but 0x10C0 +0x80 is added as a new range.
    const bool known = std::any_of(g_state.cpu_reads.begin(), g_state.cpu_reads.end(), [&](const Range& r) {
      const auto s = reinterpret_cast<uintptr_t>(r.start);
      return a >= s && a + length <= s + r.length;
    });
    if (copy_there && !known) {
      if (g_state.cpu_reads.size() >= 32) g_state.cpu_reads.pop_front();
      g_state.cpu_reads.push_back({start, length});
      Log.report(EASEL_LOG_INFO, "CPU reads EFB copy memory at {} (+{:#x}); copies there are read back", start,
                 length);
    }
  }
  // Runs after the lock is released and even when no range was added: earlier readbacks may be
  // complete, and the game is about to read.
  apply_late_readbacks();
}

void add_readback_range(const void* start, uint32_t length) {
  std::lock_guard lk(g_state.lock);
  g_state.added.push_back({start, length});
}

// Either change of state empties the live copies, decoded textures and noted CPU reads; setting
// the current value again does nothing. Added ranges survive.
void set_enabled(bool on) {
  if (g_enabled.exchange(on) == on) return;
  std::vector<Entry> live;
  std::unordered_map<DecodedKey, Decoded, DecodedKeyHash> decoded;
  std::lock_guard lk(g_state.lock);
  live.swap(g_state.live);
  decoded.swap(g_state.decoded);
  g_state.cpu_reads.clear();
}

bool enabled() { return g_enabled.load(); }
void set_readback_all(bool on) { g_readback_all.store(on); }
void set_depth_copy_reuse(bool on) { g_depth_copy_reuse.store(on); }

void set_state_slot(uint32_t context, bool replay, bool no_readback) {
  std::lock_guard lk(g_state.lock);
  // Two bits are kept because buffer_key has room for just two: context 5 becomes 1.
  g_state.context = context & 3;
  g_state.replay = replay;
  g_state.no_readback = no_readback;
}

// The saved entries share textures and buffers with the live ones, which keeps those buffers from
// being freed in dead_copy_addresses.
void save_copies(uint32_t slot) {
  std::lock_guard lk(g_state.lock);
  g_state.slots[slot & 3].live = g_state.live;
  g_state.slots[slot & 3].valid = true;
}

// The slot stays valid and can be restored again. A slot never saved leaves the live copies as
// they are.
void restore_copies(uint32_t slot) {
  std::vector<Entry> replaced;
  std::lock_guard lk(g_state.lock);
  if (!g_state.slots[slot & 3].valid) return;
  replaced.swap(g_state.live);
  g_state.live = g_state.slots[slot & 3].live;
}

void dead_copy_addresses(std::vector<const void*>& out) {
  if (!g_enabled.load()) return;
  std::vector<Entry> removed;
  std::vector<std::shared_ptr<LazyBuffer>> buffers;
  std::lock_guard lk(g_state.lock);
  const uint32_t frame = current_frame();
  for (size_t i = 0; i < g_state.live.size();) {
    Entry& e = g_state.live[i];
    // Checked already this frame, by on_copy, by a texture lookup or by an earlier call, so each
    // entry is hashed at most once per frame here.
    if (e.check_frame == frame) {
      ++i;
      continue;
    }
    if (hash_guest(e.destination, e.byte_size) == e.content_hash) {
      e.check_frame = frame;
      ++i;
      continue;
    }
    ++g_state.stats.cpuOverwrites;
    const void* dest = e.destination;
    removed.push_back(std::move(e));
    g_state.live.erase(g_state.live.begin() + static_cast<ptrdiff_t>(i));
    // The address is reported only when no other live copy starts there; an entry of another size
    // may remain and still serve it.
    if (std::none_of(g_state.live.begin(), g_state.live.end(), [&](const Entry& x) { return x.destination == dest; })) {
      out.push_back(dest);
      g_state.written.erase(dest);
    }
  }
  // Saved slots lose the dead addresses too, or restore_copies would bring back a copy the game
  // has overwritten.
  for (State::Slot& s : g_state.slots) {
    if (!s.valid) continue;
    std::erase_if(s.live, [&](const Entry& e) { return std::find(out.begin(), out.end(), e.destination) != out.end(); });
  }
  for (auto it = g_state.buffers.begin(); it != g_state.buffers.end();) {
    // A count of 1 means only this map holds the buffer. Entries moved to `removed` above still
    // hold theirs, so those buffers are freed by a later call.
    if (it->second.use_count() == 1) {
      buffers.push_back(std::move(it->second));
      it = g_state.buffers.erase(it);
    } else {
      ++it;
    }
  }
  // `removed` and `buffers` are released after the lock (declared before the guard).
}

void get_stats(Stats& out) {
  std::lock_guard lk(g_state.lock);
  out = g_state.stats;
}

void get_memory_stats(MemoryStats& out) {
  std::lock_guard lk(g_state.lock);
  out.live_copies = g_state.live.size();
  out.ram_buffers = g_state.buffers.size();
  out.ram_buffer_bytes = 0;
  // Buffers that were never created on the GPU count in ram_buffers but add no bytes.
  for (const auto& [key, b] : g_state.buffers) out.ram_buffer_bytes += b && b->buffer ? b->size : 0;
  out.decoded_textures = g_state.decoded.size();
  out.written_ranges = g_state.written.size();
  out.issue_records = g_state.issues.size();
}

void initialize() { create_pipelines(); }

// The lists are emptied under the lock, but their contents are destroyed at the end of the
// function, after the readbacks and pipelines are released. The service is uninstalled only if it
// is still this one.
void shutdown() {
  std::vector<Entry> live;
  std::unordered_map<uint64_t, std::shared_ptr<LazyBuffer>> buffers;
  std::unordered_map<DecodedKey, Decoded, DecodedKeyHash> decoded;
  State::Slot slots[4];
  {
    std::lock_guard lk(g_state.lock);
    live.swap(g_state.live);
    buffers.swap(g_state.buffers);
    decoded.swap(g_state.decoded);
    for (int i = 0; i < 4; ++i) std::swap(slots[i], g_state.slots[i]);
  }
  release_readbacks();
  release_pipelines();
  if (&efb_ram_services() == &g_services) set_efb_ram_services(nullptr);
}

void install_texture_services() { set_efb_ram_services(&g_services); }

namespace detail {

std::vector<std::pair<const void*, uint64_t>> live_copies() {
  std::lock_guard lk(g_state.lock);
  std::vector<std::pair<const void*, uint64_t>> out;
  for (const Entry& e : g_state.live) out.emplace_back(e.destination, e.serial);
  return out;
}

std::vector<const void*> issue_destinations() {
  std::lock_guard lk(g_state.lock);
  std::vector<const void*> out;
  for (const IssuedCopy& i : g_state.issues) out.push_back(i.destination);
  return out;
}

size_t cpu_read_ranges() {
  std::lock_guard lk(g_state.lock);
  return g_state.cpu_reads.size();
}

uint32_t copy_byte_size(uint32_t format, uint32_t width, uint32_t height) {
  const uint64_t size = gx_texture_buffer_size(format, width, height, 1);
  // The limit leaves room to round a size up to a multiple of 4 within 32 bits. Callers treat 0 as
  // a copy that cannot be tracked.
  return size > 0xFFFFFFF0u ? 0 : static_cast<uint32_t>(size);
}

// next_serial keeps counting, so serials handed out after a reset do not repeat earlier ones.
void reset() {
  std::vector<Entry> live;
  std::unordered_map<uint64_t, std::shared_ptr<LazyBuffer>> buffers;
  std::unordered_map<DecodedKey, Decoded, DecodedKeyHash> decoded;
  {
    std::lock_guard lk(g_state.lock);
    live.swap(g_state.live);
    buffers.swap(g_state.buffers);
    decoded.swap(g_state.decoded);
    g_state.issues.clear();
    g_state.written.clear();
    g_state.cpu_reads.clear();
    g_state.added.clear();
    for (State::Slot& s : g_state.slots) s = {};
    g_state.context = 0;
    g_state.replay = g_state.no_readback = false;
    g_state.stats = {};
    g_state.largest_delay_ms = 100.0;
  }
  g_enabled.store(true);
  g_readback_all.store(false);
  g_depth_copy_reuse.store(true);
}

} // namespace detail

} // namespace easel::gfx::efb_ram
