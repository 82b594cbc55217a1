// The frame recording API: data pushes into the staging regions, texture uploads and copies, draws,
// viewport and scissor, custom draws and encoder tasks, and encoder operations around passes.
#include "easel/device/gpu.h"
#include "easel/frame/frame_services.h"
#include "easel/frame/recording_internal.h"
#include "easel/gx/fifo.h"
#include "easel/gx/uniform_window.h"
#include "easel/window.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace easel::gfx {
namespace {

using recording::current_pass;
using recording::g_state;
// Turns calls made while a frame is recorded into data and commands inside the packet that g_state
// points to. Bytes for vertices, uniforms, indices, storage and texture rows go into ByteBuffer
// regions and come back as packed ranges, while draws, viewport and scissor changes become
// commands of the current pass. Texture copies, encoder tasks and scene operations cannot run
// inside a pass, so they end it first; the last two then restart the scene, whereas a texture copy
// leaves no pass current. GX state still waiting in the FIFO is drained before custom draws and
// encoder tasks, so the recorded order follows the call order.
constexpr LogModule Log{"easel::gfx"};

// Indexed by StagingRegion in push_region's warning, so the order must match the enumerators.
const char* const kRegionNames[] = {"vertex", "uniform", "index", "storage", "upload"};

// A frame is being recorded; otherwise the warning and false.
bool check_recording(const char* what) {
  if (g_state.packet != nullptr) return true;
  Log.report(EASEL_LOG_WARNING, "{}: called outside an active frame", what);
  return false;
}

// Result is the range append packs, length in the high 32 bits and offset in the low 32. A refusal
// returns 0, and so does an empty push at offset 0, so 0 must be read as "no data" and not as an
// error code.
uint64_t push_region(const char* what, StagingRegion region, const void* data, uint32_t length, uint32_t alignment) {
  if (!check_recording(what)) return 0;
  ByteBuffer& buffer = g_state.packet->regions[region];
  if (std::optional<uint64_t> range = buffer.append(data, length, alignment)) return *range;
  // A full region cannot grow (it is mapped staging memory): the data is refused, never written past it.
  Log.report(EASEL_LOG_WARNING, "{}: the {} staging region is full ({} of {} bytes used, {} more asked); dropped",
             what, kRegionNames[region], buffer.size(), buffer.capacity(), length);
  return 0;
}

// Both 0 and 0xFFFFFFFF (WebGPU's marker for an undefined limit) select the fallback. Neither
// could serve as a divisor or rounding step in the callers: 0 would divide by zero, and the marker
// would push offsets out to about 4 GiB.
uint32_t alignment_of(uint32_t limit, uint32_t fallback) { return limit != 0 && limit != 0xFFFFFFFF ? limit : fallback; }

// Zero-filled copy of a payload into 128 inline bytes.
void copy_payload(uint8_t (&out)[kInlinePayloadSize], const void* payload, uint32_t size) {
  std::memset(out, 0, sizeof out);
  // The size must already be at most 128, which check_payload ensures. A null payload is accepted
  // with size 0, so memcpy is skipped then.
  if (size != 0) std::memcpy(out, payload, size);
}

// The argument checks of custom draws and encoder tasks (same order, messages named by `what`).
bool check_payload(const char* what, const char* kind, uint64_t handle, const void* payload, uint32_t size,
                   bool registered) {
  // Tested first because callers pass registered as true for handle 0, without a lookup; a zero
  // handle is therefore reported as invalid and not as unregistered.
  if (handle == 0) {
    Log.report(EASEL_LOG_WARNING, "{}: invalid {}", what, kind);
    return false;
  }
  if (size > kInlinePayloadSize) {
    Log.report(EASEL_LOG_WARNING, "{}: payload size {} exceeds inline payload size {}", what, size,
               kInlinePayloadSize);
    return false;
  }
  if (payload == nullptr && size > 0) {
    Log.report(EASEL_LOG_WARNING, "{}: non-zero payload size with null payload", what);
    return false;
  }
  if (!registered) {
    Log.report(EASEL_LOG_WARNING, "{}: unregistered {} {:#x}", what, kind, handle);
    return false;
  }
  return true;
}

} // namespace

