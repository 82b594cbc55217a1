// What the graphics core uses of the Dear ImGui integration.
#pragma once

#include "easel/easel.h"

#include <webgpu/webgpu.h>

#include <memory>

namespace easel::imgui {

/// One frame's draw data, owned by the snapshot (the render worker draws it while the main thread
/// builds the next frame).
class DrawData;

void initialize();
void initialize_backends();
void shutdown();
/// Hands a non-input SDL event of the window to Dear ImGui.
void process_event(const SDL_Event& ev);
/// Begins an ImGui frame with the window metrics.
void new_frame(const EaselWindowSize& size);
/// Ends the ImGui frame; its snapshot (null when nothing is drawn).
std::shared_ptr<DrawData> end_frame();
/// Draws a snapshot inside the present pass (render worker).
void render(WGPURenderPassEncoder pass, const std::shared_ptr<DrawData>& data);
/// The null backend draws ImGui through SDL's renderer, on the main thread.
bool uses_sdl_renderer();
void render_sdl(const std::shared_ptr<DrawData>& data);

} // namespace easel::imgui
