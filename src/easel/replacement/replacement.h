// The texture replacement engine: registrations of pack files, lookups by the texture cache, loading on
// worker threads, GPU textures under a byte budget, dumping of the game's textures, and the statistics.
#pragma once

#include "easel/frame/frame_packet.h"
#include "easel/gx/state.h"
#include "easel/replacement/file_walk.h"
#include "easel/replacement/replacement_key.h"
#include "easel/textures/texture_services.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace easel::gfx {
struct TextureRef;
}

namespace easel::texture {

// [SECTION] Images and sources

/// A replacement image ready for the GPU: every level back to back, packed in whole blocks.
struct DecodedImage {
  uint32_t format = 0; ///< WGPUTextureFormat
  uint32_t width = 0;  ///< of the first level held
  uint32_t height = 0;
  uint32_t mips = 0;
  gfx::ByteBuffer data;
  bool complete = true; ///< previews: the first level held is the source's level 0
};

/// What lets a removal cancel a virtual source's read and wait for a read in progress.
struct VirtualReadState {
  std::mutex mutex;
  std::condition_variable changed;
  bool cancelled = false;
  bool busy = false;
};

/// Fills `out` with the bytes of the source `name`; true on success. May throw.
using ReadFunction = bool (*)(void* user, const std::string& name, std::vector<uint8_t>& out);
struct ReadCallback {
  ReadFunction function = nullptr;
  void* user = nullptr;
};

enum class SourceKind : uint32_t { Memory = 0, File = 1, Virtual = 2 };

/// Texels handed over in memory (not copied: the caller keeps them alive).
struct TexelDescription {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t mips = 1;
  uint32_t format = 0; ///< GX or host texture format
  std::string label;
};

// [SECTION] Registrations

/// One registered replacement source; always made shared.
struct Registration : std::enable_shared_from_this<Registration> {
  Registration() = default;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { delete preview.load(std::memory_order_acquire); }

