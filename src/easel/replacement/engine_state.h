// The replacement engine's shared state and the steps its parts call on one another. Lock order: the
// registry mutex may be held while the loader mutex is taken, never the reverse; the dump mutex and each
// read state's mutex are leaves.
#pragma once

#include "easel/log.h"
#include "easel/replacement/replacement.h"
#include "files/fs.h"

#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <span>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace easel::texture {

inline constexpr LogModule Log{"easel::texture"};

/// The GPU texture of one key.
struct LoadedReplacement {
  std::shared_ptr<gfx::TextureRef> texture;
  uint64_t registration = 0;
  uint64_t bytes = 0;
  std::list<ReplacementKey>::iterator lru;
  bool complete = true;
};

enum class RequestKind : uint32_t { Preview = 0, Full = 1 };

/// What a loader worker hands back.
struct CompletedLoad {
  RequestKind kind = RequestKind::Full;
  LoadRequest request;
  std::optional<DecodedImage> image; ///< full requests; empty when the load failed
  bool preview_stored = false;
};

/// One key's registrations in registration order. The records are shared, so a scan can build the next
/// map from a copy of this one without holding the registry mutex and then swap it in.
using RegistrationList = std::vector<std::shared_ptr<Registration>>;
using RegistrationMap = std::unordered_map<ReplacementKey, RegistrationList, ReplacementKeyHash>;
using KeySet = std::unordered_set<ReplacementKey, ReplacementKeyHash>;

/// Guarded by `mutex` (the registry mutex): registrations, loaded textures and their budget.
struct Registry {
  /// Serialises every change of the registrations (scans, removals, single registrations); taken before
  /// `mutex`. Its holder may read `map`, the counters and the content count without `mutex`, as nobody
  /// else changes them; lookups only ever wait for the swap of a finished map.
  std::mutex writers;
  std::mutex mutex;
  RegistrationMap map;
  uint64_t next_id = 1;
  uint64_t next_sequence = 1;
  /// Changed under both mutexes; read alone by the texture cache's question whether replacement is active.
  std::atomic<uint32_t> content_count{0};
  std::unordered_set<uint64_t> failed;
  std::unordered_set<ReplacementKey, ReplacementKeyHash> reported_missing;
  std::unordered_set<uint64_t> logged;
  std::unordered_map<ReplacementKey, LoadedReplacement, ReplacementKeyHash> loaded;
  std::list<ReplacementKey> lru; ///< most recently used first
  uint64_t byte_total = 0;
  uint64_t budget = kDefaultBudget;
  /// Full loads deferred by the upload limit (main thread only, no lock).
  std::vector<CompletedLoad> pending_uploads;
};

struct QueuedRequest {
  RequestKind kind;
  LoadRequest request;
};

/// Guarded by `mutex` (the loader mutex): the two request queues, the pending map and the completions.
/// Lookups never take the mutex nor allocate: they number their request and push its registration on
/// `handed`, which every holder of the mutex takes into the queues first.
struct Loader {
  std::mutex mutex;
  std::condition_variable_any wake; ///< completions, for their waiters
  std::atomic<Registration*> handed{nullptr}; ///< newest first, linked by Registration::handed_next
  /// Bumped (and waited on by idle workers) at every change a worker may be waiting for: no mutex is taken
  /// to wake a worker.
  std::atomic<uint32_t> signal{0};
  std::atomic<bool> started{false};
  std::deque<QueuedRequest> full;
  std::deque<QueuedRequest> previews;
  std::unordered_set<uint64_t> preview_ids;
  std::unordered_map<uint64_t, uint64_t> pending; ///< registration id -> request sequence number
  std::atomic<uint64_t> sequence{0};
  std::deque<CompletedLoad> completed;
  uint64_t completed_count = 0;
  std::vector<std::jthread> workers;
  int32_t configured_workers = 0;
  bool paused = false;
};

struct DumpJob {
  std::filesystem::path path;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels; ///< RGBA8
};

/// Guarded by `mutex` (the dump mutex): the folder, the dumped stems, the queue and the failures' reasons.
struct Dumper {
  std::mutex mutex;
  std::filesystem::path folder;
  bool include_mips = true;
  std::unordered_set<std::string> stems;
  std::deque<DumpJob> queue;
  std::string first_failure;                   ///< why the first dump that failed was not written
  std::unordered_set<std::string> failures_logged; ///< the reasons a warning was logged for
  uint64_t queued_bytes = 0;
  bool writing = false; ///< the dump thread holds a job
  std::condition_variable_any work; ///< also ends the dump thread's wait when its stop is requested
  std::condition_variable space;
  std::jthread thread;
  std::atomic<bool> enabled{false};
  std::atomic<uint64_t> written{0};
  std::atomic<uint64_t> existing{0};
  std::atomic<uint64_t> failed{0};
  std::atomic<uint64_t> uses{0};
};

Registry& registry();
Loader& loader();
Dumper& dumper();
/// The dump's counts, its first failure's reason and its queue into `stats`; takes the dump mutex.
void read_dump_counts(ReplacementStats& stats);
/// The usage-log switch.
std::atomic<bool>& log_usage_on();

// Registry steps (registry mutex held by the caller).
const Registration* winning_registration(const ReplacementKey& key);
/// The winner's shared record; null without one.
const std::shared_ptr<Registration>* winning_entry(const ReplacementKey& key);
Registration* find_registration_by_id(const ReplacementKey& key, uint64_t id);
/// Registry emptied at engine shutdown.
void clear_registry();