// [SECTION] ByteBuffer

ByteBuffer::~ByteBuffer() {
  if (owned_) delete[] data_;
}

// The source ends up empty and owning. Its destructor then deletes null, and it can grow again
// from nothing, even if it wrapped foreign memory before.
ByteBuffer::ByteBuffer(ByteBuffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)),
      capacity_(std::exchange(o.capacity_, 0)), owned_(std::exchange(o.owned_, true)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& o) noexcept {
  if (this != &o) {
    if (owned_) delete[] data_;
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
    owned_ = std::exchange(o.owned_, true);
  }
  return *this;
}

// Switches the buffer to memory it does not own: the old owned block is freed, the contents start
// empty, and from here on reserve refuses to grow and the destructor leaves the memory alone. The
// caller keeps that memory alive while the buffer is used.
void ByteBuffer::wrap(uint8_t* memory, uint32_t capacity) {
  if (owned_) delete[] data_;
  data_ = memory;
  size_ = 0;
  capacity_ = capacity;
  owned_ = false;
}

// Succeeds without touching memory when the capacity suffices, so zero_fill affects only a newly
// allocated tail. Growth moves the data and makes earlier pointers into it stale.
bool ByteBuffer::reserve(uint64_t needed, bool zero_fill) {
  if (needed <= capacity_) return true;
  if (!owned_ || needed > 0xFFFFFFFFu) return false;
  // At least doubles, so that many small appends do not each reallocate, and stops at the largest
  // 32-bit size. With capacity 100, a need of 120 gives 200 and a need of 500 gives 500.
  const uint64_t grown = std::min<uint64_t>(std::max<uint64_t>(uint64_t{capacity_} * 2, needed), 0xFFFFFFFFu);
  auto* fresh = new uint8_t[grown];
  if (size_ != 0) std::memcpy(fresh, data_, size_);
  if (zero_fill) std::memset(fresh + size_, 0, grown - size_);
  delete[] data_;
  data_ = fresh;
  capacity_ = static_cast<uint32_t>(grown);
  return true;
}

// Places the data at the next multiple of the alignment (0 means no alignment, and powers of two
// are not required). With size 10, length 6 and alignment 4, start is 12, the new size is 18 and
// the result is (6 << 32) | 12. The sums are 64-bit, so an end beyond 4 GiB reaches reserve
// unwrapped and is refused; size_ is then unchanged.
std::optional<uint64_t> ByteBuffer::append(const void* data, uint32_t length, uint32_t alignment) {
  uint64_t start = size_;
  if (alignment != 0) start = (start + alignment - 1) / alignment * alignment;
  const uint64_t end = start + length;
  if (!reserve(end, true)) return std::nullopt;
  if (length != 0) std::memcpy(data_ + start, data, length);
  size_ = static_cast<uint32_t>(std::max<uint64_t>(end, size_));
  return (uint64_t{length} << 32) | start;
}

// Adds n bytes at the unaligned end and returns their range, leaving the caller to write them.
// Bytes that already lay within the capacity keep their old contents, whatever zero_fill says.
std::optional<uint64_t> ByteBuffer::extend(uint32_t n, bool zero_fill) {
  const uint64_t end = uint64_t{size_} + n;
  if (!reserve(end, zero_fill)) return std::nullopt;
  const uint32_t old = size_;
  size_ = static_cast<uint32_t>(end);
  return (uint64_t{n} << 32) | old;
}

std::optional<uint64_t> ByteBuffer::grow(uint32_t n) { return extend(n, true); }
std::optional<uint64_t> ByteBuffer::grow_for_overwrite(uint32_t n) { return extend(n, false); }

// [SECTION] Data pushes

uint64_t push_verts(const void* data, uint32_t length, uint32_t alignment) {
  return push_region("push_verts", kRegionVertices, data, length, alignment);
}

uint64_t push_indices(const void* data, uint32_t length, uint32_t alignment) {
  return push_region("push_indices", kRegionIndices, data, length, alignment);
}