  ReplacementKey key; ///< what it is registered under
  uint64_t id = 0;
  int32_t priority = 0;
  uint64_t sequence = 0;
  SourceKind kind = SourceKind::File;
  TexelDescription texels; ///< memory sources
  std::string label;
  std::filesystem::path path;  ///< file sources
  /// File sources of a pack: the folder (canonical) the file and its mip files must lie in when opened;
  /// empty: anywhere.
  std::filesystem::path within;
  std::string virtual_name;    ///< virtual sources
  ReadCallback read;           ///< virtual sources
  std::shared_ptr<VirtualReadState> read_state;
  /// Stored once by a loader worker (DDS sources) without the registry mutex, through a request's reference;
  /// owned by the record.
  mutable std::atomic<const DecodedImage*> preview{nullptr};
  /// A lookup's request for the full image, handed to the loader without allocating: while `handed` is set
  /// the record itself is a node of the loader's hand-over list, kept alive by `handed_hold`.
  std::atomic<uint64_t> wanted{0}; ///< request sequence number of the newest request
  std::atomic<bool> handed{false};
  Registration* handed_next = nullptr;
  std::shared_ptr<Registration> handed_hold;
};

/// What a registration returns and a removal takes; id 0 is empty.
struct RegistrationHandle {
  uint64_t id = 0;
  ReplacementKey key;
};

/// What the loader is given for one registration.
struct LoadRequest {
  ReplacementKey key;
  uint64_t id = 0;
  SourceKind kind = SourceKind::File;
  std::string label;
  std::filesystem::path path;
  std::filesystem::path within; ///< what the file must lie in (Registration::within)
  std::string virtual_name;
  ReadCallback read;
  std::shared_ptr<VirtualReadState> read_state;
  std::weak_ptr<const Registration> registration; ///< where a preview goes
};

/// The request for a registration, under the key it is registered with.
LoadRequest make_load_request(const Registration& r);

/// Registers every replacement file under `root` (recursively, within `bounds`) at `priority`; one handle per
/// file.
std::vector<RegistrationHandle> load_replacement_directory(const std::filesystem::path& root, int32_t priority,
                                                           const WalkBounds& bounds = {});
RegistrationHandle register_file(const ReplacementKey& key, const std::filesystem::path& path, int32_t priority);
/// Removes the registrations; returns when no read callback of theirs runs any more.
void unregister_group(const std::vector<RegistrationHandle>& handles);
/// unregister_group, then `handles` becomes the new scan of `root`.
void reload_replacement_directory(const std::filesystem::path& root, std::vector<RegistrationHandle>& handles,
                                  int32_t priority);
/// In-memory texels under a key of either form; an empty handle for invalid arguments.
RegistrationHandle register_replacement(const ReplacementKey& key, const TexelDescription& texels, int32_t priority);
/// A source whose bytes `read` delivers, named like a pack file (folders allowed before the last '/').
RegistrationHandle register_replacement_data(const std::string& name, ReadCallback read, int32_t priority);
void unregister_registration(const RegistrationHandle& handle);
/// Removes every registration of the key.
void unregister_replacement(const ReplacementKey& key);
/// Whether a lookup for the texture (with this palette, or the GX state's) would find a registration.
bool has_replacement(const gx::TexMapSlot& texture, const uint8_t* palette = nullptr, uint16_t palette_entries = 0);

// [SECTION] Lookups (the texture cache, on the thread that resolves textures)

struct LookupResult {
  bool found = false;
  std::shared_ptr<gfx::TextureRef> texture; ///< may be empty while found: not ready yet
  uint64_t registration = 0;
};

LookupResult lookup_by_runtime_key(const gx::TexMapSlot& texture);
/// Dumping is on, or content registrations (or the diagnostics switch) exist.
bool replacement_active();
LookupResult lookup_by_content(const gx::TexMapSlot& texture, const ReplacementKey& key);
/// Logs each registration's first use after every switch-on.
void set_log_usage(bool on);

// [SECTION] GPU textures, budget, statistics

/// The engine's figures (not one snapshot: the locks are taken one after the other).
struct ReplacementStats {
  uint64_t registered = 0;
  uint64_t gpu_textures = 0;
  uint64_t gpu_bytes = 0;
  uint64_t budget = 0;
  uint64_t loading = 0;
  uint64_t uses = 0;
  uint64_t failed = 0;
  uint64_t dumps_written = 0;
  uint64_t dumps_existing = 0;
  uint64_t dumps_failed = 0;
  std::string dump_failure; ///< why the first failed dump was not written ("No space left on device"); empty: none
  uint64_t dumps_queued = 0;
};

/// The counts of a dump for the player: "W written, E already there", then ", F failed (reason)" when some failed.
std::string dump_counts_text(const ReplacementStats& stats);

inline constexpr uint64_t kBudgetFloor = 64ull << 20;
inline constexpr uint64_t kDefaultBudget = 4ull << 30;
inline constexpr uint64_t kUploadLimitPerFrame = 12ull << 20;

/// Main thread, end of every frame: finished loads become GPU textures (12 MiB of uploads at most).
gfx::CompletedLoadStats process_completed_loads();
/// Any thread; at least 64 MiB. Evicts down to the new budget at once.
void set_budget(uint64_t bytes);
ReplacementStats get_stats();
/// Engine shutdown: dumping stopped, the registry cleared, the loader stopped.
void shutdown();
/// Installs the engine as the texture layer's texture-pack services.
void install_services();

/// Bytes of the image's levels at WebGPU's 256-byte row alignment (what an upload takes).
uint64_t upload_size(uint32_t format, uint32_t width, uint32_t height, uint32_t mips);
/// The per-frame upload rule: the first texture always, later ones while 12 MiB (or the frame's upload
/// region, when that is smaller) are not passed.
bool upload_allowed(uint64_t created, uint64_t bytes_so_far, uint64_t size);

// Engine controls no part of the program uses (tests, hosts that drive the engine themselves).
void set_loading_paused(bool paused);
void set_worker_count(int32_t count);
/// Waits until `count` completions of the registration lie in the completed queue; false on timeout.
bool wait_for_completions(uint64_t registration, uint32_t count, uint32_t timeout_ms);
/// Loads requested and not consumed yet.
uint64_t queued_load_count();

// [SECTION] Dumping

bool dump_enabled();
/// Dumping is on only with `on` and a folder; a new folder forgets which textures were dumped.
void set_dump(const std::filesystem::path& folder, bool on, bool include_mips);
/// The texture cache's call for every texture whose key it computed, while dumping is on.
void dump_texture(const gx::TexMapSlot& texture, const gfx::TlutSlot* palette, const ReplacementKey& key);
/// Blocks until the dump thread has written every queued job (tests, benchmarks).
void wait_for_dumps();

} // namespace easel::texture
