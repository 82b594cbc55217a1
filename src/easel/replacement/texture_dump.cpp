// Texture dumping: every texture the game loads written once as a PNG in the pack naming (with its mip
// levels when asked), converted on the resolving thread and written by one thread behind a queue bounded
// in bytes; also the usage log, the source text and the diagnostic dump of keys without replacement.
#include "easel/replacement/engine_state.h"
#include "easel/textures/dds.h"
#include "easel/textures/png.h"
#include "easel/textures/texture_binding.h"
#include "easel/textures/texture_convert.h"
#include "easel/threads.h"
#include "files/fs.h"

#include <SDL3/SDL_error.h>

#include <bit>
#include <cerrno>
#include <system_error>

namespace easel::texture {
namespace {

namespace stdfs = std::filesystem;

// Producers wait while this many bytes of pixels are queued.
constexpr uint64_t kQueueLimit = 0x8000000;
constexpr uint64_t kLowestTexels = 0x10000;

bool filter_uses_mips(const gx::TexMapSlot& t) { return ((t.mode0 >> 5) & 3) != 0; }

uint32_t max_lod(const gx::TexMapSlot& t) { return (t.mode1 >> 8) & 0xFF; }

// Levels a dump may hold: what the filter and the maximum LOD reach, at most the full chain.
uint32_t dump_mip_count(const gx::TexMapSlot& t, uint32_t width, uint32_t height) {
  if (!filter_uses_mips(t)) return 1;
  const uint32_t chain = static_cast<uint32_t>(std::bit_width(std::max<uint32_t>(1, std::max(width, height))));
  return std::min(((max_lod(t) + 15) >> 4) + 1, chain);
}

// Writes one dump's PNG; false with the cause of the failure as the system words it.
bool write_dump(const DumpJob& job, std::string& why) {
  // The folder first, through the call that names what is in the way (a file where it should be), where the
  // writer's own folder step only says that something is.
  std::error_code ec;
  stdfs::create_directories(job.path.parent_path(), ec);
  if (ec) {
    why = ec.message();
    return false;
  }
  errno = 0;
  if (gfx::png::save_png(job.path, job.width, job.height, job.pixels)) return true;
  const int error = errno;
  why = error != 0 ? std::generic_category().message(error) : std::string(SDL_GetError());
  return false;
}

// Counts a failed dump and keeps the first one's reason; each reason is logged once, not once per texture.
void note_failure(Dumper& d, const DumpJob& job, const std::string& why) {
  d.failed.fetch_add(1, std::memory_order_relaxed);
  bool first_of_its_kind;
  {
    std::lock_guard lock(d.mutex);
    if (d.first_failure.empty()) d.first_failure = why;
    // A reason that names its file (a pipe in the way) is not a kind: a few are enough.
    first_of_its_kind = d.failures_logged.size() < 16 && d.failures_logged.insert(why).second;
  }
  if (first_of_its_kind) {
    Log.report(EASEL_LOG_WARNING, "texture dump: could not write {}: {} (later dumps that fail for this reason are "
               "counted, not logged)", utf8(job.path), why);
  }
}

void dump_thread_main(std::stop_token stop) {
  Dumper& d = dumper();
  for (;;) {
    DumpJob job;
    {
      std::unique_lock lock(d.mutex);
      d.work.wait(lock, stop, [&] { return !d.queue.empty(); });
      if (d.queue.empty()) return; // stopped, and everything queued is written
      job = std::move(d.queue.front());
      d.queue.pop_front();
      d.writing = true;
    }
    std::error_code ec;
    std::string why;
    if (stdfs::exists(job.path, ec)) {
      d.existing.fetch_add(1, std::memory_order_relaxed);
    } else if (write_dump(job, why)) {
      d.written.fetch_add(1, std::memory_order_relaxed);
    } else {
      note_failure(d, job, why);
    }
    {
      std::lock_guard lock(d.mutex);
      d.queued_bytes -= std::min<uint64_t>(d.queued_bytes, job.pixels.size());
      d.writing = false;
    }
    d.space.notify_all();
  }
}

void enqueue_dump(DumpJob job) {
  Dumper& d = dumper();
  {
    std::unique_lock lock(d.mutex);
    // Back-pressure while dumping is on; switching it off releases the producer.
    while (d.queued_bytes >= kQueueLimit && d.enabled.load()) d.space.wait(lock);
    d.queued_bytes += job.pixels.size();
    d.queue.push_back(std::move(job));
    if (!d.thread.joinable()) {
      ThreadOptions options;
      options.name = "Easel texture dump";
      options.priority = 0;
      d.thread = start_named_thread(std::move(options), dump_thread_main);
    }
  }
  d.work.notify_one();
}

} // namespace

// Never destroyed: the graphics layer's exit handler may shut the engine down after static objects are gone.
Dumper& dumper() {
  static Dumper& d = *new Dumper;
  return d;
}

bool dump_enabled() { return dumper().enabled.load(std::memory_order_acquire); }

void read_dump_counts(ReplacementStats& stats) {
  Dumper& d = dumper();
  stats.uses = d.uses.load(std::memory_order_relaxed);
  stats.dumps_written = d.written.load(std::memory_order_relaxed);
  stats.dumps_existing = d.existing.load(std::memory_order_relaxed);
  stats.dumps_failed = d.failed.load(std::memory_order_relaxed);
  std::lock_guard lock(d.mutex);
  stats.dump_failure = d.first_failure;
  stats.dumps_queued = d.queue.size();
}

void set_dump(const stdfs::path& folder, bool on, bool include_mips) {
  Dumper& d = dumper();
  const bool now_on = on && !folder.empty();
  {
    std::lock_guard lock(d.mutex);
    if (now_on && folder != d.folder) d.stems.clear();
    d.folder = folder;
    d.include_mips = include_mips;
    if (now_on) fs::create_directories(folder); // a failure shows as failed writes
  }
  const bool was_on = d.enabled.exchange(now_on, std::memory_order_acq_rel);
  d.space.notify_all();
  if (!was_on && now_on) {
    gfx::invalidate_texture_cache(); // every texture in use passes the dump again
    Log.report(EASEL_LOG_INFO, "texture dump: on, into {}", utf8(folder));
  } else if (was_on && !now_on) {
    ReplacementStats counts;
    read_dump_counts(counts);
    Log.report(EASEL_LOG_INFO, "texture dump: off ({})", dump_counts_text(counts));
  }
}

std::string dump_counts_text(const ReplacementStats& stats) {
  std::string text = fmt::format("{} written, {} already there", stats.dumps_written, stats.dumps_existing);
  if (stats.dumps_failed != 0) {
    text += fmt::format(", {} failed", stats.dumps_failed);
    if (!stats.dump_failure.empty()) text += " (" + stats.dump_failure + ")";
  }
  return text;
}

void dump_texture(const gx::TexMapSlot& t, const gfx::TlutSlot* palette, const ReplacementKey& key) {
  Dumper& d = dumper();
  if (!dump_enabled() || t.data < kLowestTexels) return;
  const std::string stem = format_replacement_name(key, filter_uses_mips(t));
  stdfs::path folder;
  bool include_mips;
  {
    std::lock_guard lock(d.mutex);
    if (!d.stems.insert(stem).second) return;
    folder = d.folder;
    include_mips = d.include_mips;
  }
  if (folder.empty()) return;

  const uint32_t width = gfx::effective_width(t), height = gfx::effective_height(t), format = gfx::effective_format(t);
  uint32_t levels = 1;
  if (include_mips) {
    const uint32_t reach = (t.flags & 1) != 0 ? static_cast<uint32_t>(max_lod(t) * 0.0625) + 1 : 1;
    levels = std::min(reach, dump_mip_count(t, width, height));
  }
  const uint64_t bytes = gfx::gx_texture_buffer_size(format, width, height, levels);
  if (bytes == 0) return;
  const std::span<const uint8_t> texels(reinterpret_cast<const uint8_t*>(t.data), bytes);
  gfx::ConvertResult rgba;
  if (gfx::is_color_indexed(format)) {
    if (palette == nullptr || palette->data == 0) return;
    rgba = gfx::convert_texture_with_tlut(
        format, width, height, levels, texels, palette->format, palette->entryCount,
        {reinterpret_cast<const uint8_t*>(palette->data), gfx::tlut_buffer_size(palette->entryCount)});
  } else {
    rgba = gfx::convert_texture(format, width, height, levels, texels);
  }
  if (rgba.format != WGPUTextureFormat_RGBA8Unorm || rgba.data.size() == 0) return;

  uint64_t offset = 0;
  for (uint32_t i = 0; i < levels; i++) {
    const uint32_t w = std::max<uint32_t>(1, width >> i), h = std::max<uint32_t>(1, height >> i);
    const uint64_t size = uint64_t{w} * h * 4;
    if (offset + size > rgba.data.size()) break;
    DumpJob job;
    job.path = folder / (i == 0 ? stem + ".png" : fmt::format("{}_mip{}.png", stem, i));
    job.width = w;
    job.height = h;
    job.pixels.assign(rgba.data.data() + offset, rgba.data.data() + offset + size);
    offset += size;
    enqueue_dump(std::move(job));
  }
}

void wait_for_dumps() {
  Dumper& d = dumper();
  std::unique_lock lock(d.mutex);
  d.space.wait(lock, [&] { return d.queue.empty() && !d.writing; });
}

void stop_dump_thread() {
  Dumper& d = dumper();
  d.enabled.store(false);
  d.space.notify_all();
  std::jthread thread;
  {
    std::lock_guard lock(d.mutex);
    thread = std::move(d.thread);
  }
  if (thread.joinable()) {
    thread.request_stop();
    d.work.notify_all();
    thread.join();
  }
}

std::string describe_source(const Registration& r) {
  switch (r.kind) {
  case SourceKind::File: return utf8(r.path);
  case SourceKind::Virtual: return r.virtual_name;
  default: return {};
  }
}

void log_usage(const ReplacementKey& key, const Registration& r) {
  dumper().uses.fetch_add(1, std::memory_order_relaxed);
  if (!log_usage_on().load(std::memory_order_relaxed)) return;
  if (!registry().logged.insert(r.id).second) return;
  Log.report(EASEL_LOG_INFO, "texture_replacement: using {} for {}", describe_source(r), dump_name(key));
}

void dump_missing_key_dds(const ReplacementKey& key, const gx::TexMapSlot& t) {
  if (!diagnostics_on() || t.data < kLowestTexels) return;
  const uint32_t width = gfx::effective_width(t), height = gfx::effective_height(t), format = gfx::effective_format(t);
  const uint64_t bytes = gfx::gx_texture_buffer_size(format, width, height, 1);
  if (bytes == 0) return;
  const std::span<const uint8_t> texels(reinterpret_cast<const uint8_t*>(t.data), bytes);
  gfx::ConvertResult rgba;
  if (gfx::is_color_indexed(format)) {
    if (t.tlutName >= 20) return;
    const gfx::TlutSlot& slot = gx::g_gxState.tluts[t.tlutName];
    if (slot.data == 0) return;
    rgba = gfx::convert_texture_with_tlut(format, width, height, 1, texels, slot.format, slot.entryCount,
                                          {reinterpret_cast<const uint8_t*>(slot.data),
                                           gfx::tlut_buffer_size(slot.entryCount)});
  } else {
    rgba = gfx::convert_texture(format, width, height, 1, texels);
  }
  if (rgba.format != WGPUTextureFormat_RGBA8Unorm || rgba.data.size() != uint64_t{width} * height * 4) return;
  gfx::save_rgba8_dds(diagnostic_dump_folder() / format_dds_name(key), width, height,
                      {rgba.data.data(), rgba.data.size()});
}

} // namespace easel::texture
