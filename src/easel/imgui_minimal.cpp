// Dear ImGui as the graphics core needs it before the menu integration exists: nothing is drawn.
#include "easel/imgui_glue.h"

namespace easel::imgui {

void initialize() {}
void initialize_backends() {}
void shutdown() {}
void process_event(const SDL_Event&) {}
void new_frame(const EaselWindowSize&) {}
std::shared_ptr<DrawData> end_frame() { return nullptr; }
void render(WGPURenderPassEncoder, const std::shared_ptr<DrawData>&) {}
bool uses_sdl_renderer() { return false; }
void render_sdl(const std::shared_ptr<DrawData>&) {}

} // namespace easel::imgui