uint64_t push_uniform(const void* data, uint32_t length) {
  const uint32_t alignment = alignment_of(shared_resources()->limits.minUniformBufferOffsetAlignment, 256);
  // A draw binds a whole window at the offset it gets: in a region that cannot grow, an offset
  // whose window ends past it is refused like a full region (the device rejects such a binding).
  if (g_state.packet != nullptr) {
    const ByteBuffer& buffer = g_state.packet->regions[kRegionUniforms];
    // Must round exactly as append does, so that the offset tested here is the one the push will
    // get. With alignment 256 and 300 bytes used, start is 512.
    const uint64_t start = (uint64_t{buffer.size()} + alignment - 1) / alignment * alignment;
    // The larger of the data and the window counts: a short block near the end would fit by
    // itself, yet its window would not. An owned buffer skips the test because it can grow.
    if (!buffer.owned() && start + std::max(length, gx::kUniformWindow) > buffer.capacity()) {
      Log.report(EASEL_LOG_WARNING,
                 "push_uniform: the uniform staging region is full ({} of {} bytes used, {} more asked); dropped",
                 buffer.size(), buffer.capacity(), length);
      return 0;
    }
  }
  return push_region("push_uniform", kRegionUniforms, data, length, alignment);
}

uint64_t push_storage(const void* data, uint32_t length) {
  return push_region("push_storage", kRegionStorage, data, length,
                     alignment_of(shared_resources()->limits.minStorageBufferOffsetAlignment, 256));
}

// Rounds up in 64 bits so the addition cannot wrap; with alignment 256, 300 becomes 512 and 256
// stays 256.
uint32_t align_uniform(uint32_t size) {
  const uint64_t a = alignment_of(shared_resources()->limits.minUniformBufferOffsetAlignment, 256);
  return static_cast<uint32_t>((uint64_t{size} + a - 1) / a * a);
}

// [SECTION] Textures

void push_texture_upload(const void* data, uint32_t row_length, uint32_t row_count, TexelCopyTexture destination,
                         WGPUExtent3D extent) {
  if (!check_recording("push_texture_upload")) return;
  // No current pass is fine here, as the upload is stored in the packet. Only a sealed pass is
  // fatal.
  RenderPass* pass = current_pass();
  if (pass != nullptr && pass->sealed) {
    Log.fatal("Attempted to append texture upload to sealed render pass {}", g_state.pass);
  }
  // 64-bit: a large row count times the pitch must not wrap.
  const uint64_t pitch = (uint64_t{row_length} + 255) & ~uint64_t{255};
  // WebGPU wants buffer-to-texture rows spaced by multiples of 256 bytes, hence the pitch. Rows of
  // 300 bytes take 512 each, so 4 rows need 2048 bytes. The limit below keeps the total within the
  // 32-bit sizes of ByteBuffer.
  const uint64_t total = pitch * row_count;
  if (total > 0xFFFFFFFFu) {
    Log.report(EASEL_LOG_WARNING, "push_texture_upload: {} rows of {} bytes are too large; dropped", row_count,
               row_length);
    return;
  }
  ByteBuffer& region = g_state.packet->regions[kRegionUploads];
  TextureUpload up;
  uint8_t* rows;
  // Only a wrapped region takes the overflow path; an owned one grows in the other branch.
  if (uint64_t{region.size()} + total > region.capacity() && !region.owned()) {
    // The upload region is full: this upload gets a mapped buffer of its own.
    WGPUBufferDescriptor bd{};
    bd.label = webgpu::sv("Overflow Texture Upload Buffer");
    bd.usage = WGPUBufferUsage_MapWrite | WGPUBufferUsage_CopySrc;
    bd.size = total;
    bd.mappedAtCreation = 1;
    up.overflow.reset(wgpuDeviceCreateBuffer(webgpu::g_device.get(), &bd));
    rows = static_cast<uint8_t*>(wgpuBufferGetMappedRange(up.overflow.get(), 0, total));
    if (rows == nullptr) {
      Log.report(EASEL_LOG_WARNING, "push_texture_upload: no overflow buffer of {} bytes; dropped", total);
      return;
    }
    up.offset = 0;
  } else {
    const std::optional<uint64_t> range = region.grow(static_cast<uint32_t>(total));
    if (!range) {
      Log.report(EASEL_LOG_WARNING, "push_texture_upload: the upload region cannot take {} bytes; dropped", total);
      return;
    }
    // The cast keeps the low 32 bits of the range, which are the offset. The row pointer is taken
    // after grow, since growing may move the data.
    up.offset = static_cast<uint32_t>(*range);
    rows = region.data() + up.offset;
  }
  // The source rows are tightly packed while the destination rows are a pitch apart, so each is
  // copied separately.
  for (uint32_t r = 0; r < row_count; ++r) {
    std::memcpy(rows + r * pitch, static_cast<const uint8_t*>(data) + uint64_t{r} * row_length, row_length);
  }
  // WebGPU rejects a submit that uses a mapped buffer, so the rows must be written before this and
  // not after.
  if (up.overflow) wgpuBufferUnmap(up.overflow.get());
  up.row_length = row_length;
  up.row_count = row_count;
  up.destination = std::move(destination);
  up.extent = extent;
  g_state.packet->uploads.push_back(std::move(up));
}

