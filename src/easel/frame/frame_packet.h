// The records of one recorded display frame: staging regions, passes, commands, copies, tasks, uploads
// and the operations posted to the render worker.
#pragma once

#include "easel/device/wgpu_ref.h"
#include "easel/log.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace easel::gfx {

using webgpu::BindGroup;
using webgpu::BindGroupLayout;
using webgpu::Buffer;
using webgpu::CommandEncoder;
using webgpu::Device;
using webgpu::Queue;
using webgpu::Texture;
using webgpu::TextureView;

struct TextureRef; ///< a shared GPU texture; defined by the texture layer

namespace detail {
struct FramePacket;
} // namespace detail

// [SECTION] Staging regions

/// Growable bytes: owned heap memory that grows, or mapped staging memory it wraps and cannot grow.
class ByteBuffer {
public:
  ByteBuffer() = default;
  ~ByteBuffer();
  ByteBuffer(ByteBuffer&& o) noexcept;
  ByteBuffer& operator=(ByteBuffer&& o) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  /// Points at memory the buffer does not own (a mapped staging region): size 0, fixed capacity.
  void wrap(uint8_t* memory, uint32_t capacity);
  /// Appends `length` bytes at the next multiple of `alignment` (0: none); the data range
  /// (length << 32 | offset). Nothing when the bytes do not fit a wrapped buffer or 4 GiB.
  std::optional<uint64_t> append(const void* data, uint32_t length, uint32_t alignment);
  /// Grows the size by `n` bytes without writing them; the range (n << 32 | old size), or nothing.
  std::optional<uint64_t> grow(uint32_t n);
  /// grow for bytes the caller writes in full before reading them: a new allocation is not zero-filled.
  std::optional<uint64_t> grow_for_overwrite(uint32_t n);

  uint8_t* data() const { return data_; }
  uint32_t size() const { return size_; }
  uint32_t capacity() const { return capacity_; }
  bool owned() const { return owned_; }

private:
  bool reserve(uint64_t needed, bool zero_fill);
  std::optional<uint64_t> extend(uint32_t n, bool zero_fill);

  uint8_t* data_ = nullptr;
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
  bool owned_ = true;
};

/// The five staging regions of a frame, in the order of the staging buffer.
enum StagingRegion : uint32_t {
  kRegionVertices = 0,
  kRegionUniforms = 1,
  kRegionIndices = 2,
  kRegionStorage = 3,
  kRegionUploads = 4,
  kRegionCount = 5,
};

// [SECTION] Textures

/// A texture location of a copy or upload; owns its texture reference.
struct TexelCopyTexture {
  Texture texture;
  uint32_t mip_level = 0;
  WGPUOrigin3D origin{0, 0, 0};
  WGPUTextureAspect aspect = WGPUTextureAspect_All;

  WGPUTexelCopyTextureInfo info() const { return {texture.get(), mip_level, origin, aspect}; }
};

/// One texture upload: rows 256-byte aligned in the upload region, or in an overflow buffer of its own.
struct TextureUpload {
  uint32_t offset = 0;     ///< in the upload region; 0 with an overflow buffer
  uint32_t row_length = 0; ///< bytes of one row, unpadded
  uint32_t row_count = 0;
  TexelCopyTexture destination;
  WGPUExtent3D extent{0, 1, 1};
  Buffer overflow; ///< null when the upload lies in the upload region

  /// Bytes from one row to the next: the row length rounded up to 256.
  uint32_t pitch() const { return (row_length + 255u) & ~255u; }
};

/// A texture-to-texture copy outside passes.
struct TextureCopy {
  TexelCopyTexture source;
  TexelCopyTexture destination;
  WGPUExtent3D extent{0, 1, 1};
};

/// An indexed texture turned into colours before a pass (the texture layer encodes it).
struct PaletteConversion {
  uint8_t mode = 1; ///< 2 for 4-bit indexed sources, 1 otherwise
  std::shared_ptr<TextureRef> source;
  std::shared_ptr<TextureRef> destination;
  std::shared_ptr<TextureRef> palette;
};

inline constexpr uint32_t kInlinePayloadSize = 128; ///< custom draws and encoder tasks
inline constexpr uint32_t kGxDrawRecordSize = 120;
inline constexpr uint32_t kClearRecordSize = 64;

namespace detail {
/// An encoder task of a registered type, run on the render worker between two passes.
struct EncoderTask {
  uint64_t handle = 0;
  uint8_t payload[kInlinePayloadSize] = {};
  uint32_t size = 0;
};
} // namespace detail

// [SECTION] Passes and commands

enum class CommandType : uint32_t { SetViewport = 0, SetScissor = 1, Draw = 2, CustomDraw = 3, DebugMarker = 4 };
/// "SetViewport", "SetScissor", "Draw", "CustomDraw", "DebugMarker".
const char* command_type_name(CommandType type);

struct RenderPass;
/// Runs a Draw command: its 128 bytes of data, the render-pass encoder and the pass.
using DrawExecutor = void (*)(const void* data, WGPURenderPassEncoder encoder, const RenderPass& pass);

/// One recorded command with its inline payload (see CommandType).
struct Command {
  CommandType type = CommandType::DebugMarker;
  alignas(8) uint8_t payload[144] = {};
};

