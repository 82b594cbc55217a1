// EFB copies in guest memory: live copies with their RAM images made on the GPU on demand, readbacks of
// the copies the game reads with the CPU, and textures decoded from copy memory.
#pragma once

#include "easel/frame/frame_packet.h"
#include "easel/gx/state.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace easel::gfx::efb_ram {

/// Counters of the "[efb]" log line.
struct Stats {
  uint32_t copies = 0;
  uint32_t encodes = 0;
  uint32_t decodes = 0;
  uint32_t readbacks = 0;
  uint32_t writebacks = 0;
  uint32_t skipped = 0;
  uint32_t cpuOverwrites = 0;
  uint64_t hashedBytes = 0;
  uint64_t cpuNanoseconds = 0;
  uint32_t late = 0;
  uint32_t writtenBetween = 0;
};

/// efb_ram's figures of the memory report.
struct MemoryStats {
  uint64_t live_copies = 0;
  uint64_t ram_buffers = 0;
  uint64_t ram_buffer_bytes = 0; ///< of the buffers that exist on the GPU
  uint64_t decoded_textures = 0;
  uint64_t written_ranges = 0;
  uint64_t issue_records = 0;
};

/// The RAM encode and decode pipelines (graphics start) and their release with every live copy (stop).
void initialize();
void shutdown();

/// Game thread: the game issued a texture copy (ahead of its execution).
void on_copy_issued(const void* destination, uint32_t width, uint32_t height, uint32_t format);
/// GX thread: a copy executed into `texture`; the operation that reads it back, or an empty one.
EncodeOp on_copy(const void* destination, uint32_t format, uint32_t width, uint32_t height,
                 const std::shared_ptr<TextureRef>& texture);
/// Game thread: the game invalidated [start, start + length) from its data cache before reading it.
void on_cpu_read(const void* start, uint32_t length);
/// Copies into this range are always read back (frame dumps, screenshots).
void add_readback_range(const void* start, uint32_t length);

void set_enabled(bool on);
bool enabled();
void set_readback_all(bool on);
void set_depth_copy_reuse(bool on);
/// Extension 0x0062: copy context (0-3), replay and no-readback flags.
void set_state_slot(uint32_t context, bool replay, bool no_readback);
void save_copies(uint32_t slot);
void restore_copies(uint32_t slot);
/// Destinations whose last live copy the game has overwritten (GX thread, texture upkeep).
void dead_copy_addresses(std::vector<const void*>& out);

/// A texture decoded from the copies under a texture object, or null for the normal paths.
std::shared_ptr<TextureRef> resolve(const gx::TexMapSlot& object);

/// Render worker after submit: takes the bytes of mapped readbacks.
void process_readbacks();
/// Game thread: writes completed readbacks into guest memory; the number written.
uint32_t apply_late_readbacks();
using ReadbackCallback = void (*)(const void* destination, uint32_t size, uint32_t format, uint32_t width,
                                  uint32_t height, void* user);
void set_readback_callback(ReadbackCallback callback, void* user);

void get_stats(Stats& out);
void get_memory_stats(MemoryStats& out);

/// Installs efb_ram as the texture layer's EFB-copy memory services.
void install_texture_services();

namespace detail {
/// Live copies (destination, serial), oldest first; issue records' destinations; CPU-read ranges.
std::vector<std::pair<const void*, uint64_t>> live_copies();
std::vector<const void*> issue_destinations();
size_t cpu_read_ranges();
/// The GX byte size of a copy (no mipmaps), 0 for unknown formats.
uint32_t copy_byte_size(uint32_t format, uint32_t width, uint32_t height);
/// Empties every list, map and counter (tests).
void reset();
} // namespace detail

} // namespace easel::gfx::efb_ram
