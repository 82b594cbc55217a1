// The loader pool: worker threads that read DDS previews and full replacement images off the drawing
// thread, its two queues and pending map, and the immediate path of in-memory registrations.
#include "easel/device/gpu.h"
#include "easel/replacement/engine_state.h"
#include "easel/textures/dds.h"
#include "easel/textures/gx_texture_formats.h"
#include "easel/textures/texture_format.h"
#include "easel/textures/texture_ref.h"
#include "easel/threads.h"

#include <algorithm>
#include <utility>

namespace easel::texture {
namespace {

// The largest side of a preview's first level.
constexpr uint32_t kPreviewSide = 64;

uint32_t automatic_worker_count() {
  const uint32_t h = std::thread::hardware_concurrency();
  if (h >= 10) return 4;
  return std::max<uint32_t>(1, h / 2);
}

std::optional<DecodedImage> load_full(const LoadRequest& q) {
  switch (q.kind) {
  case SourceKind::File: return load_replacement_file(q.path, q.within);
  case SourceKind::Virtual: return load_replacement_virtual(q.virtual_name, q.read, q.read_state);
  default: return std::nullopt;
  }
}

// A preview the device can sample goes into its registration, when that still exists: stored once, with no
// lock the lookups take.
bool store_preview(const LoadRequest& q, std::optional<DecodedImage> image) {
  if (!image || !format_supported(image->format)) return false;
  if (!check_block_alignment(image->format, image->width, image->height, q.label)) return false;
  const std::shared_ptr<const Registration> r = q.registration.lock();
  if (!r) return false;
  auto stored = std::make_unique<DecodedImage>(std::move(*image));
  const DecodedImage* none = nullptr;
  if (!r->preview.compare_exchange_strong(none, stored.get(), std::memory_order_acq_rel)) return false;
  stored.release(); // the record's now
  return true;
}

// Queues a full load of the registration, or renews the pending one's sequence number (loader mutex held).
void queue_full_locked(Loader& l, const Registration& r, uint64_t sequence) {
  const auto [it, fresh] = l.pending.try_emplace(r.id, sequence);
  if (!fresh) {
    it->second = std::max(it->second, sequence); // asked again: uploaded sooner, never queued twice
    return;
  }
  l.full.push_back({RequestKind::Full, make_load_request(r)});
}

// The registrations lookups handed over, into the queue in the order they were first handed (loader mutex
// held). The requests are made here, off the drawing thread.
void take_handed_over(Loader& l) {
  Registration* newest = l.handed.exchange(nullptr, std::memory_order_acquire);
  Registration* oldest = nullptr;
  while (newest != nullptr) {
    Registration* next = newest->handed_next;
    newest->handed_next = oldest;
    oldest = newest;
    newest = next;
  }
  while (oldest != nullptr) {
    Registration* next = oldest->handed_next;
    const std::shared_ptr<Registration> hold = std::move(oldest->handed_hold);
    // Once cleared, a lookup may hand the record over again (and set the links): they are read before. A
    // renewal made before the clear is seen by the read after it.
    oldest->handed.exchange(false, std::memory_order_acq_rel);
    queue_full_locked(l, *oldest, oldest->wanted.load(std::memory_order_acquire));
    oldest = next;
  }
}

// Wakes idle workers without taking a lock.
void wake_workers(Loader& l, bool all) {
  l.signal.fetch_add(1, std::memory_order_release);
  if (all) {
    l.signal.notify_all();
  } else {
    l.signal.notify_one();
  }
}

void worker_main(std::stop_token stop) {
  Loader& l = loader();
  // The stop request itself ends an idle wait, on its own: a stop never depends on the wakes of requests.
  const std::stop_callback on_stop(stop, [&l] {
    l.signal.fetch_add(1, std::memory_order_release);
    l.signal.notify_all();
  });
  for (;;) {
    // Read before looking at the queues: a change made after the look bumps it, so the wait below ends.
    const uint32_t seen = l.signal.load(std::memory_order_acquire);
    QueuedRequest q;
    bool taken = false;
    {
      std::lock_guard lock(l.mutex);
      if (stop.stop_requested()) return; // queued requests stay where they are
      take_handed_over(l);
      if (!l.paused && (!l.full.empty() || !l.previews.empty())) {
        // Full loads first: a texture in use never waits behind the previews of a new pack.
        std::deque<QueuedRequest>& from = l.full.empty() ? l.previews : l.full;
        q = std::move(from.front());
        from.pop_front();
        taken = true;
      }
    }
    if (!taken) {
      l.signal.wait(seen, std::memory_order_acquire);
      continue;
    }
    CompletedLoad done;
    done.kind = q.kind;
    if (q.kind == RequestKind::Full) {
      done.image = load_full(q.request);
    } else {
      done.preview_stored = store_preview(q.request, load_preview(q.request));
    }
    {
      std::lock_guard lock(l.mutex);
      if (!stop.stop_requested()) {
        if (q.kind == RequestKind::Preview) l.preview_ids.erase(q.request.id);
        done.request = std::move(q.request);
        l.completed.push_back(std::move(done));
        l.completed_count++;
      }
    }
    l.wake.notify_all();
  }
}

} // namespace

// Never destroyed: the graphics layer's exit handler may shut the engine down after static objects are gone.
Loader& loader() {
  static Loader& l = *new Loader;
  return l;
}

bool is_dds_request(const LoadRequest& q) {
  if (q.kind == SourceKind::File) return iequals(q.path.extension().native(), ".dds");
  const size_t dot = q.virtual_name.rfind('.');
  return dot != std::string::npos && iequals(std::string_view(q.virtual_name).substr(dot), ".dds");
}

void start_workers() {
  Loader& l = loader();
  if (l.started.load(std::memory_order_acquire)) return; // lookups come here: no lock once started
  std::lock_guard lock(l.mutex);
  if (!l.workers.empty()) return;
  const uint32_t count = l.configured_workers > 0 ? static_cast<uint32_t>(l.configured_workers) : automatic_worker_count();
  for (uint32_t i = 0; i < count; i++) {
    ThreadOptions options;
    options.name = fmt::format("Easel texture worker {}", i);
    options.priority = 0;
    l.workers.push_back(start_named_thread(std::move(options), worker_main));
  }
  l.started.store(true, std::memory_order_release);
}

void queue_load(const LoadRequest& q) {
  if (!is_dds_request(q)) return; // PNG files are read at their first use
  start_workers();
  Loader& l = loader();
  {
    std::lock_guard lock(l.mutex);
    take_handed_over(l);
    if (!l.preview_ids.insert(q.id).second) return;
    l.previews.push_back({RequestKind::Preview, q});
  }
  wake_workers(l, false);
}

void request_full_load(const std::shared_ptr<Registration>& r) {
  start_workers();
  Loader& l = loader();
  // The drawing thread never sleeps on the loader mutex, which workers hold, nor in the allocator: the
  // request is a number in the record, and the record itself goes on the hand-over list unless it is there.
  r->wanted.store(l.sequence.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_release);
  if (r->handed.exchange(true, std::memory_order_acq_rel)) return; // the taker reads the new number
  r->handed_hold = r;
  r->handed_next = l.handed.load(std::memory_order_relaxed);
  while (!l.handed.compare_exchange_weak(r->handed_next, r.get(), std::memory_order_release,
                                         std::memory_order_relaxed)) {
  }
  wake_workers(l, false);
}

void remove_queued_requests(const std::unordered_set<uint64_t>& ids) {
  if (ids.empty()) return;
  Loader& l = loader();
  // The queues are filtered off the loader mutex, which lookups take under the registry mutex: removing a
  // large pack never holds them up. A request taken by a worker is not here: its result is dropped when it
  // arrives.
  std::deque<QueuedRequest> full, previews;
  {
    std::lock_guard lock(l.mutex);
    take_handed_over(l);
    full.swap(l.full);
    previews.swap(l.previews);
  }
  std::vector<uint64_t> gone_full, gone_previews;
  auto take_out = [&](std::deque<QueuedRequest>& queue, std::vector<uint64_t>& gone) {
    std::erase_if(queue, [&](const QueuedRequest& q) {
      if (ids.count(q.request.id) == 0) return false;
      gone.push_back(q.request.id);
      return true;
    });
  };
  take_out(full, gone_full);
  take_out(previews, gone_previews);
  {
    std::lock_guard lock(l.mutex);
    // Requests queued meanwhile go after those that were there before.
    for (QueuedRequest& q : l.full) full.push_back(std::move(q));
    for (QueuedRequest& q : l.previews) previews.push_back(std::move(q));
    l.full.swap(full);
    l.previews.swap(previews);
  }
  wake_workers(l, true);
  // The ids are forgotten a few hundred at a time, so a lookup never waits for all of them.
  constexpr size_t kIdsPerLock = 256;
  auto forget = [&](const std::vector<uint64_t>& gone, std::unordered_set<uint64_t>* set,
                    std::unordered_map<uint64_t, uint64_t>* map) {
    for (size_t i = 0; i < gone.size(); i += kIdsPerLock) {
      std::lock_guard lock(l.mutex);
      for (size_t k = i; k < std::min(gone.size(), i + kIdsPerLock); k++) {
        if (set != nullptr) set->erase(gone[k]);
        if (map != nullptr) map->erase(gone[k]);
      }
    }
  };
  forget(gone_full, nullptr, &l.pending);
  forget(gone_previews, &l.preview_ids, nullptr);
}

void clear_pending(uint64_t id) {
  Loader& l = loader();
  std::lock_guard lock(l.mutex);
  take_handed_over(l); // a renewal handed over before this must not queue the load again
  l.pending.erase(id);
}

uint64_t queued_load_count() {
  Loader& l = loader();
  std::lock_guard lock(l.mutex);
  take_handed_over(l);
  return l.pending.size();
}

void stop_workers() {
  Loader& l = loader();
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(l.mutex);
    take_handed_over(l);
    l.full.clear();
    l.previews.clear();
    workers.swap(l.workers);
  }
  for (std::jthread& w : workers) w.request_stop(); // wakes each
  workers.clear(); // joins
  std::lock_guard lock(l.mutex);
  l.started.store(false, std::memory_order_release);
  take_handed_over(l);
  l.full.clear();
  l.completed.clear();
  l.completed_count = 0;
  l.pending.clear();
  l.preview_ids.clear();
  l.sequence.store(0, std::memory_order_relaxed);
  l.paused = false;
}

