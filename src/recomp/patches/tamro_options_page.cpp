// The hero's section of the settings menu's page of playful options.
#include "recomp/patches/tamro_options_page.h"

#include "port/menu_state.h"
#include "port/menu_widgets.h"
#include "recomp/patches/tamro_looks.h"

#include <imgui.h>

#include <cmath>

namespace recomp {

namespace {

// A finished change of the slider just drawn: released after an edit, or stepped by its buttons.
bool sliderDone(const char* label, float value, float min, float max, const char* format, void (*set)(float)) {
    // Edits a local copy. AlwaysClamp also holds numbers typed into the slider to the range.
    const bool changed = port::sliderFloat(label, &value, min, max, format, ImGuiSliderFlags_AlwaysClamp);
    // Applied on each change, so the effect follows the drag while saving waits for its end.
    if (changed) set(value);
    // Both queries refer to the last item submitted, so no other widget may come between them and
    // the slider.
    return ImGui::IsItemDeactivatedAfterEdit() || (changed && !ImGui::IsItemActive());
}

bool checkboxDone(const char* label, bool value, void (*set)(bool)) {
    // A click is a whole edit in itself, so there is no release to wait for.
    if (!port::checkbox(label, &value)) return false;
    set(value);
    return true;
}

// Rounds to nearest, so 0.5 becomes 128 (from 127.5), and holds the result to one byte so that it
// cannot spill into the neighbouring channel.
u32 channel(float v) { return static_cast<u32>(std::clamp<long>(std::lround(v * 255.0f), 0, 255)); }

} // namespace

bool drawColourRow(const char* label, int part, const ColourSwatch* swatches, int count, const char* tooltip) {
    // The picker and the list have the same labels in each row; the row's label on the ID stack
    // keeps them apart.
    ImGui::PushID(label);
    // Taken before the checkbox moves the cursor, so the pickers line up in a column whatever the
    // length of the label.
    const float start = ImGui::GetCursorPosX();
    const TamroLooks looks = tamroLooks();
    bool done = false;
    bool on = looks.partOn[part];
    if (port::checkbox(label, &on)) {
        setPartOn(part, on);
        done = true;
    }
    port::tooltip(tooltip);
    ImGui::SameLine(start + 9.0f * ImGui::GetFontSize());
    // Uses the local copy that the checkbox has just updated, so the picker is enabled in the same
    // frame as the click.
    ImGui::BeginDisabled(!on);
    const u32 rgb = looks.colour[part];
    // Unpacks 0xRRGGBB to the 0 to 1 range: 0x3CA03C is 60, 160, 60, or about 0.24, 0.63, 0.24.
    // The rounding in channel brings back the same bytes, so untouched channels do not drift.
    float c[3] = {((rgb >> 16) & 0xFF) / 255.0f, ((rgb >> 8) & 0xFF) / 255.0f, (rgb & 0xFF) / 255.0f};
    // The colour is set during the drag; the line below reports the edit as finished only on
    // release.
    if (ImGui::ColorEdit3("##color", c, ImGuiColorEditFlags_NoInputs)) setPartColour(part, channel(c[0]) << 16 | channel(c[1]) << 8 | channel(c[2]));
    done |= ImGui::IsItemDeactivatedAfterEdit();
    ImGui::SameLine();
    ImGui::SetNextItemWidth(9.0f * ImGui::GetFontSize());
    // The list acts as a menu of commands: its caption stays "Preset" and no entry is shown as
    // selected.
    if (ImGui::BeginCombo("##preset", "Preset")) {
        for (int i = 0; i < count; i++) {
            if (ImGui::Selectable(swatches[i].name, false)) {
                setPartColour(part, swatches[i].colour);
                done = true;
            }
        }
        // Belongs inside the if: ImGui wants EndCombo only when BeginCombo returned true, unlike
        // EndDisabled and PopID below, which are always due.
        ImGui::EndCombo();
    }
    port::detail::noteDrawnItem("##preset");
    ImGui::EndDisabled();
    ImGui::PopID();
    return done;
}

void drawTamroOptions() {
    // Shows the values in force, overrides included. This call also makes sure the environment has
    // been read before a setter runs; a reading after an edit would put the dropped override back.
    const TamroLooks l = tamroLooks();
    bool done = false;
    ImGui::SeparatorText("Tamro");
    done |= sliderDone("Head size", l.headScale, 0.25f, 3.0f, "%.2fx", &setHeadScale);
    port::tooltip("Scales Tamro's head (with his cap, face and mustache) about his neck, in gameplay\nand cutscenes. His "
                  "body, the camera and the game are unchanged. 1.00x = original.");
    done |= sliderDone("Body size", l.bodyScale, 0.25f, 3.0f, "%.2fx", &setBodyScale);
    port::tooltip("Tiny or giant Tamro: his whole model (and what he carries) scaled about his feet.\nVisual only: the "
                  "camera, collision and hit boxes stay the original size.\n1.00x = original.");
    done |= checkboxDone("Wobbly head", l.wobble, &setWobble);
    port::tooltip("Tamro's head sits on a spring: it lags, tilts and bounces when he starts, stops,\nturns or gets thrown "
                  "around. Standing still it settles.");
    ImGui::Indent();
    // Uses the snapshot from the top, so a click on the checkbox above reaches this slider in the
    // next frame.
    ImGui::BeginDisabled(!l.wobble);
    done |= sliderDone("Wobble strength", l.wobbleStrength, 0.25f, 3.0f, "%.2f", &setWobbleStrength);
    port::tooltip("How far the head swings.");
    ImGui::EndDisabled();
    ImGui::Unindent();
    done |= checkboxDone("Paper Tamro", l.paper, &setPaper);
    port::tooltip("Flatfolk style: Tamro is flattened to a sheet along the direction he faces.\nFrom the front or back he "
                  "looks normal; when he turns sideways he is paper thin.");
    // Read again because the sliders above may have just changed the sizes; the button then
    // appears or goes in the same frame.
    const TamroLooks now = tamroLooks();
    if (now.headScale != 1.0f || now.bodyScale != 1.0f) {
        if (port::smallButton("Original sizes")) {
            // The setters drop the environment overrides too, so the button also works on a size
            // that came from TK_HEAD_SCALE or TK_BODY_SCALE.
            setHeadScale(1.0f);
            setBodyScale(1.0f);
            done = true;
        }
    }

    ImGui::SeparatorText("Tamro's clothes");
    ImGui::TextUnformatted("Outfit:");
    for (const OutfitPreset& p : kOutfitPresets) {
        ImGui::SameLine();
        if (port::smallButton(p.name)) {
            // The rows below take their own snapshot, so they show the new outfit in this same
            // frame.
            applyOutfitPreset(p);
            done = true;
        }
    }
    port::tooltip("Sets all four pieces at once (Classic = Tamro's own colours).");
    done |= drawColourRow("Cap", kOutfitCap, kOutfitSwatches, static_cast<int>(std::size(kOutfitSwatches)),
                          "Recolours Tamro's green cap. The white \"T\" emblem stays. The shading is kept:\nthe picked "
                          "colour is the cap's average, lighter and darker where it was.");
    done |= drawColourRow("Shirt", kOutfitShirt, kOutfitSwatches, static_cast<int>(std::size(kOutfitSwatches)),
                          "Recolours the green shirt and sleeves (shading kept).");
    done |= drawColourRow("Overalls", kOutfitOveralls, kOutfitSwatches, static_cast<int>(std::size(kOutfitSwatches)),
                          "Recolours the blue overalls (shading kept). The yellow buttons stay.");
    done |= drawColourRow("Shoes", kOutfitShoes, kOutfitSwatches, static_cast<int>(std::size(kOutfitSwatches)),
                          "Recolours the brown shoes (shading kept).");
    ImGui::SeparatorText("Draftmaw 3000");
    done |= drawColourRow("Draftmaw", kOutfitDraftmaw, kDraftmawSwatches, static_cast<int>(std::size(kDraftmawSwatches)),
                          "Recolours the red tank of the Draftmaw 3000 (shading kept). The nozzle,\nhose and metal parts "
                          "stay.");
    // Dragging a slider changes the settings in memory frame by frame, but the save waits for the
    // frame that reports the finished edit.
    if (done) port::saveMenuSettings();
}

} // namespace recomp
