// Replacement sources decoded into GPU-ready images: the chain of a PNG or DDS file or callback-read bytes
// and its separate mip files, the device's format support and whole-block sizes, and serialised virtual
// reads.
#include "easel/device/gpu.h"
#include "easel/replacement/engine_state.h"
#include "easel/textures/dds.h"
#include "easel/textures/png.h"
#include "easel/textures/texture_format.h"

#include <bit>
#include <cstring>
#include <functional>

namespace easel::texture {
namespace {

namespace stdfs = std::filesystem;

// Sizes both the whole allocation in load_chain and, with `mips` 1, each separate level. The
// offsets there are right only while a chain's size is the sum of its levels' sizes.
uint64_t packed_size(uint32_t format, uint32_t width, uint32_t height, uint32_t mips) {
  return gfx::texture_buffer_size(static_cast<WGPUTextureFormat>(format), width, height, mips);
}

// A mip's source, or none when it is not there (the search then ends quietly).
using MipFetch = std::function<std::optional<ImageSource>(uint32_t)>;

// The chain cut after the levels in [0, kept) when a mip fails. The base (most of the chain) is decoded
// last, so only the mips before the cut are moved, into a buffer of the shorter chain's size.
bool shorten(DecodedImage& image, uint64_t base_bytes, uint64_t kept, uint32_t levels) {
  // `kept` is the offset at which the failed level would have started. With a base of 256 bytes
  // and a mip 1 of 64, a failure at mip 2 arrives as kept 320 and levels 2.
  gfx::ByteBuffer shorter;
  // The cast loses nothing: `kept` never exceeds the total that load_chain has already held to 32
  // bits.
  if (!shorter.grow_for_overwrite(static_cast<uint32_t>(kept))) return false;
  // The first base_bytes bytes stay unwritten until load_chain decodes the base. When mip 1 is the
  // one that failed, `kept` equals base_bytes and nothing is copied.
  std::memcpy(shorter.data() + base_bytes, image.data.data() + base_bytes, kept - base_bytes);
  image.data = std::move(shorter);
  image.mips = levels;
  return true;
}

// A full load decided from the headers alone: format support, whole blocks, the separate mip files that
// match; then one allocation of the chain's known size, each level decoded into its place.
std::optional<DecodedImage> load_chain(const ImageSource& base, const std::string& name, const MipFetch& fetch_mip,
                                       const std::function<std::string(uint32_t)>& mip_name) {
  // A source has no head when it could not be opened or its header was refused, so both cases end
  // here before anything is allocated.
  if (!base.head()) {
    Log.report(EASEL_LOG_WARNING, "texture_replacement: failed to load texture {}", name);
    return std::nullopt;
  }
  const ImageHead& head = *base.head();
  if (!format_supported(head.format)) {
    Log.report(EASEL_LOG_WARNING, "texture_replacement: failed to load texture {} due to unsupported format: {}",
               name, head.format);
    return std::nullopt;
  }
  // Only the base must be whole blocks; smaller levels may end in part of one. The reason is
  // logged by the check itself.
  if (!check_block_alignment(head.format, head.width, head.height, name)) return std::nullopt;

  // A full chain is the most a texture can hold: the search stops there.
  std::vector<ImageSource> mips;
  // A base that brings two or more levels of its own gets 0, so no separate mip is looked for.
  // Otherwise 256x64 gives bit_width(256) = 9, and the loop asks for mips 1 to 8, the last being
  // 1x1.
  const uint32_t chain = head.mips >= 2 ? 0 : std::bit_width(std::max(head.width, head.height));
  for (uint32_t n = 1; n < chain; n++) {
    std::optional<ImageSource> m = fetch_mip(n);
    if (!m) break;
    // A bad mip ends the search but not the load: the levels found before it still make a usable,
    // shorter chain.
    if (!m->head()) {
      Log.report(EASEL_LOG_WARNING, "texture_replacement: could not load mip {}", mip_name(n));
      break;
    }
    const ImageHead& h = *m->head();
    // The shorter side stops at 1: for 256x64, mip 7 is 2x1, since 64 >> 7 is 0.
    const uint32_t w = std::max<uint32_t>(1, head.width >> n), hh = std::max<uint32_t>(1, head.height >> n);
    if (h.format != head.format || h.width != w || h.height != hh) {
      Log.report(EASEL_LOG_WARNING, "texture_replacement: expected {}x{} for mip {}, got {}x{}", w, hh, mip_name(n),
                 h.width, h.height);
      break;
    }
    mips.push_back(std::move(*m));
  }

  DecodedImage out;
  out.format = head.format;
  out.width = head.width;
  out.height = head.height;
  out.mips = head.mips >= 2 ? head.mips : static_cast<uint32_t>(1 + mips.size());
  const uint64_t total = packed_size(out.format, out.width, out.height, out.mips);
  // For a base with its own chain this covers all its levels and equals `total`; otherwise it is
  // level 0 alone, and the separate mips start right behind it.
  const uint64_t base_bytes = packed_size(out.format, out.width, out.height, head.mips >= 2 ? head.mips : 1);
  try {
    // The size is tested before the cast, which would otherwise wrap and allocate too little. The
    // new memory is not cleared, so each byte has to come from a decode.
    if (total > 0xFFFFFFFFull || !out.data.grow_for_overwrite(static_cast<uint32_t>(total))) return std::nullopt;
    uint64_t at = base_bytes;
    for (uint32_t i = 0; i < mips.size(); i++) {
      // mips[0] is level 1, so the index runs one behind the level.
      const uint32_t n = i + 1;
      const uint64_t bytes = packed_size(out.format, std::max<uint32_t>(1, out.width >> n),
                                         std::max<uint32_t>(1, out.height >> n), 1);
      if (!mips[i].decode_into({out.data.data() + at, bytes})) {
        Log.report(EASEL_LOG_WARNING, "texture_replacement: could not load mip {}", mip_name(n));
        // Levels 0 to n - 1 remain, which is n of them. The loop must end here, because the buffer
        // that `at` was counted in has been replaced.
        if (!shorten(out, base_bytes, at, n)) return std::nullopt;
        break;
      }
      at += bytes;
    }
  } catch (const std::bad_alloc&) {
    Log.report(EASEL_LOG_WARNING, "texture_replacement: no memory for the {} bytes of texture {}", total, name);
    return std::nullopt;
  }
  // Unlike a mip, the base cannot be dropped, so its failure discards the texture. The pointer is
  // taken afresh because shorten may have swapped the buffer.
  if (!base.decode_into({out.data.data(), base_bytes})) {
    Log.report(EASEL_LOG_WARNING, "texture_replacement: failed to load texture {}", name);
    return std::nullopt;
  }
  return out;
}

} // namespace

// Relies on the BC formats, and likewise the ASTC formats, having consecutive enum values. A
// format in neither range is accepted without asking the device.
bool format_supported(uint32_t format) {
  if (format >= WGPUTextureFormat_BC1RGBAUnorm && format <= WGPUTextureFormat_BC7RGBAUnormSrgb) {
    return webgpu::g_has_bc_compression;
  }
  if (format >= WGPUTextureFormat_ASTC4x4Unorm && format <= WGPUTextureFormat_ASTC12x12UnormSrgb) {
    return webgpu::g_has_astc_compression;
  }
  return true;
}

// Uncompressed formats only need sides above zero. With 4x4 blocks, 128x64 passes and 130x64 does
// not, as 130 % 4 is 2.
bool check_block_alignment(uint32_t format, uint32_t width, uint32_t height, const std::string& name) {
  const gfx::FormatInfo info = gfx::format_info(static_cast<WGPUTextureFormat>(format));
  const bool whole = width != 0 && height != 0 &&
                     (!info.compressed || (width % info.block_width == 0 && height % info.block_height == 0));
  if (!whole) {
    Log.report(EASEL_LOG_WARNING,
               "texture_replacement: failed to load texture {} because {}x{} is not aligned to {}x{} texel blocks for "
               "format {}",
               name, width, height, info.block_width, info.block_height, format);
  }
  return whole;
}

std::string virtual_mip_name(const std::string& name, uint32_t level) {
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  // A dot counts as the extension's only after the last slash: "t/x.dds" gives "t/x_mip1.dds",
  // while "a.b/c" gives "a.b/c_mip1".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    return fmt::format("{}_mip{}{}", name.substr(0, dot), level, name.substr(dot));
  }
  return fmt::format("{}_mip{}", name, level);
}