void push_texture_copy(TexelCopyTexture source, TexelCopyTexture destination, WGPUExtent3D extent) {
  if (!check_recording("push_texture_copy")) return;
  detail::FramePacket& packet = *g_state.packet;
  // Ending the pass places the copy after what was drawn so far. Clearing the index keeps later
  // commands from being added to the ended pass.
  if (current_pass() != nullptr) {
    packet.end_pass(g_state.pass);
    g_state.pass = kNoPass;
  }
  packet.texture_copies.push_back({std::move(source), std::move(destination), extent});
  // Taken before the push, so it is the index of the new operation. The copy record, then the
  // operation naming it, must both be in the packet before the operation is posted to the render
  // worker.
  const auto op_index = static_cast<uint32_t>(packet.ops.size());
  packet.ops.push_back(make_frame_op(FrameOpKind::TextureCopy, static_cast<uint32_t>(packet.texture_copies.size() - 1)));
  enqueue_op(packet, op_index);
}

void push_palette_conversion(PaletteConversion conversion) {
  RenderPass* pass = current_pass();
  if (pass == nullptr) {
    Log.report(EASEL_LOG_WARNING, "push_palette_conversion: called outside an active render pass");
    return;
  }
  if (pass->sealed) Log.fatal("Attempted to append palette conversion to sealed render pass {}", g_state.pass);
  pass->palette_conversions.push_back(std::move(conversion));
}

// [SECTION] Draws

void push_draw(DrawExecutor executor, const void* data128) {
  // The executor goes first, where gx_record_of and as_gx_draw read it back to recognise a draw.
  // All 128 bytes of data128 are read, which is why the wrappers below pad their shorter records
  // with zeros.
  uint8_t payload[144] = {};
  std::memcpy(payload, &executor, sizeof executor);
  std::memcpy(payload + offsetof(DrawPayload, data), data128, 128);
  push_command(CommandType::Draw, payload);
  ++g_state.draws;
}

void push_gx_draw(const gx::DrawRecord& record) {
  uint8_t data[128] = {};
  std::memcpy(data, &record, kGxDrawRecordSize);
  push_draw(services().gx_draw_executor(), data);
}

void push_clear_draw(const void* record64) {
  uint8_t data[128] = {};
  std::memcpy(data, record64, kClearRecordSize);
  push_draw(services().clear_executor(), data);
}

void count_merged_draw() {
  if (g_state.packet != nullptr) ++g_state.merged_draws;
}

namespace {

// Recognises a GX draw by command type and then by executor, since clear draws are Draw commands
// too. The result points into the command itself, so writing through it changes the recorded draw.
gx::DrawRecord* gx_record_of(Command& c) {
  if (c.type != CommandType::Draw) return nullptr;
  DrawExecutor executor;
  std::memcpy(&executor, c.payload, sizeof executor);
  if (executor != services().gx_draw_executor()) return nullptr;
  return reinterpret_cast<gx::DrawRecord*>(c.payload + offsetof(DrawPayload, data));
}

} // namespace

