// The skip and fast-forward overlay on the menu layer's background, and the fast-forward key.
#include "recomp/patches/cutscene_skip.h"

#include "port/menu_state.h"
#include "port/settings/settings.h"

#include <SDL3/SDL_keyboard.h>
#include <imgui.h>

#include <cfloat>

namespace recomp {

namespace {

// Text whose bottom-right (or top-right) corner sits at the given point, with a shadow 2 px down-right.
void shadowedText(ImDrawList* dl, float size, ImVec2 at, ImU32 shadow, ImU32 colour, const char* text) {
    ImFont* font = ImGui::GetFont();
    // The shadow goes first so that the text covers it. AddText takes the top-left corner, so
    // callers subtract the measured text size from the right or bottom edge themselves.
    dl->AddText(font, size, ImVec2(at.x + 2, at.y + 2), shadow, text);
    dl->AddText(font, size, at, colour, text);
}

} // namespace

const char* drawSkipOverlay() {
    if (ImGui::GetCurrentContext() == nullptr) return nullptr;
    const ImGuiIO& io = ImGui::GetIO();
    int keys = 0;
    const bool* state = SDL_GetKeyboardState(&keys);
    // The array length is checked before indexing by scancode.
    const bool tab = state && keys > SDL_SCANCODE_TAB && state[SDL_SCANCODE_TAB];
    const bool held = fastForwardKeyRule(tab, port::settings().enhancements.fast_forward_key, port::menuCapturesInput(),
                                         io.WantCaptureKeyboard);
    // Stored before the drawing and its early returns, so a release of the key reaches the driver
    // even while the skip screen shows.
    setFastForwardKeyHeld(held);

    const float w = io.DisplaySize.x, h = io.DisplaySize.y;
    // Sizes are given for a 720-line display; at 1440 lines s is 2 and the 22-pixel text becomes
    // 44.
    const float s = h / 720.0f;
    ImDrawList* dl = ImGui::GetBackgroundDrawList();
    ImFont* font = ImGui::GetFont();
    if (skippingNow()) {
        // Hides the whole picture; the early return below keeps the fast-forward label off it.
        dl->AddRectFilled(ImVec2(0, 0), ImVec2(w, h), IM_COL32(0, 0, 0, 255));
        const char* text = "Skipping...";
        const float size = 22.0f * s;
        const ImVec2 ext = font->CalcTextSizeA(size, FLT_MAX, 0.0f, text);
        shadowedText(dl, size, ImVec2(w - 24.0f * s - ext.x, h - 20.0f * s - ext.y), IM_COL32(0, 0, 0, 255),
                     IM_COL32(220, 220, 220, 255), text);
        return "skipping";
    }
    // Tests the key only, so fast-forward started by a request or TK_FF shows no label.
    if (held) {
        const char* text = ">> Fast-forward";
        const float size = 20.0f * s;
        const ImVec2 ext = font->CalcTextSizeA(size, FLT_MAX, 0.0f, text);
        shadowedText(dl, size, ImVec2(w - 16.0f * s - ext.x, 12.0f * s), IM_COL32(0, 0, 0, 0xE6),
                     IM_COL32(255, 255, 255, 0xE6), text);
        return "fast-forward";
    }
    return nullptr;
}

} // namespace recomp
