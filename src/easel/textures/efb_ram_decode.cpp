// Textures decoded from EFB-copy memory: a texture object over copies it does not match exactly gets its
// texels from the copies' RAM images, decoded on the GPU and cached until a copy under it changes.
#include "easel/textures/efb_ram_internal.h"

#include "easel/frame/frame_core.h"
#include "easel/frame/recording.h"
#include "easel/gx/host_ranges.h"
#include "easel/log.h"
#include "easel/textures/gpu_helpers.h"
#include "easel/textures/texture_binding.h"
#include "easel/textures/texture_convert.h"
#include "easel/textures/texture_ref.h"
#include "easel/textures/texture_resolve.h"

#include <algorithm>
#include <cstring>

namespace easel::gfx::efb_ram {
namespace {

// Serves a texture object whose bytes lie under live EFB copies. resolve() turns the object into a
// byte range, and resolve_locked drops overwritten copies, leaves exact matches to the normal
// paths, and otherwise returns a cached texture or records the GPU work to fill one. That work
// runs in order: encode the copies' RAM images, gather the bytes, decode them. Textures are
// created outside the state lock, so the first read of a key goes through resolve_locked twice.
constexpr LogModule Log{"easel::gfx::efb_ram"};

// Carries out of the locked section what must wait for the unlock: entries and textures to
// release, and addresses whose texture copy is to be invalidated.
struct Deferred {
  std::vector<Entry> removed;
  std::vector<std::shared_ptr<TextureRef>> evicted;
  std::vector<const void*> dead;
};

struct Request {
  const uint8_t* pointer;
  uint32_t format, width, height, byte_size;
};

// Null with `wants` false leaves the read to the normal paths. Null with `wants` true asks the
// caller to create a texture and call again with it in `supplied`.
std::shared_ptr<TextureRef> resolve_locked(const Request& q, std::shared_ptr<TextureRef>& supplied, bool& wants,
                                           Deferred& deferred) {
  State& s = state();
  wants = false;
  if (s.live.empty()) return nullptr;
  const uint64_t start_ns = now_ns();
  struct Timer {
    State& s;
    uint64_t start;
    ~Timer() { s.stats.cpuNanoseconds += now_ns() - start; }
  } timer{s, start_ns};
  const uint32_t frame = current_frame();
  // Copies the game has overwritten go.
  bool trusted_any = false;
  for (size_t i = 0; i < s.live.size();) {
    Entry& e = s.live[i];
    if (!Range{e.destination, e.byte_size}.overlaps(q.pointer, q.byte_size)) {
      ++i;
      continue;
    }
    // An entry is hashed once per frame at most, and during replay not at all: there the copies
    // are taken as current whatever guest memory holds.
    bool trusted = e.check_frame == frame || s.replay;
    if (!trusted) {
      e.check_frame = frame;
      trusted = hash_guest(e.destination, e.byte_size) == e.content_hash;
    }
    if (trusted) {
      trusted_any = true;
      ++i;
      continue;
    }
    ++s.stats.cpuOverwrites;
    const void* dest = e.destination;
    deferred.removed.push_back(std::move(e));
    s.live.erase(s.live.begin() + static_cast<ptrdiff_t>(i));
    if (std::none_of(s.live.begin(), s.live.end(), [&](const Entry& x) { return x.destination == dest; })) {
      deferred.dead.push_back(dest);
    }
  }
  // With no current copy under the read, guest memory itself has the right bytes.
  if (!trusted_any) return nullptr;
  // The copies under the read, oldest first, sign its decode; a read of the newest copy as it was made is served by
  // that copy's own texture.
  std::vector<Entry*> under;
  uint64_t signature = 0;
  for (Entry& e : s.live) {
    if (!Range{e.destination, e.byte_size}.overlaps(q.pointer, q.byte_size)) continue;
    under.push_back(&e);
    // The serials are folded in order, so a new, missing or reordered copy changes the result.
    // Serials 5 and 7 give 5 * 1000003 + 7 = 5000022.
    signature = signature * 1000003u + e.serial;
  }
  const Entry& newest = *under.back();
  if (newest.destination == q.pointer && newest.format == q.format && newest.width == q.width &&
      newest.height == q.height) {
    return nullptr; // the copy texture itself serves
  }
  // A format 3 read of a 0x13 copy with the same address and size is also left to the normal paths
  // while g_depth_copy_reuse is on.
  if (g_depth_copy_reuse.load() && q.format == 3 && newest.format == 0x13 && newest.destination == q.pointer &&
      newest.width == q.width && newest.height == q.height) {
    return nullptr;
  }
  if (q.format >= 7) return nullptr;
  // One decoded texture per address, format and size; the first is made outside the lock, so the caller asks again
  // with one.
  const DecodedKey key{reinterpret_cast<uint64_t>(q.pointer), q.format, q.width, q.height};
  // The lookup inserts an entry if there is none; it stays without a texture until the second call
  // supplies one.
  Decoded& d = s.decoded[key];
  d.last_use = frame;
  if (!d.texture) {
    if (supplied) {
      d.texture = std::move(supplied);
    } else {
      Log.report(EASEL_LOG_INFO,
                 "texture {} {}x{} fmt {:#x} reads EFB copy memory ({} copies, newest {} {}x{} fmt {:#x}): decoding",
                 static_cast<const void*>(q.pointer), q.width, q.height, q.format, under.size(), newest.destination,
                 newest.width, newest.height, newest.format);
      wants = true;
      return nullptr;
    }
  }
  // The same copies as at the last decode: the texture is still right and no GPU work is recorded.
  if (d.signature == signature) return d.texture;
  // A copy not yet in its RAM image is encoded on the GPU; the read's bytes, gathered from the images over what
  // guest memory holds, are decoded as the read's format.
  std::vector<EncodeOp> ops;
  for (Entry* e : under) {
    // Encodes are queued before the buffer copies and the decode that read their results.
    if (e->encoded_serial != e->serial) ops.push_back(make_encode_op(*e));
  }
  Params p{q.format, q.width, q.height, 0, 0, 0, 0, 0};
  const auto ptr = reinterpret_cast<uintptr_t>(q.pointer);
  std::shared_ptr<LazyBuffer> source;
  const Entry& only = *under.front();
  const auto only_start = reinterpret_cast<uintptr_t>(only.destination);
  // One copy that holds the whole read is decoded straight from its own buffer. A read of 0x400
  // bytes at 0x1200 in a copy of 0x800 bytes at 0x1000 gets offset 0x200.
  if (under.size() == 1 && only_start <= ptr && ptr + q.byte_size <= only_start + only.byte_size) {
    source = only.buffer;
    p.byte_size = only.byte_size;
    p.byte_offset = static_cast<uint32_t>(ptr - only_start);
  } else {
    source = std::make_shared<LazyBuffer>();
    source->size = align4(q.byte_size);
    source->usage = WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst;
    source->label = "EFB copy RAM staging";
    // Bytes no copy covers keep what guest memory holds now.
    std::vector<uint8_t> snapshot(align4(q.byte_size), 0);
    // Taken now, because the operation runs later, when the game may have changed this memory. Up
    // to three zero bytes pad it to the multiple of 4 that WebGPU buffer copies need.
    std::memcpy(snapshot.data(), q.pointer, q.byte_size);
    ops.push_back([source, snapshot = std::move(snapshot)](WGPUCommandEncoder encoder, gfx::detail::FramePacket&) {
      const webgpu::Buffer upload = make_filled_buffer("EFB copy RAM staging upload", snapshot.data(), snapshot.size(),
                                                       WGPUBufferUsage_CopySrc);
      WGPUBuffer staging = source->get();
      if (upload && staging) {
        wgpuCommandEncoderCopyBufferToBuffer(encoder, upload.get(), 0, staging, 0, snapshot.size());
      }
    });
    // Oldest first, so where copies overlap the newest bytes are written last and win.
    for (const Entry* e : under) {
      const auto dest = reinterpret_cast<uintptr_t>(e->destination);
      // The part common to copy and read. A copy at 0x1000 and a read at 0x1080, both 0x100 bytes
      // long, share 0x1080 to 0x1100: source offset 0x80, target offset 0, length 0x80.
      const uintptr_t lo = std::max(dest, ptr), hi = std::min(dest + e->byte_size, ptr + q.byte_size);
      const uint64_t src_offset = (lo - dest) & ~uint64_t{3};
      const uint64_t dst_offset = (lo - ptr) & ~uint64_t{3};
      const uint64_t length = std::min<uint64_t>((hi - lo + 3) & ~uint64_t{3}, source->size - dst_offset);
      ops.push_back([from = e->buffer, source, src_offset, dst_offset, length](WGPUCommandEncoder encoder,
                                                                              gfx::detail::FramePacket&) {
        WGPUBuffer f = from->get(), t = source->get();
        // Limits the length to what the source buffer has left; the inner min keeps the unsigned
        // subtraction from wrapping when the offset is past its end.
        const uint64_t n = std::min(length, from->size - std::min(from->size, src_offset)) & ~uint64_t{3};
        if (f && t && n > 0) wgpuCommandEncoderCopyBufferToBuffer(encoder, f, src_offset, t, dst_offset, n);
      });
    }
    p.byte_size = q.byte_size;
    p.byte_offset = 0;
  }
  ops.push_back([source, target = d.texture, p](WGPUCommandEncoder encoder, gfx::detail::FramePacket&) {
    decode_pass(encoder, source->get(), target->render_view ? target->render_view.get() : target->view.get(), p);
  });
  // If the operations cannot be recorded, the signature stays old, so the next read tries the
  // decode again.
  if (!push_encode_ops(std::move(ops))) return nullptr;
  d.signature = signature;
  ++s.stats.decodes;
  std::shared_ptr<TextureRef> result = d.texture;
  // Cleaning starts at 33 entries and drops those unused for more than 600 frames. The current one
  // has last_use equal to this frame, so it stays.
  if (s.decoded.size() >= 33) {
    for (auto it = s.decoded.begin(); it != s.decoded.end();) {
      if (frame - it->second.last_use > 600) {
        if (it->second.texture) deferred.evicted.push_back(std::move(it->second.texture));
        it = s.decoded.erase(it);
      } else {
        ++it;
      }
    }
  }
  return result;
}

} // namespace

std::shared_ptr<TextureRef> resolve(const gx::TexMapSlot& object) {
  // Addresses up to 0xFFFF are not taken as host pointers.
  if (!g_enabled.load() || object.data <= 0xFFFF) return nullptr;
  Request q;
  q.pointer = reinterpret_cast<const uint8_t*>(object.data);
  q.format = effective_format(object);
  q.width = effective_width(object);
  q.height = effective_height(object);
  const uint64_t size = gx_texture_buffer_size(q.format, q.width, q.height, 1);
  // The whole range must be registered memory, because the snapshot reads every byte of it.
  if (size == 0 || size > 0xFFFFFFF0u || !gx::host_range_contains(object.data, size)) return nullptr;
  q.byte_size = static_cast<uint32_t>(size);
  Deferred deferred;
  std::shared_ptr<TextureRef> result;
  State& s = state();
  bool wants = false;
  {
    std::shared_ptr<TextureRef> none;
    std::lock_guard lk(s.lock);
    result = resolve_locked(q, none, wants, deferred);
  }
  if (wants) {
    std::shared_ptr<TextureRef> made = new_dynamic_texture_2d(q.width, q.height, q.format, "EFB copy RAM decoded texture");
    std::lock_guard lk(s.lock);
    // All checks run again, since the copies may have changed while the lock was free. If the
    // decode is no longer needed, the new texture is simply released.
    result = resolve_locked(q, made, wants, deferred);
    // Still wanting one means no texture could be created; the read then takes the normal paths.
    if (wants) result = nullptr;
  }
  for (const void* dead : deferred.dead) invalidate_texture_copy(reinterpret_cast<uint64_t>(dead));
  return result;
}

} // namespace easel::gfx::efb_ram