// Looks only at the very last command: a viewport change, scissor change or clear recorded after a
// GX draw makes this null.
gx::DrawRecord* last_gx_draw() {
  RenderPass* pass = current_pass();
  if (pass == nullptr || pass->commands.empty()) return nullptr;
  return gx_record_of(pass->commands.back());
}

gx::DrawRecord* previous_gx_draw() {
  RenderPass* pass = current_pass();
  if (pass == nullptr || pass->commands.size() < 2) return nullptr;
  return gx_record_of(pass->commands[pass->commands.size() - 2]);
}

// The count is also the index the next command will get. With 3 commands recorded, the next one
// lands at index 3, and gx_draw_at finds it there if it is a GX draw.
std::pair<uint32_t, uint32_t> command_position() {
  const RenderPass* pass = current_pass();
  if (pass == nullptr) return {kNoPass, 0};
  return {g_state.pass, static_cast<uint32_t>(pass->commands.size())};
}

// Both indices are checked, so the {kNoPass, 0} of command_position simply yields null.
const gx::DrawRecord* gx_draw_at(uint32_t pass_index, uint32_t command) {
  detail::FramePacket* packet = g_state.packet;
  if (packet == nullptr || pass_index >= packet->passes.size()) return nullptr;
  RenderPass& pass = packet->passes[pass_index];
  if (command >= pass.commands.size()) return nullptr;
  return gx_record_of(pass.commands[command]);
}

const gx::DrawRecord* as_gx_draw(const void* draw_payload) {
  DrawExecutor executor;
  std::memcpy(&executor, draw_payload, sizeof executor);
  if (executor != services().gx_draw_executor()) return nullptr;
  return reinterpret_cast<const gx::DrawRecord*>(static_cast<const uint8_t*>(draw_payload) +
                                                 offsetof(DrawPayload, data));
}

// [SECTION] Viewport and scissor

void set_viewport(float x, float y, float width, float height, float znear, float zfar) {
  const ViewportValues& v = g_state.viewport;
  // Values equal to the last ones set record no command. This also keeps redundant state changes
  // from standing between two GX draws, where last_gx_draw would return null.
  if (x == v.x && y == v.y && width == v.width && height == v.height && znear == v.znear && zfar == v.zfar) return;
  const float values[6] = {x, y, width, height, znear, zfar};
  push_command(CommandType::SetViewport, values);
  g_state.viewport = {x, y, width, height, znear, zfar};
}

void set_scissor(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  const ScissorValues& s = g_state.scissor;
  if (x == s.x && y == s.y && width == s.width && height == s.height) return;
  const uint32_t values[4] = {x, y, width, height};
  push_command(CommandType::SetScissor, values);
  g_state.scissor = {x, y, width, height};
}

ViewportValues get_viewport() { return g_state.viewport; }
ScissorValues get_scissor() { return g_state.scissor; }

std::pair<uint32_t, uint32_t> current_target_size() {
  if (const RenderPass* pass = current_pass()) return {pass->color[0].size.width, pass->color[0].size.height};
  const EaselWindowSize w = window::get_window_size();
  // Negative sizes are clamped to 0 before the cast; -1 would otherwise become 4294967295.
  return {static_cast<uint32_t>(std::max(w.fb_width, 0)), static_cast<uint32_t>(std::max(w.fb_height, 0))};
}

// [SECTION] Registered types

bool push_custom_draw(uint64_t handle, const void* payload, uint32_t size) {
  const char* what = "push_custom_draw";
  if (!check_payload(what, "draw type", handle, payload, size, handle == 0 || find_draw_type(handle).found)) {
    return false;
  }
  // Draws still queued in the FIFO must be recorded ahead of this one. The current pass is looked
  // up only afterwards, so the check sees the state the drain left.
  gx::fifo::drain();
  if (current_pass() == nullptr) {
    Log.report(EASEL_LOG_WARNING, "{}: called outside an active render pass", what);
    return false;
  }
  uint8_t bytes[144] = {};
  CustomDrawPayload p{};
  p.handle = handle;
  p.size = size;
  copy_payload(p.data, payload, size);
  std::memcpy(bytes, &p, sizeof p);
  push_command(CommandType::CustomDraw, bytes);
  ++g_state.draws;
  return true;
}

