// The post-process chain: full-screen WGSL passes a client hands over, run on the render worker over
// the finished frame before it reaches the swap-chain texture.
#pragma once

#include "easel/device/gpu.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace easel::postfx {

/// How one dimension of a pass's output is derived.
enum class SizeMode : int32_t {
  Output = 0,   ///< scale x the output rectangle
  Source = 1,   ///< scale x the source image
  Input = 2,    ///< scale x the pass's first input (the source without inputs)
  Absolute = 3, ///< the scale itself, in pixels
  Aspect = 4,   ///< from the other dimension through the source's aspect ratio
};

/// One pass as the client describes it.
struct PassDesc {
  const char* entry_point = nullptr; ///< fragment entry point, also the pass's name in messages
  SizeMode width_mode = SizeMode::Source;
  float width_scale = 1.0f;
  SizeMode height_mode = SizeMode::Source;
  float height_scale = 1.0f;
  bool float_target = false; ///< RGBA16Float intermediate image, else the surface's format
  uint32_t input_count = 0;  ///< above 4 counts as 4
  uint32_t inputs[4] = {};   ///< 0 = the source image, k = the output of pass k - 1
};

/// A pass description from its fields; inputs past the fourth are dropped.
inline PassDesc make_pass(const char* entry, SizeMode width_mode, float width_scale, SizeMode height_mode,
                          float height_scale, bool float_target = false, std::initializer_list<uint32_t> inputs = {}) {
  PassDesc d;
  d.entry_point = entry;
  d.width_mode = width_mode;
  d.width_scale = width_scale;
  d.height_mode = height_mode;
  d.height_scale = height_scale;
  d.float_target = float_target;
  for (const uint32_t input : inputs) {
    if (d.input_count == 4) break;
    d.inputs[d.input_count++] = input;
  }
  return d;
}

inline constexpr uint32_t kMaxPasses = 16;
inline constexpr uint32_t kMaxInputs = 4;
inline constexpr uint32_t kMaxUserBytes = 4096;
inline constexpr uint32_t kMaxExtent = 8192;

/// Installs a chain (the first 16 passes); an empty source or no pass removes it. An identical
/// chain changes nothing. Any thread.
void set_chain(const char* wgsl, const PassDesc* passes, uint32_t count);
/// Stores the client's uniform block (its first 4096 bytes); uploaded only when it changed. Any thread.
void set_user_uniforms(const void* data, uint32_t size);
/// A chain is stored and its last build did not fail.
bool is_ready();

/// Builds what changed and encodes every pass but the last; false when the chain did not run (the
/// caller presents with its plain resample). Render worker, once per presented frame.
bool apply(WGPUCommandEncoder encoder, const webgpu::Viewport& rect);
/// Draws the last pass into the present pass. Only after `apply` returned true in this frame.
void draw_output(WGPURenderPassEncoder pass);
/// Releases every GPU object of the chain; the stored chain stays and is built again on the next
/// `apply`. Main thread, render worker idle.
void shutdown();

/// Width and height in pixels.
struct Extent {
  uint32_t width = 0, height = 0;
  bool operator==(const Extent&) const = default;
};

/// One dimension by its mode: rounded half away from zero and clamped to 1 .. `limit`.
uint32_t output_extent(SizeMode mode, float scale, uint32_t output, uint32_t source, uint32_t input,
                       uint32_t limit = kMaxExtent);
/// The size of a pass that is not the last, from its two modes.
Extent pass_extent(const PassDesc& pass, Extent output, Extent source, Extent input, uint32_t limit = kMaxExtent);
/// RGBA16Float for a float pass that is not the last, else the surface's configured format.
WGPUTextureFormat target_format(const PassDesc& pass, bool last);
/// The text put in front of every client source: the header block, the sampler and the vertex stage.
std::string_view prelude();

namespace detail {
/// What the chain holds, for tests and diagnostics.
struct Snapshot {
  uint64_t generation = 0;
  uint64_t user_generation = 0;
  bool failed = false;
  std::string source;
  std::vector<std::string> entry_points;
  std::vector<PassDesc> passes; ///< as stored; their entry points are in `entry_points`
};
Snapshot snapshot();

/// The render worker's side, for tests.
struct BuiltState {
  bool ready = false;
  uint64_t built_generation = 0;
  uint64_t builds = 0;           ///< builds run since process start
  uint64_t modules_created = 0;  ///< shader modules created since process start
  size_t cached_pipelines = 0;
  uint64_t user_buffer_size = 0;
  std::vector<Extent> target_sizes; ///< per pass; the last pass has none (0 x 0)
  uint32_t frame = 0;
};
BuiltState built_state();
/// The image pass `index` rendered into in the last frame (null for the last pass or before one ran).
WGPUTexture pass_target(size_t index);
} // namespace detail

} // namespace easel::postfx
