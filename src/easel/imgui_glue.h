// What the graphics core uses of the Dear ImGui integration.
#pragma once

#include "easel/easel.h"

namespace easel::imgui {

void initialize();
void initialize_backends();
void shutdown();
/// Hands a non-input SDL event of the window to Dear ImGui.
void process_event(const SDL_Event& ev);

} // namespace easel::imgui