bool push_encoder_task(uint64_t handle, const void* payload, uint32_t size) {
  const char* what = "push_encoder_task";
  if (!check_payload(what, "encoder task type", handle, payload, size,
                     handle == 0 || find_encoder_task_type(handle).found)) {
    return false;
  }
  // Drained before the pass is ended, so queued GX work belongs to the pass that precedes the
  // task.
  gx::fifo::drain();
  RenderPass* pass = current_pass();
  if (pass == nullptr) {
    Log.report(EASEL_LOG_WARNING, "{}: called outside an active render pass", what);
    return false;
  }
  // The task splits the scene through restart_pass, which continues the scene and not an offscreen
  // pass.
  if (g_state.offscreen) {
    Log.report(EASEL_LOG_WARNING, "{}: unsupported while an offscreen pass is active", what);
    return false;
  }
  // Splitting may leave a pass with nothing recorded in it; it is marked as skippable here, before
  // end_pass closes it.
  pass->skip = recording::has_nothing_to_do(*pass);
  detail::FramePacket& packet = *g_state.packet;
  packet.end_pass(g_state.pass);
  detail::EncoderTask& task = packet.encoder_tasks.emplace_back();
  task.handle = handle;
  copy_payload(task.payload, payload, size);
  task.size = size;
  const auto op_index = static_cast<uint32_t>(packet.ops.size());
  packet.ops.push_back(make_frame_op(FrameOpKind::EncoderTask, static_cast<uint32_t>(packet.encoder_tasks.size() - 1)));
  enqueue_op(packet, op_index);
  // The new pass loads what the ended one drew, so later draws continue on the same picture.
  restart_pass();
  return true;
}

// [SECTION] Encoder operations

bool push_encode_ops(std::vector<EncodeOp> ops) {
  RenderPass* pass = current_pass();
  if (pass == nullptr || pass->sealed) return false;
  // Appended in the given order, after operations already attached to the pass.
  for (EncodeOp& op : ops) pass->pre_ops.push_back(std::move(op));
  return true;
}

// Refuses, without a warning and with the operation dropped, unless the current pass is an
// unsealed one outside offscreen rendering that has both a colour texture and a depth copy view.
bool push_scene_op(SceneOp op) {
  RenderPass* pass = current_pass();
  if (pass == nullptr || g_state.offscreen || pass->color[0].kind != 0 || !pass->color_texture ||
      !pass->depth_copy_view || pass->sealed) {
    return false;
  }
  // Collected by value and moved into the closure, because the operation runs at encoding time,
  // when another pass is already current.
  ScenePassTargets targets;
  targets.color_view = pass->color[0].view;
  targets.resolve_target = pass->color[0].resolve_target;
  targets.color_format = pass->color[0].format;
  targets.color_texture = pass->color_texture;
  targets.depth_view = pass->depth_copy_view;
  targets.sample_count = pass->sample_count;
  targets.width = pass->color[0].size.width;
  targets.height = pass->color[0].size.height;
  pass->post_ops.push_back([op = std::move(op), targets = std::move(targets)](WGPUCommandEncoder encoder,
                                                                              detail::FramePacket&) {
    op(encoder, targets);
  });
  pass->has_scene_ops = true;
  // The operation must run even if the pass drew nothing, so the pass may not be skipped;
  // push_encoder_task, by contrast, allows that. Both flags are set before end_pass.
  pass->skip = false;
  g_state.packet->end_pass(g_state.pass);
  restart_pass();
  return true;
}

void set_next_pass_op(EncodeOp op) {
  // Only one operation can be pending: a second one set before the copy replaces the first.
  if (op) g_state.pending_copy_op = std::move(op);
}

} // namespace easel::gfx