// GPU side (registry mutex held).
void store_loaded(const ReplacementKey& key, uint64_t registration, std::shared_ptr<gfx::TextureRef> texture,
                  bool complete);
void release_loaded(const ReplacementKey& key);
void touch_lru(LoadedReplacement& entry);
void enforce_budget();
/// The GPU texture of a decoded image (no lock needed).
std::shared_ptr<gfx::TextureRef> create_replacement_texture(const LoadRequest& request, const DecodedImage& image);
/// Whether the device can hold the image at all and the budget can take it; a warning when not.
bool fits_device_and_budget(const std::string& name, uint32_t format, uint32_t width, uint32_t height, uint32_t mips,
                             uint64_t budget);

// Loader.
void start_workers();
/// Queues the preview of a DDS registration (registry mutex may be held).
void queue_load(const LoadRequest& request);
/// Queues a full load of the registration, or renews the pending one's sequence number, without a lock or
/// an allocation: the lookups' path (registry mutex may be held).
void request_full_load(const std::shared_ptr<Registration>& registration);
/// Takes every queued request of the registrations out, in one pass over each queue; registry mutex may be
/// held.
void remove_queued_requests(const std::unordered_set<uint64_t>& ids);
void clear_pending(uint64_t id);
void stop_workers();
/// The immediate path of in-memory registrations (registry mutex held).
std::shared_ptr<gfx::TextureRef> load_immediately(const Registration& r);
std::optional<DecodedImage> load_preview(const LoadRequest& request);
bool is_dds_request(const LoadRequest& request);

// Decoding.

/// What an image's header says, before any texel is read.
struct ImageHead {
  uint32_t format = 0; ///< WGPUTextureFormat
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t mips = 1; ///< levels stored
};

/// One replacement image, a file or the bytes a read callback gave, judged by its header alone; its levels
/// are decoded later straight into memory the caller sized from that header.
class ImageSource {
public:
  /// Opens the file once (open_replacement_file) and reads and checks the header only; head() is empty when
  /// it does not open or the decoder refuses it (PNG by ".png" in any case, DDS otherwise).
  static ImageSource file(const std::filesystem::path& path, const std::filesystem::path& within);
  /// A file that was opened already.
  static ImageSource file(const std::filesystem::path& path, fs::IoStream stream);
  static ImageSource bytes(const std::string& name, std::vector<uint8_t> bytes);
  const std::optional<ImageHead>& head() const { return head_; }
  /// The first stored levels, as many whole levels as fill `out`; false when the data fails.
  bool decode_into(std::span<uint8_t> out) const;

private:
  /// The header read and checked (the file's or the bytes'), head_ and the level's place set from it.
  void judge();

  std::filesystem::path path_;
  fs::IoStream stream_; ///< files: opened once, so what is decoded is what was judged
  std::vector<uint8_t> bytes_;
  bool in_memory_ = false;
  bool png_ = false;
  uint64_t offset_ = 0;      ///< DDS: where the first level starts
  uint64_t level_bytes_ = 0; ///< of every stored level
  std::optional<ImageHead> head_;
};

/// A replacement file opened for reading: a regular file (a pipe or a device is refused, never waited on)
/// that lies inside `within` when that is set (a link leading out of its pack is not read). Empty with a
/// warning naming the file and why; a missing file is not warned of when `missing` is given (set then).
fs::IoStream open_replacement_file(const std::filesystem::path& path, const std::filesystem::path& within,
                                   bool* missing = nullptr);
/// Base and mip files in one buffer of the chain's size, each level decoded into its place; a format the
/// device lacks is refused from the header. Every file must lie inside `within` (when set).
std::optional<DecodedImage> load_replacement_file(const std::filesystem::path& path,
                                                  const std::filesystem::path& within = {});
std::optional<DecodedImage> load_replacement_virtual(const std::string& name, ReadCallback read,
                                                     const std::shared_ptr<VirtualReadState>& state);
std::string virtual_mip_name(const std::string& name, uint32_t level);
bool virtual_read(const std::shared_ptr<VirtualReadState>& state, ReadCallback read, const std::string& name,
                  std::vector<uint8_t>& out);
bool check_block_alignment(uint32_t format, uint32_t width, uint32_t height, const std::string& name);
/// BC formats need the device's BC compression, ASTC its ASTC compression; others always.
bool format_supported(uint32_t format);
/// Cancels a read state (under its mutex) so a removal can wait for it afterwards.
void cancel_read(const std::shared_ptr<VirtualReadState>& state);
/// Waits until no callback of the state runs.
void wait_read_idle(const std::shared_ptr<VirtualReadState>& state);

// Dumping and log texts.
std::string describe_source(const Registration& r);
/// Counts the use and, with the usage log on, logs a registration's first use (registry mutex held).
void log_usage(const ReplacementKey& key, const Registration& r);
void dump_missing_key_dds(const ReplacementKey& key, const gx::TexMapSlot& texture);
void stop_dump_thread();
/// The replacement diagnostics switch of the graphics layer's start-up configuration.
bool diagnostics_on();
/// The graphics layer's cache folder joined with "texture_dumps".
std::filesystem::path diagnostic_dump_folder();

namespace testing {
/// Called once for each registration a scan makes or a group removal takes out, while it builds the next
/// map off the registry mutex (tests stop a scan there); empty: nothing is called.
void set_group_step(std::function<void()> step);
} // namespace testing

/// The label of a texture made for a request: its own, or "TextureReplacement <id>".
std::string texture_label(const LoadRequest& request);
/// A path as UTF-8 for logs, whatever its bytes.
std::string utf8(const std::filesystem::path& path);

} // namespace easel::texture
