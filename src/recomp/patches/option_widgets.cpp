// The option pages' field widgets.
#include "recomp/patches/option_widgets.h"

#include "port/menu_widgets.h"

#include <imgui.h>

namespace recomp::options {

bool checkbox(const char* label, port::Relaxed<bool>& field) {
    bool v = field;
    if (!port::checkbox(label, &v)) return false;
    field = v;
    return true;
}

bool slider(const char* label, port::Relaxed<float>& field, float min, float max, const char* format) {
    float v = field;
    const bool changed = port::sliderFloat(label, &v, min, max, format, ImGuiSliderFlags_AlwaysClamp);
    if (changed) field = v;
    // The slider is the last item: a change while it is not held came from a step button.
    return ImGui::IsItemDeactivatedAfterEdit() || (changed && !ImGui::IsItemActive());
}

bool radio(const char* label, port::Relaxed<int32_t>& field, int32_t value) {
    const bool pressed = ImGui::RadioButton(label, field == value);
    port::noteMenuItem(label);
    if (pressed) field = value;
    return pressed;
}

void help(const char* text) {
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
    ImGui::TextWrapped("%s", text);
    ImGui::PopStyleColor();
}

} // namespace recomp::options