std::optional<DecodedImage> load_replacement_file(const stdfs::path& path, const stdfs::path& within) {
  const stdfs::path folder = path.parent_path();
  const std::string stem = path.stem().native(), extension = path.extension().native();
  auto mip_path = [&](uint32_t n) { return folder / fmt::format("{}_mip{}{}", stem, n, extension); };
  return load_chain(
      ImageSource::file(path, within), utf8(path),
      [&](uint32_t n) -> std::optional<ImageSource> {
        // A missing mip ends the chain quietly; one refused (a pipe, a link out of the pack) after its
        // warning.
        const stdfs::path p = mip_path(n);
        // The value is not read here; passing the pointer is what keeps an absent file from being
        // logged.
        bool missing = false;
        fs::IoStream stream = open_replacement_file(p, within, &missing);
        if (!stream) return std::nullopt;
        return ImageSource::file(p, std::move(stream));
      },
      [&](uint32_t n) { return utf8(mip_path(n)); });
}

std::optional<DecodedImage> load_replacement_virtual(const std::string& name, ReadCallback read,
                                                     const std::shared_ptr<VirtualReadState>& state) {
  std::vector<uint8_t> bytes;
  if (!virtual_read(state, read, name, bytes)) {
    Log.report(EASEL_LOG_WARNING, "texture_replacement: failed to load texture {}", name);
    return std::nullopt;
  }
  return load_chain(
      ImageSource::bytes(name, std::move(bytes)), name,
      [&](uint32_t n) -> std::optional<ImageSource> {
        const std::string mip = virtual_mip_name(name, n);
        std::vector<uint8_t> mip_bytes;
        // A failed or cancelled mip read looks like a missing mip, so the chain ends there and the
        // levels already read are still decoded.
        if (!virtual_read(state, read, mip, mip_bytes)) return std::nullopt;
        return ImageSource::bytes(mip, std::move(mip_bytes));
      },
      [&](uint32_t n) { return virtual_mip_name(name, n); });
}