void set_loading_paused(bool paused) {
  Loader& l = loader();
  {
    std::lock_guard lock(l.mutex);
    l.paused = paused;
  }
  wake_workers(l, true);
}

void set_worker_count(int32_t count) {
  Loader& l = loader();
  std::lock_guard lock(l.mutex);
  if (l.workers.empty()) l.configured_workers = count;
}

bool wait_for_completions(uint64_t registration, uint32_t count, uint32_t timeout_ms) {
  Loader& l = loader();
  std::unique_lock lock(l.mutex);
  return l.wake.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    return std::count_if(l.completed.begin(), l.completed.end(),
                         [&](const CompletedLoad& c) { return c.request.id == registration; }) >= count;
  });
}

std::optional<DecodedImage> load_preview(const LoadRequest& q) {
  if (!is_dds_request(q)) return std::nullopt;
  std::optional<gfx::DdsLevel> level;
  if (q.kind == SourceKind::File) {
    level = gfx::load_dds_level_stream(open_replacement_file(q.path, q.within).get(), kPreviewSide);
  } else if (q.kind == SourceKind::Virtual) {
    std::vector<uint8_t> bytes;
    if (virtual_read(q.read_state, q.read, q.virtual_name, bytes)) level = gfx::load_dds_level(bytes, kPreviewSide);
  }
  if (!level) return std::nullopt;
  DecodedImage image;
  image.format = level->image.format;
  image.width = level->image.width;
  image.height = level->image.height;
  image.mips = level->image.mips;
  image.data = std::move(level->image.data);
  image.complete = level->from_base_level;
  return image;
}

