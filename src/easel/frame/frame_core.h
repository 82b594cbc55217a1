// The frame core: start and stop, frame slots and staging buffers, shared GPU buffers and bind
// groups, render-target layouts, the draw-type and encoder-task registries, frame-rate figures.
#pragma once

#include "easel/device/wgpu_ref.h"
#include "easel/frame/frame_packet.h"
#include "easel/gx/uniform_window.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace easel::gfx {

// [SECTION] Start and stop

/// Starts the render worker and the texture passes, creates the shared and staging buffers and
/// bind groups, and starts the pipeline workers (after the WebGPU device exists).
void initialize();
/// Stops the worker and releases everything initialize made; the frame index becomes 0xFFFFFFFF.
void shutdown();

// [SECTION] Frames, slots and staging buffers

/// Byte offsets and sizes of the five regions inside each staging buffer.
struct StagingLayout {
  uint64_t offset[kRegionCount];
  uint64_t size[kRegionCount];
  uint64_t total;
};
/// 32, 24, 8, 64 and 24 MiB at 0, 32, 56, 64 and 128 MiB: 152 MiB per buffer.
inline constexpr StagingLayout kStagingLayout{
    {0x0000000, 0x2000000, 0x3800000, 0x4000000, 0x8000000},
    {0x2000000, 0x1800000, 0x0800000, 0x4000000, 0x1800000},
    0x9800000,
};
/// The layout in use: every region of kStagingLayout divided by the same power of two, at least 2 (a
/// memory budget), more where the device cannot hold it (buffer and binding size limits; the null
/// device's fixed memory budget).
/// The shared buffers have the same sizes as the first four regions.
const StagingLayout& staging_layout();
/// The divisor for a device with these limits (2 when the halved layout fits).
uint32_t staging_divisor(const WGPULimits& limits, bool null_device);
inline constexpr uint32_t kFrameSlots = 2;
inline constexpr uint32_t kStagingBuffers = 5;

/// Takes a frame slot and a mapped staging buffer and starts recording; false when no staging
/// buffer could be mapped (nothing may be recorded).
bool begin_frame();
/// Present function: runs on the render worker with the frame's command encoder (which it may
/// replace) and its after-submit callbacks.
using PresentFunction = std::function<void(CommandEncoder& encoder, std::vector<std::function<void()>>& after_submit)>;
/// Ends recording and posts the end-of-frame job with the present function.
void end_frame(PresentFunction present);
/// The current frame index: 0 after start-up, +1 per ended frame, 0xFFFFFFFF after shutdown.
uint32_t current_frame();
/// The staging buffer of that index (0 to 4).
WGPUBuffer staging_buffer(uint64_t index);
/// After the frame's last submit (render worker): readbacks and GPU timing of other layers.
void run_after_submit();
/// Processes Dawn's pending events.
void process_events();
/// On the worker at once; elsewhere posts one pump task unless one is pending.
void enqueue_process_events();
/// Asks an idle worker to pump events, then sleeps `ns`.
void wait_pumping_events(int64_t ns);

namespace detail {
/// Staging map states: 0 idle, 1 mapping requested, 2 mapped.
uint32_t staging_map_state(uint64_t index);
/// Fault injection: a status returned for a requested map is delivered in place of the real map's
/// (null, or no status: the real map).
void set_map_fault(std::function<std::optional<WGPUMapAsyncStatus>(uint64_t index)> fault);
/// The packet of a frame slot.
FramePacket& slot_packet(uint32_t slot);
/// Free indices of the frame-slot and staging pools.
uint32_t free_frame_slots();
uint32_t free_staging_buffers();
} // namespace detail

// [SECTION] Shared resources

/// The GPU buffers and bind groups every frame's draws read.
struct SharedResources {
  Buffer vertex_buffer;  ///< "Shared Vertex Buffer", 32 MiB
  Buffer uniform_buffer; ///< "Shared Uniform Buffer", 24 MiB
  Buffer index_buffer;   ///< "Shared Index Buffer", 8 MiB
  Buffer storage_buffer; ///< "Shared Storage Buffer", 64 MiB
  Buffer shadow_mask_buffer; ///< "Enhanced Shadow Mask Buffer", 128 MiB
  BindGroupLayout static_layout;
  BindGroup static_group;
  BindGroupLayout uniform_layout;
  BindGroup uniform_group;
  WGPULimits limits{}; ///< the device's, read once at start
};
/// The one record (its buffers exist between initialize and shutdown).
SharedResources* shared_resources();
/// The uniform bind group's binding window: every draw's uniforms lie inside it.
inline constexpr uint32_t kUniformBindingSize = gx::kUniformWindow;

