// GX draw executors and the pipeline slot of the current pass.
#include "easel/gx/gpu/draw_execute.h"

#include "easel/frame/frame_core.h"
#include "easel/gx/gpu/bind_group_cache.h"
#include "easel/gx/gpu/gx_pipelines.h"
#include "easel/pipeline_cache/pipelines.h"
#include "easel/log.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace easel::gfx {
namespace {

// Turns recorded GX draws into WebGPU render-pass commands. Both executors first look up the
// pipeline and the texture bind group and return before touching the encoder if either is missing;
// then they set the draw's state and finish in draw(). execute_gx_draw leaves out what its
// DrawStateCache shows as bound, while execute_custom_indexed_draw sets its bindings anew. They
// share a per-thread slot with the last pipeline set, which has to be reset before recording into
// a new pass encoder.
constexpr LogModule Log{"easel::gx"};

// Describes the encoder this thread is recording into. A new encoder starts with no pipeline, so a
// stale handle here would suppress the SetPipeline call it needs.
thread_local WGPURenderPipeline t_pipeline_slot = nullptr;
std::atomic<uint64_t> g_dropped_skips{0};
std::atomic<uint64_t> g_calls{0};

void count(uint64_t n = 1) { g_calls.fetch_add(n, std::memory_order_relaxed); }

// A key the cache no longer holds (cleared by a resize after the draw was recorded): the draw is skipped.
bool texture_group(uint64_t key, WGPUBindGroup& out) {
  out = add_ref_bind_group(key);
  if (out != nullptr) return true;
  // fetch_add returns the count before this skip, so the 1st, 1001st and 2001st skips are reported
  // and the rest only counted.
  if (g_dropped_skips.fetch_add(1) % 1000 == 0) {
    Log.report(EASEL_LOG_WARNING, "GX draw skipped: its texture bind group {:x} was dropped since it was recorded", key);
  }
  return false;
}

void bind_uniforms(WGPURenderPassEncoder pass, const gx::DrawRecord& r, uint32_t immediate_offset) {
  const uint32_t offsets[2] = {r.uniforms.offset, immediate_offset};
  // The last argument is the number of dynamic offsets. With immediates only the uniform offset is
  // passed; otherwise the second one selects the Immediate block.
  wgpuRenderPassEncoderSetBindGroup(pass, 1, shared_resources()->uniform_group.get(), gx_uses_immediates() ? 1 : 2,
                                    offsets);
  count();
}

void draw(const CompiledPipeline& p, WGPURenderPassEncoder pass, const gx::DrawRecord& r, uint32_t first_index) {
  const auto issue = [&] {
    if (r.indexCount != 0) wgpuRenderPassEncoderDrawIndexed(pass, r.indexCount, r.instanceCount, first_index, 0, 0);
    else wgpuRenderPassEncoderDraw(pass, r.vertexCount, r.instanceCount, 0, 0);
    count();
  };
  // The same geometry is issued twice, prepass first. Bind groups, index buffer and blend constant
  // set by the caller serve both draws.
  if (p.prepass) {
    set_pipeline_cached(p.prepass.get(), pass);
    issue();
  }
  set_pipeline_cached(p.main.get(), pass);
  issue();
}

} // namespace

void reset_pipeline_cache_slot() { t_pipeline_slot = nullptr; }

void set_pipeline_cached(WGPURenderPipeline pipeline, WGPURenderPassEncoder pass) {
  if (pipeline == t_pipeline_slot) return;
  wgpuRenderPassEncoderSetPipeline(pass, pipeline);
  count();
  t_pipeline_slot = pipeline;
}

bool set_prepass_pipeline(uint64_t id, WGPURenderPassEncoder pass) {
  CompiledPipeline p;
  if (!find_pipeline(id, p, "draw")) return false;
  // Only one pipeline is set here, whereas a prepass pair needs a switch between two draws, as
  // draw() does.
  if (p.prepass) Log.fatal("Prepass pipelines require individual binding");
  set_pipeline_cached(p.main.get(), pass);
  return true;
}