// The format the texels will have on the GPU: what the alignment is checked against.
WGPUTextureFormat memory_upload_format(uint32_t gx_format) {
  switch (gx_format) {
  case GX_TF_BC1_PC:
    return webgpu::g_has_bc_compression ? WGPUTextureFormat_BC1RGBAUnorm : WGPUTextureFormat_RGBA8Unorm;
  case GX_TF_RG8_PC: return webgpu::g_has_texture_swizzle ? WGPUTextureFormat_RG8Unorm : WGPUTextureFormat_RGBA8Unorm;
  case GX_TF_R8_PC: return webgpu::g_has_texture_swizzle ? WGPUTextureFormat_R8Unorm : WGPUTextureFormat_RGBA8Unorm;
  case GX_TF_C4:
  case GX_TF_C8:
  case GX_TF_C14X2: return WGPUTextureFormat_R16Uint;
  default: return WGPUTextureFormat_RGBA8Unorm;
  }
}

std::shared_ptr<gfx::TextureRef> create_texture_from_memory(const Registration& r) {
  const TexelDescription& t = r.texels;
  if (t.size == 0 || t.width == 0 || t.height == 0 || t.mips == 0) return nullptr;
  const std::string label = !r.label.empty() ? r.label : fmt::format("TextureReplacement {}", r.id);
  const WGPUTextureFormat format = memory_upload_format(t.format);
  if (!check_block_alignment(format, t.width, t.height, label)) return nullptr;
  if (!fits_device_and_budget(label, format, t.width, t.height, t.mips, registry().budget)) return nullptr;
  std::shared_ptr<gfx::TextureRef> texture = gfx::new_static_texture_2d(
      t.width, t.height, t.mips, t.format, {t.data, static_cast<size_t>(t.size)}, false, label.c_str());
  if (texture) texture->is_replacement = true;
  return texture;
}

std::shared_ptr<gfx::TextureRef> load_immediately(const Registration& r) {
  Registry& reg = registry();
  if (reg.failed.count(r.id) != 0) return nullptr;
  std::shared_ptr<gfx::TextureRef> texture;
  if (r.kind == SourceKind::Memory) {
    texture = create_texture_from_memory(r);
  } else {
    const LoadRequest q = make_load_request(r);
    std::optional<DecodedImage> image = load_full(q);
    if (image && fits_device_and_budget(texture_label(q), image->format, image->width, image->height, image->mips,
                                        reg.budget)) {
      texture = create_replacement_texture(q, *image);
    }
  }
  if (!texture) reg.failed.insert(r.id);
  return texture;
}

} // namespace easel::texture