// The `busy` flag, not the mutex, gives one callback at a time its turn. The mutex is free while
// the callback runs, so cancel_read can get through. On false, `out` may still hold bytes and must
// not be used.
bool virtual_read(const std::shared_ptr<VirtualReadState>& state, ReadCallback read, const std::string& name,
                  std::vector<uint8_t>& out) {
  if (!state || read.function == nullptr) return false;
  {
    std::unique_lock lock(state->mutex);
    if (state->cancelled) return false;
    while (state->busy) {
      state->changed.wait(lock);
      // cancel_read wakes the waiters too, so each wake checks for it before trying for the turn.
      if (state->cancelled) return false;
    }
    state->busy = true;
  }
  bool ok = false;
  try {
    ok = read.function(read.user, name, out);
  } catch (...) {
    // An exception let through here would leave `busy` set, and later reads and wait_read_idle
    // would wait forever.
    Log.report(EASEL_LOG_WARNING, "texture_replacement: virtual read callback threw for {}", name);
    ok = false;
  }
  bool cancelled;
  {
    std::lock_guard lock(state->mutex);
    // Bytes that arrive after a cancel are refused, even though the callback succeeded.
    cancelled = state->cancelled;
    state->busy = false;
  }
  // Waiting readers and wait_read_idle share this condition, so waking just one could wake the
  // wrong one.
  state->changed.notify_all();
  return ok && !cancelled;
}

// Returns without waiting for a running callback; wait_read_idle does that. The state must not be
// null here, unlike in virtual_read.
void cancel_read(const std::shared_ptr<VirtualReadState>& state) {
  {
    std::lock_guard lock(state->mutex);
    state->cancelled = true;
  }
  state->changed.notify_all();
}

// Without an earlier cancel_read, a waiting reader may start its callback as soon as this returns.
void wait_read_idle(const std::shared_ptr<VirtualReadState>& state) {
  std::unique_lock lock(state->mutex);
  state->changed.wait(lock, [&] { return !state->busy; });
}

} // namespace easel::texture
