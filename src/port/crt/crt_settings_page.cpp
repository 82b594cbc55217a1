// The CRT filter's section of the settings menu (Visuals > General): tube preset, scanlines, signal,
// and the signal and tube values behind two collapsible nodes.
#include "port/crt/crt_filter.h"

#include "easel/frame/postfx.h"
#include "port/menu_widgets.h"

#include <imgui.h>

namespace port {

namespace {

// The position picked here is cast to CrtPreset and passed on to crtApplyPreset, so the order must
// follow that enumeration.
constexpr const char* kPresetItems[] = {"Aperture grille (Royale-like)", "Slot mask", "Shadow mask", "Consumer TV",
                                        "Custom"};
constexpr const char* kScanlineItems[] = {"480 lines (progressive)", "240 lines (double strike)",
                                          "480i (interlaced fields)"};
// The shader tells the signals apart by number: above 1.5 (Composite 2, RF 3) ntsc_separate splits
// luma from chroma, while S-Video at 1 skips that step. Reordering the labels would select another
// signal path.
constexpr const char* kSignalItems[] = {"RGB (clean)", "S-Video", "Composite", "RF (antenna / coax)"};
// Position 0 makes the shader's comb() return the sample unchanged, 1 subtracts one neighbouring
// line and 2 subtracts both.
constexpr const char* kSeparationItems[] = {"Notch filter (cheap TV)", "2-line comb filter", "3-line comb filter"};
constexpr const char* kMaskItems[] = {"Aperture grille", "Slot mask", "Shadow mask", "None"};

// A float slider on a settings field; typed values are clamped to the range.
bool slider(const char* label, Relaxed<float>& field, float min, float max, const char* format, const char* tip) {
    // The widget edits a plain copy, and the field is written only after a change, so merely
    // drawing the page stores nothing.
    float value = field;
    const bool changed = sliderFloat(label, &value, min, max, format, ImGuiSliderFlags_AlwaysClamp);
    if (changed) field = value;
    tooltip(tip);
    return changed;
}

// A combo on an enumeration field of the record.
template <class E>
bool combo(const char* label, Relaxed<E>& field, const char* const* items, int count, const char* tip, int* picked) {
    // The inner cast takes the enumeration out of its Relaxed wrapper and the outer one makes it a
    // list index. The field is not written here: callers get the index through `picked` and store
    // it, because some picks also replace other values.
    int index = static_cast<int>(static_cast<E>(field));
    const bool changed = comboIndex(label, &index, items, count);
    tooltip(tip);
    *picked = index;
    return changed;
}

// Two offsets of one gun, as one two-component slider.
bool offsets(const char* label, Relaxed<float>& x, Relaxed<float>& y, const char* tip) {
    float v[2] = {x, y};
    const bool changed = ImGui::SliderFloat2(label, v, -2.0f, 2.0f, "%.2f", ImGuiSliderFlags_AlwaysClamp);
    // Both components are stored together, so the one that was not moved gets back the value read
    // above.
    if (changed) {
        x = v[0];
        y = v[1];
    }
    tooltip(tip);
    return changed;
}

// Draws the rows that matter for the current signal and reports any edit. The tube preset stays as
// it is, because signal values are not part of a preset.
bool signalAdvanced(CrtSettings& crt) {
    bool changed = false;
    // `changed |=` calls the slider even when `changed` is already true; a short-circuiting `||`
    // would stop drawing the rows after an edited one. crtFrameParams designs two low-passes from
    // this value, at the full and at half bandwidth (4.2 gives 4.2 and 2.1 MHz), and the 6 MHz
    // maximum stays below half the 14.318 MHz sample rate.
    changed |= slider("Luma bandwidth", crt.luma_bandwidth, 1.5f, 6.0f, "%.1f MHz",
                      "Sharpness: bandwidth of the TV's brightness channel. NTSC broadcast is 4.2 MHz;\n"
                      "lower is softer (an old set on RF ~3 MHz), higher keeps more of the game's detail.");
    // chromaLowPass divides by this value, so the range must stay above zero. At 1.3 MHz its time
    // constant is about 0.89 samples, at 0.3 MHz about 3.9, which is the longer smear.
    changed |= slider("Chroma bandwidth", crt.chroma_bandwidth, 0.3f, 2.0f, "%.2f MHz",
                      "Bandwidth of the colour signal: lower smears colour edges more (to the right,\n"
                      "as the TV's analog colour filter does). 1.3 MHz is the NTSC I channel.");
    // Adds this share of the difference between the two luma low-passes. Each sums to 1, so the
    // difference sums to 0 and flat areas keep their brightness at any setting.
    changed |= slider("Sharpening", crt.sharpening, 0.0f, 1.0f, "%.2f",
                      "The TV's sharpness control (peaking): boosts edges, with a slight halo");
    changed |= slider("Color", crt.saturation, 0.0f, 1.5f, "%.2f",
                      "The TV's colour (saturation) control. Composite and RF sets lose a little colour.");
    const CrtSignal signal = crt.signal;
    // For the other signals crtFrameParams puts 0 in place of both of these values, so the rows
    // would have no effect there.
    if (signal == CrtSignal::Composite || signal == CrtSignal::Rf) {
        int separation = 0;
        if (combo("Y/C separation", crt.separation, kSeparationItems, 3,
                  "How the TV splits the composite signal into brightness and colour.\n"
                  "Notch: removes everything near the subcarrier from luma (softer), strong dot\n"
                  "crawl along vertical colour edges and rainbows on fine detail.\n"
                  "Comb: subtracts lines of the same field (their colour is in opposite phase):\n"
                  "sharper, clean flat colour; dots 'hang' on horizontal colour edges instead.",
                  &separation)) {
            crt.separation = static_cast<CrtSeparation>(separation);
            changed = true;
        }
        // In ntsc_separate this scales just the part that ended up on the wrong side: chroma left
        // in luma and luma taken for chroma.
        changed |= slider("Artifact strength", crt.artifacts, 0.0f, 1.0f, "%.2f",
                          "How much luma/chroma crosstalk gets through: the dot crawl (colour left in the\n"
                          "brightness) and the rainbows (fine detail decoded as colour). 1 = as the signal\n"
                          "model gives it; 0 keeps the bandwidth limits only.");
    }
    // crtFrameParams reads these six values only for RF.
    if (signal == CrtSignal::Rf) {
        changed |= slider("Noise", crt.noise, 0.0f, 1.0f, "%.2f", "Snow from a weak signal (new grain every field)");
        changed |= slider("Ghost", crt.ghost, 0.0f, 0.5f, "%.2f",
                          "Strength of a reflected copy of the signal (multipath echo), seen to the right");
        // Rounded to whole samples at 14.318 MHz: 0.2 us becomes 3 samples, 1 us 14 and 4 us 57.
        changed |= slider("Ghost delay", crt.ghost_delay, 0.2f, 4.0f, "%.2f us",
                          "How much later the echo arrives (1 us is about 13 game pixels to the right)");
        // Applied in crt_linearize as a shift of the whole row; at 1.0 the random and the wavy
        // part together reach at most 0.9 pixels either way.
        changed |= slider("Jitter", crt.jitter, 0.0f, 2.0f, "%.2f px",
                          "Horizontal instability: every line locks a little off (game pixels)");
        changed |= slider("Hum bar", crt.hum, 0.0f, 1.0f, "%.2f",
                          "Mains hum: a soft dark band that rolls slowly up the picture (60 Hz against\n"
                          "the 59.94 Hz fields: one turn every 17 seconds)");
        changed |= slider("Interference", crt.interference, 0.0f, 1.0f, "%.2f",
                          "Beat with another carrier: fine moving diagonal bars");
    }
    if (button("Reset signal")) {
        crtApplySignal(crt, static_cast<int>(signal));
        changed = true;
    }
    tooltip("Puts the signal values back to the defaults of the chosen signal");
    return changed;
}

// The tube's values; true when one of them was moved (the reset button is reported in `reset`).
bool tubeAdvanced(CrtSettings& crt, bool* reset) {
    bool changed = false;
    ImGui::SeparatorText("Beam");
    changed |= slider("Min beam width", crt.beam_min_sigma, 0.05f, 0.6f, "%.2f",
                      "Scanline beam sigma for dark colors, as a fraction of the line spacing");
    // Above 0.5 the shader's scan() gathers four lines for each output pixel instead of two,
    // because the wider beam reaches further.
    changed |= slider("Max beam width", crt.beam_max_sigma, 0.05f, 0.8f, "%.2f",
                      "Beam sigma for full brightness: bright lines bloom wider");
    // The exponent on brightness in the blend from min to max width: at brightness 0.25, a
    // response of 0.5 goes half of the way and 2 only 0.0625.
    changed |= slider("Beam width response", crt.beam_spot_power, 0.1f, 4.0f, "%.2f",
                      "How quickly the beam widens with brightness (power curve)");
    // With the exponent at 2 or more, its inverse stays at or below 0.5, inside the 0 to 1 range
    // that the shader's gamma1p approximation covers.
    changed |= slider("Min beam shape", crt.beam_min_shape, 2.0f, 8.0f, "%.2f",
                      "Beam profile exponent for dark colors: 2 = gaussian, higher = flatter top, sharper edge");
    changed |= slider("Max beam shape", crt.beam_max_shape, 2.0f, 8.0f, "%.2f",
                      "Beam profile exponent for full brightness");
    changed |= slider("Beam shape response", crt.beam_shape_power, 0.1f, 4.0f, "%.2f",
                      "How quickly the beam profile changes with brightness (power curve)");
    // Below 0.05 crt_hsoft copies the pixel without blurring.
    changed |= slider("Horizontal softness", crt.horizontal_softness, 0.0f, 2.0f, "%.2f px",
                      "Horizontal spot size (gaussian sigma) in game pixels");
    ImGui::SeparatorText("Phosphor mask");
    int mask = 0;
    if (combo("Mask type", crt.mask, kMaskItems, 4, "Pattern of the red, green and blue phosphors", &mask)) {
        crt.mask = static_cast<CrtMask>(mask);
        changed = true;
    }
    changed |= slider("Mask size", crt.mask_size, 1.0f, 12.0f, "%.1f px",
                      "Width of one RGB triad in output pixels (3 = one pixel per phosphor)");
    changed |= slider("Mask strength", crt.mask_strength, 0.0f, 1.0f, "%.2f",
                      "How visible the phosphor pattern is (0 = none)");
    ImGui::SeparatorText("Glow");
    changed |= slider("Halation", crt.halation, 0.0f, 0.5f, "%.3f",
                      "Light scattered inside the tube glass (local glow, before the mask)");
    changed |= slider("Diffusion", crt.diffusion, 0.0f, 0.5f, "%.3f", "Wide haze from light diffused across the faceplate");
    // Halation and diffusion blend towards a blurred picture, but bloom adds light: the wide glow
    // squared, so a glow of 0.5 adds 0.25 at full bloom.
    changed |= slider("Bloom", crt.bloom, 0.0f, 1.0f, "%.2f", "Glow around bright parts of the picture");
    changed |= slider("Brightness boost", crt.brightness, 0.5f, 3.0f, "%.2fx",
                      "Makes up for the light the scanlines and mask take away");
    ImGui::SeparatorText("Convergence (game pixels)");
    // Any non-zero offset makes crt_final scan the lines three times, once per gun, instead of
    // once.
    changed |= offsets("Red offset", crt.convergence_red_x, crt.convergence_red_y,
                       "Horizontal and vertical shift of the red beam (misconverged tubes)");
    changed |= offsets("Green offset", crt.convergence_green_x, crt.convergence_green_y,
                       "Horizontal and vertical shift of the green beam");
    changed |= offsets("Blue offset", crt.convergence_blue_x, crt.convergence_blue_y,
                       "Horizontal and vertical shift of the blue beam");
    ImGui::SeparatorText("Gamma and geometry");
    // This exponent decodes and the inverse of the display gamma encodes, so equal values cancel
    // out. With 2.4 against 2.2, a mid-tone of 0.5 comes out near 0.47 before the other tube
    // effects.
    changed |= slider("CRT gamma", crt.gamma_in, 1.8f, 3.0f, "%.2f",
                      "Gamma of the emulated tube (decodes the game image to linear light)");
    changed |= slider("Display gamma", crt.gamma_out, 1.8f, 3.0f, "%.2f",
                      "Gamma of your monitor (encodes the result for it)");
    changed |= slider("Curvature", crt.curvature, 0.0f, 0.3f, "%.3f", "Bulge of the screen glass (0 = flat)");
    // A fraction of the viewport height: 0.2 on 1080 rows is a radius of 216 pixels.
    changed |= slider("Corner radius", crt.corner_radius, 0.0f, 0.2f, "%.3f",
                      "Rounding of the picture's corners (0 = square)");
    if (button("Reset to preset")) {
        const CrtPreset preset = crt.preset;
        // crtApplyPreset takes 0 to 3, so Custom needs a substitute. `changed` is left alone on
        // purpose here: the caller would take it for a moved slider and mark the preset as Custom.
        crtApplyPreset(crt, preset == CrtPreset::Custom ? 0 : static_cast<int>(preset));
        *reset = true;
    }
    tooltip("Puts the advanced values back to the chosen preset (Aperture grille if Custom)");
    return changed;
}

} // namespace

bool crtFilterSettingsUi() {
    CrtSettings& crt = settings().crt;
    bool changed = false;
    // The local copy takes the new state at once, so the controls below are greyed or freed in the
    // same frame as the click.
    bool enabled = crt.enabled;
    if (checkbox("CRT filter", &enabled)) {
        crt.enabled = enabled;
        changed = true;
    }
    tooltip("Makes the picture look like a CRT television: scanlines, a phosphor mask, glow and\n"
            "screen curvature. One post-processing pass chain on the finished image.");
    if (enabled && !easel::postfx::is_ready()) {
        ImGui::SameLine();
        ImGui::TextDisabled("(shader failed to compile, see log)");
    }
    // The controls are still drawn while disabled. This call and Indent must be matched by the two
    // closing calls at the end, so nothing in between may return early.
    ImGui::BeginDisabled(!enabled);
    ImGui::Indent();

    // The three combos share this variable; each one overwrites it with its own index before
    // returning.
    int picked = 0;
    if (combo("CRT preset", crt.preset, kPresetItems, 5,
              "Kind of tube: aperture grille (sharp vertical stripes, like a Trinitron), slot mask,\n"
              "shadow mask, or a soft consumer TV. Custom keeps the advanced values.",
              &picked)) {
        // Picking Custom leaves the tube values as they are and only changes the label, which the
        // assignment after this stores.
        if (picked != static_cast<int>(CrtPreset::Custom)) crtApplyPreset(crt, picked);
        crt.preset = static_cast<CrtPreset>(picked);
        changed = true;
    }
    if (combo("Scanlines", crt.scanlines, kScanlineItems, 3,
              "480 lines: the game's progressive output. 240 lines: thick visible scanlines like a\n"
              "240p signal. 480i: alternating interlaced fields, as a TV shows the 480i signal.",
              &picked)) {
        crt.scanlines = static_cast<CrtScanlines>(picked);
        changed = true;
    }
    if (combo("Signal", crt.signal, kSignalItems, 4,
              "The cable between the console and the TV, modelled on the game's NTSC signal:\n"
              "RGB: the clean picture.\n"
              "S-Video: luma and chroma on separate wires; slightly soft luma, softer colour edges,\n"
              "no dot crawl.\n"
              "Composite: luma and chroma share one wire on the 3.58 MHz colour subcarrier; the TV\n"
              "has to split them again: dot crawl on colour edges, rainbows on fine detail, softer\n"
              "picture, colour bleeding to the right.\n"
              "RF: composite through an RF modulator and the TV's tuner: softer still, faint ghost,\n"
              "snow, line jitter and a weak rolling hum bar.\n"
              "Works with any tube preset (choosing a preset keeps the signal).",
              &picked)) {
        // Replaces the signal values with the defaults of the new signal, so hand-set ones are
        // lost on a switch.
        crtApplySignal(crt, picked);
        changed = true;
    }

    openForMenuScript();
    // Read after the combo, so a new signal shows its rows in the same frame. TreePop belongs only
    // to a node that returned true.
    if (crt.signal != CrtSignal::Rgb && ImGui::TreeNode("Signal advanced")) {
        changed |= signalAdvanced(crt);
        ImGui::TreePop();
    }
    // Kept apart from `changed` because a moved tube value turns the preset into Custom, while a
    // signal edit or a reset must not.
    bool tubeChanged = false, reset = false;
    if (ImGui::TreeNode("CRT advanced")) {
        tubeChanged = tubeAdvanced(crt, &reset);
        ImGui::TreePop();
    }

    ImGui::Unindent();
    ImGui::EndDisabled();
    // Edited tube values are no longer any preset.
    if (tubeChanged) crt.preset = CrtPreset::Custom;
    return changed || tubeChanged || reset;
}

} // namespace port
