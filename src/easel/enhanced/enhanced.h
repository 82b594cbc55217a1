// The enhanced renderer as the rest of the graphics layer and the game side call it: parameters and light
// list, draw classification, shader variants and their pipelines, per-draw uniforms, scene flushes and
// the scene end, GPU timing.
#pragma once

#include "easel/enhanced/params.h"
#include "easel/frame/frame_core.h"
#include "easel/lights.h"

#include <cstdint>
#include <functional>

namespace easel::gx {
struct PipelineConfig;
struct ShaderConfig;
struct GxDrawPayload;
} // namespace easel::gx

namespace easel::gfx::enhanced {

// [SECTION] Parameters and light list (game side and command processing)

/// The game side's block for this frame; copied (and the version raised) only when it differs.
void set_params(const EnhancedParams* params);
/// Before every draw: takes a changed block; true when the pipeline must be rebuilt.
bool sync_params();
/// The active block's `enabled` byte (the draw path tests it before any enhanced work).
const bool* active_flag();
/// Extension 0x0053: the records in host byte order (at most 64 are read).
void set_lights(const EnhancedLight* records, uint32_t count);
/// Shadowed lights, casters drawn and casters skipped of the last shadow-map pass (any pointer may be null).
void get_shadow_stats(uint32_t* lights, uint32_t* casters, int32_t* skipped);
/// The light count stored by the last changing set_lights.
uint32_t light_count();
/// A flash of the flashlight beam (any thread): the flare level becomes at least x (clamped to 1).
void raise_beam_flare(float x);

// [SECTION] Draws (command processing)

/// Classifies a draw about to be recorded; true: the draw must not be recorded (hidden or replaced).
bool classify_draw(const gx::PipelineConfig& config, uint8_t draw_class, uint32_t vertex_count,
                   const gx::GxDrawPayload& draw);
/// The enhanced shader variant (0 none, 1 enhanced, 2 ghost form) of a finished shader part.
uint8_t shader_variant(const gx::ShaderConfig& config, uint8_t draw_class, bool blends, bool additive);
/// The twenty enh_ values of a draw's uniform block (80 bytes).
void shader_uniforms(uint8_t out[80]);

// [SECTION] Scenes (recording)

/// Before an EFB copy ends the scene pass: pending light shadows and glow draws are recorded.
void flush();
/// An EFB clear made by a copy, covering `fraction` of the target.
void on_efb_clear(float fraction, bool color, bool depth);
/// When the recording of a frame starts.
void reset_frame_state();
/// Extension 0x0054: the end of the main 3D view.
void scene_end();

// [SECTION] Pipelines (pipeline cache)

/// Feature bits of the pending parameters that shape the pipeline variants (0 when disabled).
uint32_t variant_bits();
/// Calls `emit` once per variant of a configuration with its layout tags (1 the pass's layout, 2 its
/// single-sampled form, 4 glow, 8 depth-only, 16 pre-pass with normals).
void add_variants(const gx::PipelineConfig& config, uint32_t bits,
                  const std::function<void(const gx::PipelineConfig&, const uint8_t&)>& emit);
/// The renderer's layout for a derived configuration; false for a configuration of the normal passes.
bool target_layout_for(const gx::PipelineConfig& config, RenderTargetLayout& layout, bool& color);
const RenderTargetLayout& glow_layout();
const RenderTargetLayout& prepass_normal_layout();
const RenderTargetLayout& depth_only_layout();
/// Starts the thread that builds the renderer's targets and effect pipelines, which calls `done` when it
/// finishes; false (and `done` dropped) when no prewarm was started.
bool start_prewarm(std::function<void()> done);
/// Waits for the prewarm thread (a request from that thread itself is handed to another thread).
void join_prewarm();

// [SECTION] GPU timing (render worker)

/// After each submit: collects the GPU timings of the light shadows and the flashlight.
void report_gpu_timing();
/// Where the light-shadow pass times come from.
enum class ShadowTiming { None, Timestamps, WallTime };
/// Asks for the light-shadow pass times by CPU wall time where timestamp queries are not in use (for a
/// benchmark): after each frame's submit, the last flush's timed passes run again, each alone, submitted
/// and waited for. That mode logs nothing.
void set_wall_timing(bool on);
/// Timestamp queries when EASEL_ENH_GPU_TIMING is set and the device has them; otherwise wall time when
/// asked for; otherwise none.
ShadowTiming shadow_timing_source();
/// The light-shadow passes' milliseconds of the last measured flush (pre-pass, atlas, mask; intervals over
/// a second included) and where they come from; false before the first one.
bool last_shadow_timing(double ms[3], ShadowTiming* source = nullptr);

} // namespace easel::gfx::enhanced
