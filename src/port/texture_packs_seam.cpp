// The texture packs' start and stop before texture packs exist.
#include "port/texture_packs_seam.h"

#include <imgui.h>

namespace port {

void initTexturePacks(const std::string&) {}
void shutdownTexturePacks() {}

void debugTexturePacks() {}

bool drawTexturePacksPage() {
    ImGui::TextDisabled("Texture packs are not available in this build.");
    return false;
}

} // namespace port