/// The colour targets, depth format and sample count a pipeline is made for.
struct RenderTargetLayout {
  struct ColorTarget {
    uint8_t kind = 2; ///< 0 primary, 1 scene normals, 2 empty
    WGPUTextureFormat format = WGPUTextureFormat_Undefined;
    uint32_t width = 0;
    uint32_t height = 0;
  };
  uint64_t hash = 0;
  uint32_t color_count = 0;
  ColorTarget color[8];
  WGPUTextureFormat depth_format = WGPUTextureFormat_Undefined;
  uint32_t sample_count = 1;

  /// The scene's layout: the render targets (and the scene normals target when it exists).
  RenderTargetLayout();
  /// An empty layout (no colour target), for callers that fill it.
  static RenderTargetLayout empty();
  /// Hash of the colour-target count, the colour targets, the depth format and the sample count.
  void update_hash();

private:
  struct Empty {};
  explicit RenderTargetLayout(Empty) {}
};

// [SECTION] Registries

/// What registered callbacks receive (references held for the call).
struct EncoderContext {
  WGPUDevice device;
  WGPUQueue queue;
  WGPUBuffer vertex_buffer;
  WGPUBuffer index_buffer;
  WGPUBuffer uniform_buffer;
  WGPUBuffer storage_buffer;
};
/// A draw callback's context: the encoder context and the pass being drawn.
struct DrawContext {
  EncoderContext encoder;
  RenderTargetLayout pass_layout;
};
using DrawCallback = void (*)(const DrawContext& ctx, WGPURenderPassEncoder pass, const void* payload,
                              uint32_t size, void* user);
using EncodeCallback = void (*)(const EncoderContext& ctx, WGPUCommandEncoder encoder, const void* payload,
                                uint32_t size, void* user);
using AfterSubmitCallback = void (*)(WGPUDevice device, WGPUQueue queue, const void* payload, uint32_t size,
                                     void* user);

struct DrawTypeDesc {
  const char* name;
  DrawCallback draw;
  void* user;
};
struct EncoderTaskTypeDesc {
  const char* name;
  EncodeCallback encode;
  void* user;
  AfterSubmitCallback after_submit;
};
struct FoundDrawType {
  bool found = false;
  DrawCallback draw = nullptr;
  void* user = nullptr;
};
struct FoundEncoderTaskType {
  bool found = false;
  EncodeCallback encode = nullptr;
  void* user = nullptr;
  AfterSubmitCallback after_submit = nullptr;
};

/// A handle (generation << 32 | index), or 0 with a warning when the callback is null.
uint64_t register_draw_type(const DrawTypeDesc& desc);
void unregister_draw_type(uint64_t handle);
uint64_t register_encoder_task_type(const EncoderTaskTypeDesc& desc);
void unregister_encoder_task_type(uint64_t handle);
FoundDrawType find_draw_type(uint64_t handle);
FoundEncoderTaskType find_encoder_task_type(uint64_t handle);

/// The encoder context over the shared resources.
EncoderContext encoder_context();

// [SECTION] Frame-rate figures and statistics

/// After each successful present (render worker).
void note_present();
/// Presents per second over the last second (0 with fewer than two).
float get_fps();
/// What the last frame whose end-of-frame job ran recorded.
const FrameStats* last_frame_stats();

namespace detail {
/// The frame-rate window against a given time (steady nanoseconds).
void note_present_at(int64_t now_ns);
float fps_at(int64_t now_ns);
} // namespace detail

// Values owned by the device layer.
Device device();
Queue queue();
WGPUTextureFormat surface_format();
WGPUTextureFormat depth_format();
uint32_t sample_count();

// [SECTION] Caches a resize drops

/// Drops cached EFB-copy textures (they have the old size).
void clear_texture_copies();

} // namespace easel::gfx