/// The Draw payload: the executor, then its data.
struct DrawPayload {
  DrawExecutor executor;
  alignas(8) uint8_t data[128];
};
static_assert(sizeof(DrawPayload) == 136);

/// The CustomDraw payload: a registered draw type, the payload size and the inline payload.
struct CustomDrawPayload {
  uint64_t handle;
  uint32_t size;
  uint8_t data[kInlinePayloadSize];
};
static_assert(sizeof(CustomDrawPayload) <= 144);

/// A colour attachment slot of a pass.
struct PassAttachment {
  uint8_t kind = 2; ///< 0 the pass's primary target, 1 an additional scene target (normals), 2 empty
  WGPUTextureFormat format = WGPUTextureFormat_Undefined;
  WGPUExtent3D size{0, 1, 1};
  TextureView view;
  TextureView resolve_target;
  float clear_color[4] = {0, 0, 0, 0};
  WGPULoadOp load_op = WGPULoadOp_Undefined; ///< Undefined: Clear or Load from the clear flag
  WGPUStoreOp store_op = WGPUStoreOp_Store;
  bool clear = true;
};

/// Runs on the render worker with the frame's command encoder and its packet.
using EncodeOp = std::function<void(WGPUCommandEncoder encoder, detail::FramePacket& packet)>;

/// One render pass of a frame; sealed once, then read only by the render worker.
struct RenderPass {
  std::string label;
  PassAttachment color[8];
  uint32_t color_count = 0;
  TextureView depth_view;
  WGPUTextureFormat depth_format = WGPUTextureFormat_Undefined;
  Texture color_texture;     ///< single-sample colour result (the copy and snapshot source)
  TextureView color_copy_view;
  TextureView depth_copy_view;
  Texture normal_texture;
  uint32_t sample_count = 1;
  std::shared_ptr<TextureRef> copy_destination;
  uint32_t copy_format = 6;
  uint32_t copy_pixel_format = 1; ///< the EFB pixel format at the copy (1: RGBA6_Z24)
  int32_t copy_rect[4] = {0, 0, 0, 0}; ///< x, y, width, height in render-target pixels
  uint64_t copy_uniforms = 0;          ///< data range of the copy's CopyUniforms
  bool copy_needs_filtering = false;
  Texture color_snapshot;
  TextureView depth_snapshot;
  Texture normal_snapshot;
  float depth_clear_value = 1.0f;
  WGPULoadOp depth_load_op = WGPULoadOp_Undefined;
  WGPUStoreOp depth_store_op = WGPUStoreOp_Store;
  WGPULoadOp stencil_load_op = WGPULoadOp_Undefined;
  WGPUStoreOp stencil_store_op = WGPUStoreOp_Undefined;
  uint32_t stencil_clear_value = 0;
  std::vector<Command> commands;
  bool depth_clear = true;
  bool has_depth = true;
  bool has_stencil = false;
  bool has_draws = false;
  bool skip = false;
  bool depth_peek = false;
  bool sealed = false;
  uint8_t blend6_usage = 0; ///< bit 1 plain, bit 2 dithered 6-bit blend
  bool has_scene_ops = false;
  std::vector<PaletteConversion> palette_conversions;
  std::vector<EncodeOp> pre_ops;
  std::vector<EncodeOp> post_ops;
};

// [SECTION] Operations

enum class FrameOpKind : uint8_t { Pass = 0, TextureCopy = 1, EncoderTask = 2 };

/// One operation posted to the render worker, with the staging marks at the moment it was made.
struct FrameOp {
  FrameOpKind kind = FrameOpKind::Pass;
  uint32_t index = 0;
  const RenderPass* pass = nullptr;
  const TextureCopy* texture_copy = nullptr;
  const detail::EncoderTask* encoder_task = nullptr;
  uint32_t marks[kRegionCount] = {}; ///< region byte counts
  uint64_t upload_count = 0;
  std::vector<const TextureUpload*> uploads; ///< every upload recorded so far
};

// [SECTION] The frame packet

/// What a frame recorded, published when its end-of-frame job ran.
struct FrameStats {
  uint32_t draws = 0;
  uint32_t merged_draws = 0;
  uint32_t bytes[kRegionCount] = {}; ///< vertices, uniforms, indices, storage, uploads
};

namespace detail {

/// The recording of one display frame (one of two frame slots).
struct FramePacket {
  std::deque<RenderPass> passes; ///< elements never move once made
  std::deque<TextureCopy> texture_copies;
  std::deque<EncoderTask> encoder_tasks;
  std::deque<FrameOp> ops;
  std::deque<TextureUpload> uploads;
  ByteBuffer regions[kRegionCount];
  CommandEncoder encoder; ///< "Redraw encoder", made on the worker when the frame begins
  std::vector<std::function<void()>> after_submit;
  uint64_t frame_id = 0;
  uint32_t frame_index = 0;
  uint64_t staging_index = 0;
  uint32_t copied[4] = {};       ///< bytes of the first four regions already copied to the GPU
  uint32_t upload_bytes_used = 0; ///< of the upload region, by executed uploads
  uint64_t uploads_executed = 0;
  FrameStats stats;

  /// Seals the pass, makes its operation and posts it to the render worker.
  void end_pass(uint32_t index);
  /// Sets the pass's sealed flag when it exists.
  void seal_pass(uint32_t index);
};

} // namespace detail

} // namespace easel::gfx