void execute_gx_draw(const gx::DrawRecord& r, WGPURenderPassEncoder pass, DrawStateCache& cache) {
  // A draw whose pipeline or textures cannot be had is skipped, before it changes any of the pass's state.
  CompiledPipeline p;
  if (!find_pipeline(r.pipeline, p, "draw")) return;
  WGPUBindGroup textures = nullptr;
  // A reference is taken only when the key differs from the bound one, so a null group further
  // down means there is nothing to rebind.
  if (r.textures != 0 && r.textures != cache.textureKey && !texture_group(r.textures, textures)) return;
  const uint32_t immediate_offset = gx::payload_of(r).immediateOffset;
  // Immediates (or their uniform binding) and uniforms.
  if (!cache.valid) {
    // valid stays false until the end of the function, so the uniform and blend checks below also
    // treat this draw as the first.
    cache.reset();
    if (gx_uses_immediates()) {
      wgpuRenderPassEncoderSetImmediateData(pass, 0, &r.immediate, sizeof r.immediate);
      count();
    }
    cache.immediates = r.immediate;
  } else if (gx_uses_immediates() && std::memcmp(&cache.immediates, &r.immediate, sizeof r.immediate) != 0) {
    wgpuRenderPassEncoderSetImmediateData(pass, 0, &r.immediate, sizeof r.immediate);
    count();
    cache.immediates = r.immediate;
  }
  if (!cache.valid || r.uniforms.offset != cache.uniformOffset ||
      (!gx_uses_immediates() && immediate_offset != cache.immediateOffset)) {
    bind_uniforms(pass, r, immediate_offset);
    cache.uniformOffset = r.uniforms.offset;
    cache.immediateOffset = immediate_offset;
  }
  if (textures != nullptr) {
    wgpuRenderPassEncoderSetBindGroup(pass, 2, textures, 0, nullptr);
    count();
    // The encoder keeps the bind group alive from here on, so the reference obtained from
    // add_ref_bind_group can go.
    wgpuBindGroupRelease(textures);
    cache.textureKey = r.textures;
  }
  // The index buffer is bound whole once a pass; only an odd offset, no 16-bit index position, binds it per draw.
  uint32_t first_index = 0;
  WGPUBuffer index_buffer = shared_resources()->index_buffer.get();
  if (r.indexCount != 0) {
    if ((r.indices.offset & 1) != 0) {
      // Not a valid 16-bit offset: bound for this draw alone.
      wgpuRenderPassEncoderSetIndexBuffer(pass, index_buffer, WGPUIndexFormat_Uint16, r.indices.offset, r.indices.size);
      count();
      // The whole-buffer binding has been replaced, so the next draw with an even offset must bind
      // it again.
      cache.indexBuffer = nullptr;
    } else {
      if (cache.indexBuffer != index_buffer) {
        wgpuRenderPassEncoderSetIndexBuffer(pass, index_buffer, WGPUIndexFormat_Uint16, 0, WGPU_WHOLE_SIZE);
        count();
        cache.indexBuffer = index_buffer;
      }
      // Byte offset to index position: 4096 becomes first index 2048.
      first_index = r.indices.offset / 2;
    }
  }
  // Destination alpha is the blend constant's alpha.
  if (r.dstAlpha != -1 && (!cache.valid || static_cast<uint32_t>(r.dstAlpha) != cache.blendAlpha)) {
    const WGPUColor c{0, 0, 0, r.dstAlpha / 255.0};
    wgpuRenderPassEncoderSetBlendConstant(pass, &c);
    count();
    cache.blendAlpha = static_cast<uint32_t>(r.dstAlpha);
  }
  cache.valid = true;
  draw(p, pass, r, first_index);
}

void execute_custom_indexed_draw(const void* data, WGPURenderPassEncoder pass, const RenderPass&) {
  gx::DrawRecord r;
  // The record lies at the start of the payload and is copied out of the raw command bytes; the
  // immediate offset is read from the payload itself.
  std::memcpy(&r, data, sizeof r);
  const uint32_t immediate_offset = static_cast<const gx::GxDrawPayload*>(data)->immediateOffset;
  CompiledPipeline p;
  if (!find_pipeline(r.pipeline, p, "draw")) return;
  WGPUBindGroup textures = nullptr;
  if (r.textures != 0 && !texture_group(r.textures, textures)) return;
  if (gx_uses_immediates()) {
    wgpuRenderPassEncoderSetImmediateData(pass, 0, &r.immediate, sizeof r.immediate);
    count();
  }
  bind_uniforms(pass, r, immediate_offset);
  if (textures != nullptr) {
    wgpuRenderPassEncoderSetBindGroup(pass, 2, textures, 0, nullptr);
    count();
    wgpuBindGroupRelease(textures);
  }
  wgpuRenderPassEncoderSetIndexBuffer(pass, shared_resources()->index_buffer.get(), WGPUIndexFormat_Uint16,
                                      r.indices.offset, r.indices.size);
  count();
  if (r.dstAlpha != -1) {
    const WGPUColor c{0, 0, 0, r.dstAlpha / 255.0};
    wgpuRenderPassEncoderSetBlendConstant(pass, &c);
    count();
  }
  // The index buffer was bound at the draw's own offset, so indexing starts at 0. No
  // DrawStateCache is updated here, so one used on the same pass no longer matches it.
  draw(p, pass, r, 0);
}

namespace {
// -1: not read yet.
std::atomic<int> g_fast_path{-1};
} // namespace

bool gx_fast_path() {
  int on = g_fast_path.load(std::memory_order_relaxed);
  // Threads may get here together; each derives the same value from the environment, so relaxed
  // ordering is enough.
  if (on < 0) {
    const char* v = std::getenv("EASEL_GX_SEQ");
    on = v == nullptr || v[0] != '0' ? 1 : 0;
    g_fast_path.store(on, std::memory_order_relaxed);
  }
  return on != 0;
}

namespace detail {
void set_gx_fast_path(bool on) { g_fast_path.store(on ? 1 : 0); }
} // namespace detail

uint64_t dropped_bind_group_skips() { return g_dropped_skips.load(); }
uint64_t gx_encoder_calls() { return g_calls.load(std::memory_order_relaxed); }

} // namespace easel::gfx
