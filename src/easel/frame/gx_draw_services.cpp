// The frame core's GX services: draw execution, bind-group caches, the GX layouts, the pipeline cache, the
// draw log's frame end.
#include "easel/frame/frame_services.h"
#include "easel/gx/gpu/bind_group_cache.h"
#include "easel/gx/gpu/draw_execute.h"
#include "easel/gx/gpu/draw_log.h"
#include "easel/gx/gpu/gx_pipelines.h"
#include "easel/pipeline_cache/pipelines.h"
#include "easel/textures/texture_resolve.h"

namespace easel::gfx {

// Forwards the frame core's GX hooks to the free functions of the draw path, bind-group caches,
// pipeline cache and draw log, so a subclass can replace them one at a time.
DrawExecutor FrameServices::gx_draw_executor() { return &execute_custom_indexed_draw; }
void FrameServices::draw_log_end_frame() { gx::draw_log_end_frame(); }
void FrameServices::initialize_bind_group_layouts() { gx::initialize_bind_group_layouts(); }
void FrameServices::shutdown_bind_group_layouts() {
  gx::shutdown_bind_group_layouts();
  // A virtual call, so an override of the copy clearing takes part; the cache shutdown after it is
  // a free function.
  clear_texture_copies();
  texture_cache_shutdown();
}
// Without the gfx:: qualifier the name would find this member and recurse.
void FrameServices::clear_bind_group_caches() { gfx::clear_bind_group_caches(); }
void FrameServices::clear_bind_group_cache() { gfx::clear_bind_group_cache(); }
void FrameServices::update_bind_group_cache() { gfx::update_bind_group_cache(); }
void FrameServices::pipeline_frame_tick() { gfx::pipeline_frame_tick(); }
void FrameServices::pump_pipelines_inline() { gfx::pump_pipelines_inline(); }
void FrameServices::start_pipeline_workers() { gfx::start_pipeline_workers(); }
void FrameServices::stop_pipeline_workers() { gfx::stop_pipeline_workers(); }
uint64_t FrameServices::request_gx_pipeline(const void* config, const RenderTargetLayout& layout) {
  // config must point to a gx::PipelineConfig; the void pointer carries no check.
  return gfx::request_gx_pipeline(*static_cast<const gx::PipelineConfig*>(config), layout);
}

} // namespace easel::gfx
