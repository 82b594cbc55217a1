// The Sound tab.
#include "app/menu/menu.h"
#include "app/menu/pages.h"

#include "port/menu_widgets.h"
#include "port/settings/settings.h"
#include "recomp/audio/audio_output.h"
#include "recomp/audio/jukebox.h"

#include <imgui.h>

namespace port {

// Shows a 0 to 1 fraction as 0 to 100 percent: 0.75 appears as 75%, and moving to 40 stores 0.4.
// An untouched value is not converted back, so it picks up no rounding.
bool percentSlider(const char* label, float& value) {
    float shown = value * 100.0f;
    if (!sliderFloat(label, &shown, 0.0f, 100.0f, "%.0f%%", ImGuiSliderFlags_AlwaysClamp)) return false;
    value = shown / 100.0f;
    return true;
}

// The list position is the number the page casts to AudioOutput, so the entries must keep that
// enum's order. On false, value is unchanged.
bool audioOutputCombo(int32_t& value) {
    static const char* const items[] = {"Stereo", "Mono", "Surround (matrix-encoded stereo)", "Surround 5.1 (discrete)",
                                        "Surround 7.1 (discrete)"};
    int v = value;
    if (!comboIndex("Output", &v, items, 5)) return false;
    value = v;
    return true;
}

namespace {

// The result is kept until after the tooltip call, so the tip is handled on every frame and not
// just on a change. Marking the settings dirty is left to the page.
bool volume(const char* label, Relaxed<float>& field, const char* tip) {
    float v = field;
    const bool changed = percentSlider(label, v);
    tooltip(tip);
    if (changed) field = v;
    return changed;
}

} // namespace

// Most widgets add their result to one flag with |=, which evaluates its right side every time. A
// short-circuiting || would skip drawing the remaining widgets in the frame where one changed.
void drawSoundPage() {
    AudioSettings& a = settings().audio;
    bool changed = false;
    ImGui::SeparatorText("Volume");
    changed |= volume("Master volume", a.master_volume, "Everything the game plays.");
    changed |= volume("Music volume", a.music_volume, "Background music: the game's music sequences and streamed music.");
    changed |= volume("Sound effects volume", a.sfx_volume, "Everything else: sound effects, voices, ambience.");

    ImGui::SeparatorText("Output");
    int32_t output = static_cast<int32_t>(a.output.load());
    if (audioOutputCombo(output)) {
        a.output = static_cast<AudioOutput>(output);
        changed = true;
    }
    tooltip("The game's own sound option: its options menu changes the same setting.\nStereo and Mono are the game's own "
            "mixes. Surround is stereo with the surround channel\nmatrix-encoded (in phase left, inverted right) for a "
            "Dolby Pro Logic or Pro Logic II decoder.\n5.1 and 7.1 play the centre and surround channels on their own "
            "speakers and need a\ndevice with 6 or 8 channels (else falls back to 5.1 or matrix-encoded stereo).");
    // Asked anew on each draw, so the line follows a device change. A count of zero or less leaves
    // out the device part.
    const int channels = recomp::audioDeviceChannels();
    const std::string status = recomp::audioStatusText();
    if (channels > 0)
        ImGui::TextDisabled("Device: %d channels. Playing: %s", channels, status.c_str());
    else
        ImGui::TextDisabled("Playing: %s", status.c_str());
    changed |= checkField("Swap left/right", a.swap_channels);
    tooltip("Exchanges the left and right channels (e.g. for headphones worn the other way round).");
    changed |= checkField("High-quality resampler", a.sinc_resampler);
    tooltip("Converts the console's 32028 Hz output to the device rate with a 64-tap\nwindowed-sinc filter (flat to 13.8 "
            "kHz, images above 16 kHz removed).\nOff: SDL's resampler, slightly cheaper.");

    ImGui::SeparatorText("DSP accuracy");
    changed |= checkField("Reverb / echo", a.reverb);
    tooltip("The DSP's effect lines (feedback delays used as room echo) and its chorus bus.\nOff: dry sound only, slightly "
            "cheaper.");
    changed |= checkField("Voice filters", a.voice_filters);
    tooltip("Per-voice FIR / IIR / distortion stages the game asks the DSP for (muffled or\ndistorted sounds). Off: those "
            "sounds play unfiltered, slightly cheaper.");
    // One write covers all the controls above. The jukebox is drawn afterwards and does not feed
    // this flag.
    if (changed) settingsDirty() = true;

    recomp::drawJukeboxPage();
}

} // namespace port
