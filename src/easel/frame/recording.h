// Recording a frame: its passes and commands, the data pushes and draws other layers record,
// offscreen passes and snapshots, and EFB copies at pass boundaries.
#pragma once

#include "easel/frame/frame_core.h"
#include "easel/frame/frame_packet.h"

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace easel::gx {
struct DrawRecord; ///< the 120-byte GX draw record of GX draw submission
} // namespace easel::gx

namespace easel::gfx {

inline constexpr uint32_t kNoPass = 0xFFFFFFFF;

// [SECTION] Passes and the frame's recording

/// Starts recording into a reset packet: the frame's first pass, "EFB", clears the scene targets.
void start_recording(detail::FramePacket& packet, uint32_t slot);
/// Ends recording (fatal with an offscreen pass or a current pass); the packet and its slot.
std::pair<detail::FramePacket*, uint32_t> end_recording();
/// Seals and posts the frame's last pass (after the GX FIFO was drained).
void finish();
/// A frame that recorded nothing shows the last frame's picture again: its first pass, still the current
/// one, neither clears nor draws. False, and nothing changed, when the frame recorded anything.
bool keep_last_picture();
/// Drops the recording state at shutdown.
void reset_recording();
/// The packet being recorded, or null.
detail::FramePacket* current_packet();
/// The current pass index, or kNoPass.
uint32_t current_pass_index();
/// Appends a command to the current pass (dropped with a warning when there is none).
void push_command(CommandType type, const void* payload);
/// An operation for the record of that kind and index, with the staging marks of now.
FrameOp make_frame_op(FrameOpKind kind, uint32_t index);
/// Posts operation `index` of the packet to the render worker.
void enqueue_op(detail::FramePacket& packet, uint32_t index);
/// Continues the scene in a new pass that loads what the ended one drew.
void restart_pass();

/// A pass on caller-supplied targets.
struct PassDescriptor {
  const char* label = nullptr;
  WGPUTextureView color_view = nullptr;
  WGPUTextureView resolve_target = nullptr;
  WGPUTextureFormat color_format = WGPUTextureFormat_Undefined;
  WGPUTextureView depth_view = nullptr;
  WGPUTextureFormat depth_format = WGPUTextureFormat_Undefined;
  WGPUExtent3D size{0, 1, 1};
  uint32_t sample_count = 1;
  WGPULoadOp color_load_op = WGPULoadOp_Clear;
  WGPUStoreOp color_store_op = WGPUStoreOp_Store;
  double clear_color[4] = {0, 0, 0, 0};
  bool has_depth = false;
  WGPULoadOp depth_load_op = WGPULoadOp_Clear;
  WGPUStoreOp depth_store_op = WGPUStoreOp_Store;
  float depth_clear_value = 1.0f;
  bool has_stencil = false;
  WGPULoadOp stencil_load_op = WGPULoadOp_Undefined;
  WGPUStoreOp stencil_store_op = WGPUStoreOp_Undefined;
  uint32_t stencil_clear_value = 0;
};
/// Ends the current pass and opens one on the descriptor's targets (refused outside a frame).
void begin_pass(const PassDescriptor& desc);
/// Seals and posts the current pass; afterwards no pass is current.
void end_current_pass();
/// A draw that uses the 6-bit EFB blend (dithered or not): a pass never mixes the two variants.
void note_pass_usage(bool dithered);
/// The layout of the current pass (hash computed).
RenderTargetLayout current_render_target_layout();
/// A pipeline id for the configuration and the current pass's layout.
uint64_t request_pass_gx_pipeline(const void* config);
struct ClearPipelineConfig {
  uint32_t value = 5;
  uint8_t write_color = 0;
  uint8_t write_alpha = 0;
  uint8_t write_depth = 0;
  uint8_t pad = 0;
};
uint64_t request_pass_clear_pipeline(const ClearPipelineConfig& config);
/// Whether a used colour attachment of the current pass is an additional scene target.
bool pass_has_extra_target();
/// Points a pass at the scene's render targets.
void init_scene_targets(RenderPass& pass);

// [SECTION] Data pushes and textures

/// Appends to the vertex region; the data range (length << 32 | offset), 0 when refused.
uint64_t push_verts(const void* data, uint32_t length, uint32_t alignment);
uint64_t push_indices(const void* data, uint32_t length, uint32_t alignment);
/// Aligned to the device's minimum uniform-buffer offset alignment.
uint64_t push_uniform(const void* data, uint32_t length);
/// Aligned to the device's minimum storage-buffer offset alignment.
uint64_t push_storage(const void* data, uint32_t length);
/// `size` rounded up to the uniform alignment.
uint32_t align_uniform(uint32_t size);

/// Records rows for a texture: in the upload region, or in an overflow buffer when it is full.
void push_texture_upload(const void* data, uint32_t row_length, uint32_t row_count, TexelCopyTexture destination,
                         WGPUExtent3D extent);
/// Ends the current pass and records a texture-to-texture copy; no pass is current afterwards.
void push_texture_copy(TexelCopyTexture source, TexelCopyTexture destination, WGPUExtent3D extent);
/// Encoded before the current pass.
void push_palette_conversion(PaletteConversion conversion);

// [SECTION] Draws

/// A Draw command: an executor and 128 bytes of its data.
void push_draw(DrawExecutor executor, const void* data128);
/// A GX draw record (120 bytes) with the GX draw executor.
void push_gx_draw(const gx::DrawRecord& record);
/// A clear record (64 bytes) with the clear executor.
void push_clear_draw(const void* record64);
void count_merged_draw();
/// The GX draw record of the current pass's last (second to last) command, or null.
gx::DrawRecord* last_gx_draw();
gx::DrawRecord* previous_gx_draw();
/// {current pass index, its command count}, or {kNoPass, 0}.
std::pair<uint32_t, uint32_t> command_position();
const gx::DrawRecord* gx_draw_at(uint32_t pass, uint32_t command);
/// The GX draw record of a Draw payload whose executor is the GX draw executor, else null.
const gx::DrawRecord* as_gx_draw(const void* draw_payload);

// [SECTION] Viewport and scissor

struct ViewportValues {
  float x, y, width, height, znear, zfar;
};
struct ScissorValues {
  uint32_t x, y, width, height;
};
void set_viewport(float x, float y, float width, float height, float znear, float zfar);
void set_scissor(uint32_t x, uint32_t y, uint32_t width, uint32_t height);
ViewportValues get_viewport();
ScissorValues get_scissor();
/// The current pass's colour target size, else the window's framebuffer size.
std::pair<uint32_t, uint32_t> current_target_size();

// [SECTION] Registered types and encoder operations

bool push_custom_draw(uint64_t handle, const void* payload, uint32_t size);
bool push_encoder_task(uint64_t handle, const void* payload, uint32_t size);
/// Appends to the current pass's pre-pass operations; false (and the operations dropped) otherwise.
bool push_encode_ops(std::vector<EncodeOp> ops);

/// The scene pass's targets, handed to a scene operation.
struct ScenePassTargets {
  TextureView color_view;
  TextureView resolve_target;
  WGPUTextureFormat color_format = WGPUTextureFormat_Undefined;
  Texture color_texture;
  TextureView depth_view;
  uint32_t sample_count = 1;
  uint32_t width = 0;
  uint32_t height = 0;
};
using SceneOp = std::function<void(WGPUCommandEncoder encoder, const ScenePassTargets& targets)>;
/// Runs after the scene pass as drawn so far; the scene continues in a new pass.
bool push_scene_op(SceneOp op);
/// The operation attached to the next EFB copy (an empty one leaves the pending one).
void set_next_pass_op(EncodeOp op);

// [SECTION] Offscreen passes and snapshots

/// A colour and a depth target of one size.
struct OffscreenTargets {
  Texture color_texture;
  TextureView color_view;
  WGPUTextureFormat color_format = WGPUTextureFormat_Undefined;
  Texture depth_texture;
  TextureView depth_view;
  WGPUTextureFormat depth_format = WGPUTextureFormat_Undefined;
  uint32_t width = 0;
  uint32_t height = 1;
};
void begin_offscreen(uint32_t width, uint32_t height);
void end_offscreen();
void suspend_efb();
void start_offscreen(uint32_t width, uint32_t height);
void finish_current_offscreen();
void restore_efb();
bool is_offscreen_active();

struct SnapshotRequest {
  bool color = false;
  bool depth = false;
  bool normal = false;
};
struct PassSnapshot {
  Texture color_texture;
  TextureView color_view;
  Texture depth_texture;
  TextureView depth_view;
  Texture normal_texture;
  TextureView normal_view;
  WGPUTextureFormat color_format = WGPUTextureFormat_Undefined;
  uint32_t width = 0;
  uint32_t height = 0;
};
/// An offscreen pass for host code; false with a warning when refused.
bool create_pass(uint32_t width, uint32_t height);
/// Ends the current pass with snapshots of what it drew.
bool resolve_pass(const SnapshotRequest& request, PassSnapshot& result);
/// Drops the cached offscreen targets (a resize).
void clear_offscreen_caches();
OffscreenTargets get_offscreen_targets(uint32_t width, uint32_t height);

/// Colour, depth and normal snapshot textures, reused by later frames of the same slot.
struct SnapshotTexture {
  Texture texture;
  TextureView view;
  uint32_t width = 0;
  uint32_t height = 0;
  WGPUTextureFormat format = WGPUTextureFormat_Undefined;
};
struct SnapshotSet {
  SnapshotTexture color;
  SnapshotTexture depth;
  SnapshotTexture normal;
};
SnapshotSet& acquire_snapshot_set(uint32_t width, uint32_t height, bool color, bool depth, bool normal);

// [SECTION] EFB copies

/// The uniform block the copy conversion reads.
struct CopyUniforms {
  float rect[4];         ///< x / W, y / H, width / W, height / H
  uint32_t no_alpha;     ///< 1 unless the EFB pixel format is 1 (with alpha)
  uint32_t mode;         ///< from the GX accuracy mask
  float texel_height;    ///< 1 / max(1, H)
  uint32_t filter_key;
  float top_clamp;
  float bottom_clamp;
  uint32_t pad[2];
};
static_assert(sizeof(CopyUniforms) == 48);

/// The clear draw's record (read by the clear executor).
struct ClearRecord {
  uint64_t pipeline;
  double color[4];
  float depth;
  int32_t x, y, width, height;
};
static_assert(sizeof(ClearRecord) <= kClearRecordSize);

/// Ends the current pass with an EFB copy into `destination` and continues the scene, clearing what
/// the copy clears (by load operations over the whole target, by a clear draw over a part).
void push_efb_copy(std::shared_ptr<TextureRef> destination, int32_t x, int32_t y, int32_t width, int32_t height,
                   bool clear_color, bool clear_alpha, bool clear_depth, const float color[4], float depth,
                   uint32_t copy_format, uint32_t pixel_format);
/// The vertical filter key of the current GX copy state (0: no filtering).
uint32_t efb_copy_filter_key();
/// The key from seven coefficients and the accuracy mask.
uint32_t filter_key_of(const uint8_t coefficients[7], uint32_t accuracy);
/// Copies in these GX formats read depth: 0x11, 0x13, 0x16, 0x30, 0x39, 0x3A, 0x3C.
bool is_depth_copy_format(uint32_t format);

} // namespace easel::gfx
