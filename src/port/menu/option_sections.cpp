// The option sections that the game patches and the restored content draw
// inside the menu, in their least form: the settings they own, each change saved at once. The
// owners replace these when they are built.
#include "port/menu_state.h"
#include "port/menu_widgets.h"
#include "port/settings.h"
#include "recomp/dev_spawn.h"
#include "recomp/dev_tools.h"
#include "recomp/menu_services.h"

#include <imgui.h>

namespace {

using port::Relaxed;

// The pages are drawn again every frame, so the save depends on the widget's report of a change;
// otherwise the settings would be written each frame.
void saved(bool changed) {
    if (changed) port::saveMenuSettings();
}

// The widget edits the live setting through its field, and a change is saved before the tooltip is
// handled.
void check(const char* label, Relaxed<bool>& field, const char* tip) {
    saved(port::checkField(label, field));
    port::tooltip(tip);
}

// As check, for a number between min and max; format shapes the text shown on the slider.
void slider(const char* label, Relaxed<float>& field, float min, float max, const char* format, const char* tip) {
    saved(port::sliderField(label, field, min, max, format));
    port::tooltip(tip);
}

} // namespace

namespace recomp {

namespace unused2 {

// The caller picks one group by number, and an unknown number draws nothing. A new group needs its
// own case here.
void drawUnusedOptionsPage(int section) {
    port::Unused2Settings& u = port::settings().unused2;
    switch (section) {
    case 0: check("Play as Dorvo", u.play_as_dorvo, "Dorvo's unused player model and animations replace Tamro."); break;
    case 1:
        check("Unused ghost placements", u.ghost_placements, "Ghosts the game places in rooms but never enables.");
        check("Pink mice", u.pink_mice, "The mice use their unused pink texture.");
        check("Blue Shroudlings", u.blue_shroudlings, "Shroudlings use their unused blue texture.");
        check("Extra Zipwraiths 16-20 (not original)", u.extra_zipwraiths,
              "Five more Zipwraiths placed from the unused entries of the table (not in the original game).");
        break;
    case 2:
        check("Bordered view", u.bordered_view, "The unused bordered frame around the picture.");
        check("Ending pictures of Tamro", u.ending_pictures, "The unused pictures of Tamro in the ending.");
        break;
    case 3: check("Dorvo as player 2", u.dorvo_p2, "Player 2 plays Dorvo instead of a second Tamro."); break;
    default: break;
    }
}

void drawTamroStatesPage() {
    port::Unused2Settings& u = port::settings().unused2;
    ImGui::SeparatorText("Unfinished Tamro states");
    check("Poison", u.poison_state, "The unused poisoned state: Tamro loses health over time.");
    // Read after the checkbox above was drawn, so ticking Poison enables its sliders in the same
    // frame. The flag is passed to BeginDisabled instead of skipping the call, which keeps each
    // Begin matched by its End. The sliders stay visible and keep their values while greyed out.
    ImGui::BeginDisabled(!u.poison_state);
    slider("Poison damage", u.poison_damage, 1.0f, 100.0f, "%.0f", "Health lost over the poisoned time.");
    slider("Poison time", u.poison_seconds, 1.0f, 30.0f, "%.0f s", "How long the poison lasts.");
    ImGui::EndDisabled();
    check("Crawling fear", u.crawl_fear, "The unused crawling animation when Tamro is scared.");
    check("Vacuum overheat", u.overheat, "The Draftmaw overheats when it runs too long.");
    // Covers the rest of the page, down to the damage slider and its tooltip.
    ImGui::BeginDisabled(!u.overheat);
    slider("Time to overheat", u.overheat_fill_seconds, 1.0f, 120.0f, "%.0f s", "Seconds of use before it overheats.");
    slider("Cool-down time", u.overheat_cool_seconds, 1.0f, 120.0f, "%.0f s", "Seconds until it works again.");
    slider("Cooling while blowing", u.overheat_blow_cool, 0.0f, 10.0f, "%.1fx", "How much faster blowing air cools it.");
    // The slider needs a plain int to point at, so it works on a copy that is written back only on
    // a change.
    int damage = u.overheat_damage;
    // AlwaysClamp also holds values typed into the slider to 0 to 100, not just dragged ones.
    if (port::sliderInt("Overheat damage", &damage, 0, 100, "%d", ImGuiSliderFlags_AlwaysClamp)) {
        u.overheat_damage = damage;
        // Has to follow the assignment, or the old damage would be saved.
        port::saveMenuSettings();
    }
    port::tooltip("Health Tamro loses when the Draftmaw overheats.");
    ImGui::EndDisabled();
}

void drawViewersHeader() {
    ImGui::SeparatorText("Unused content viewers");
    // Asked once, so both pages get the same answer within a frame. They are drawn outside the
    // game too and receive the flag to act on.
    const bool inGame = recomp::isInGame();
    recomp::particleTestPage(inGame);
    recomp::spawnCharacterPage(inGame);
}

} // namespace unused2

} // namespace recomp
