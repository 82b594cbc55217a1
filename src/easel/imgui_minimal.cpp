// Dear ImGui as the graphics core needs it before the menu integration exists: nothing is drawn.
#include "easel/imgui_glue.h"

namespace easel::imgui {

void initialize() {}
void initialize_backends() {}
void shutdown() {}
void process_event(const SDL_Event&) {}

} // namespace easel::imgui
