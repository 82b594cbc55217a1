// The restored content's menu pages: its option groups, the unfinished hero states, the viewers
// block and its free-standing windows. Main thread, inside the menu frame.
#include "recomp/menu_services.h"
#include "recomp/unused2/gallery.h"
#include "recomp/unused2/restored.h"
#include "recomp/unused2/text_archive.h"

#include "port/menu_state.h"
#include "port/menu_widgets.h"
#include "port/settings/settings.h"
#include "recomp/devtools/dev_spawn.h"
#include "recomp/devtools/dev_tools.h"

#include <imgui.h>

namespace recomp::unused2 {

namespace {

using port::Relaxed;

// Each option page draws its widgets through the helpers below, which edit the live settings in
// place and collect "something moved" here; the page's closing saveIfChanged() then saves at most
// once per call. Nothing clears the flag when a page starts, so a page that returned before that
// call would leave its change waiting for the next page that saves.
bool gChanged = false; // a page changed a setting; saved at the end of the page call

// The field call must stay on the right of |=, which always evaluates it. With || a change in one
// field would skip drawing the fields after it for that frame.
void check(const char* label, Relaxed<bool>& field, const char* tip, const char* hint = nullptr) {
    gChanged |= port::checkField(label, field);
    port::tooltip(tip);
    // The hints passed on this page name the load after which an option takes effect; options
    // without one get no note line.
    if (hint) port::helpNote(hint);
}

// The format is a printf pattern that also carries the unit, so 5 with "%.1f s" reads "5.0 s"; min
// and max are in that same unit.
void slider(const char* label, Relaxed<float>& field, float min, float max, const char* format, const char* tip) {
    gChanged |= port::sliderField(label, field, min, max, format);
    port::tooltip(tip);
}

// Sliders that only matter while their option is on: indented, and disabled while it is off.
template <class F> void dependentSliders(bool on, F sliders) {
    // The block is greyed out and not skipped, so the stored values stay visible. The condition
    // goes into BeginDisabled and not around it, which keeps the Begin/End and Indent/Unindent
    // pairs matched whether the option is on or off.
    ImGui::BeginDisabled(!on);
    ImGui::Indent();
    sliders();
    ImGui::Unindent();
    ImGui::EndDisabled();
}

void saveIfChanged() {
    if (!gChanged) return;
    // Cleared before saving, so one change causes one save and the next frame starts with nothing
    // pending.
    gChanged = false;
    port::saveMenuSettings();
}

// This is display text only: it has to be kept in step by hand with the placements the option
// really makes.
constexpr const char* kPlacementsTip =
    "Ghosts that the map data has paths for but never places:\n"
    "  carvish (room 1, carvish_01)\n"
    "  two drom (room 23, drom_23_1 and drom_23_2)\n"
    "  welka1 (room 8, welka_8_1)\n"
    "  fenri1 (room 60, poo_60_1)\n"
    "  nine Shroudlings quendo3 to quendo8 (room 60, quendo_60_4 to quendo_60_12)\n"
    "and three more ghost generators in the training room on the path mg_path.";

} // namespace

// The caller picks one group per call, so groups can sit on different menu pages. An unknown
// number draws no option and still reaches saveIfChanged(), as every case does through its break.
void drawUnusedOptionsPage(int group) {
    port::Unused2Settings& u = port::settings().unused2;
    switch (group) {
    case 0:
        check("Play as Dorvo", u.play_as_dorvo,
              "The player uses the unused Dorvo model left in the game (bdorvo: the character table has a\nwhole "
              "Dorvo player set that nothing places). Dorvo has Tamro's skeleton, so Tamro's\nanimations, Draftmaw, "
              "flashlight and Pokoscope work unchanged. Dorvo's model has\nno eye animations (he does not blink); the "
              "voice stays Tamro's (the game has no Dorvo\nvoice clips for these actions). Also used by the cutscene "
              "Tamros.",
              "next map load");
        break;
    case 1:
        check("Unused ghost placements", u.ghost_placements, kPlacementsTip, "next korvath / training load");
        check("Pink mice", u.pink_mice, "The mice use the unused rat2 colour set (pink) and its parameter file rat2.prm.");
        check("Blue Shroudlings", u.blue_shroudlings,
              "Two kinds of Shroudlings use the unused quendo9 / quendo10 colour sets and parameter files\n(blue / cyan "
              "glow).");
        check("Extra Zipwraiths 16-20 (not original)", u.extra_zipwraiths,
              "NOT ORIGINAL CONTENT: the game has Zipwraith types 16-20 that were never placed and have\nno rewards. "
              "This places them in five rooms that have none (chosen by the port) with rewards\nmodelled on the retail "
              "ones. They appear like the others when the room's lights are off.",
              "next korvath load");
        break;
    case 2:
        // No hint is needed here: frame() compares this setting with the last applied state every
        // frame and switches runtime patch 50 when they differ.
        check("Bordered view", u.bordered_view,
              "The game's view setup has a third, unused layout: a fixed 560x400 3D view (40,30 to\n560,430) with a "
              "black border, like a TV-safe window. The HUD stays where it is.");
        check("Ending pictures of Tamro", u.ending_pictures,
              "The ending's rank screen shows one of three unused pictures of Tamro next to its\nmessage: sitting with "
              "a flower (ranks H to D), one V sign (C, B) or two V signs (A).");
        break;
    case 3:
        // The two-player option is neither drawn nor tested in this group, so the dependency is
        // told in the tooltip and the box is not disabled.
        check("Dorvo as player 2", u.dorvo_p2,
              "In the two-player mode player 2 is Dorvo (the unused bdorvo model) instead of a\nsecond Tamro. Needs the "
              "two-player mode option above.");
        break;
    default: break;
    }
    saveIfChanged();
}

void drawTamroStatesPage() {
    port::Unused2Settings& u = port::settings().unused2;
    ImGui::SeparatorText("Unfinished Tamro states");
    port::dimText("Restored from code left in the game. All off by default.");
    check("Poison mushrooms poison Tamro", u.poison_state,
          "Touching a poison mushroom no longer shrinks Tamro: he plays the game's unused poisoned\nanimation, stands "
          "still and loses health slowly. The mushroom still takes 10 coins.\nThe poison alone never takes his last "
          "point of health.");
    // Drawn after its checkbox, so the sliders follow the state the checkbox has just set.
    dependentSliders(u.poison_state, [&] {
        // Going by the tooltips, the two sliders set a rate together: 20 HP over 10 s is 2 HP a
        // second, and halving the duration doubles it.
        slider("Poison damage", u.poison_damage, 1.0f, 100.0f, "%.0f HP",
               "Total health the poison takes (it never takes Tamro's last point).");
        slider("Poison duration", u.poison_seconds, 1.0f, 20.0f, "%.1f s",
               "How long the poison lasts; the damage is spread over this time.");
    });
    check("Crawling fear", u.crawl_fear,
          "When a ghost startles Tamro from behind, he falls into the game's unused panic state:\nabout 5 seconds "
          "sitting and scooting along the floor (unused cow1wait / cow1move\nanimations), unable to use the Draftmaw, "
          "taking half damage, then he gets up.\nThe game's fear system has this mode but nothing ever triggers it.");
    check("Vacuum overheat", u.overheat,
          "Cut feature: vacuuming too long overheats the Draftmaw. The heat shows on the element\nmeter (fire colours) "
          "while it is above zero. When it is full the Draftmaw catches fire,\nTamro is burned (the game's own "
          "on-fire state) and the vacuum stops working until it\nhas cooled to half; the meter shakes meanwhile. Not "
          "vacuuming cools it, holding L\n(blowing air or spraying) cools it faster.");
    dependentSliders(u.overheat, [&] {
        slider("Time to overheat", u.overheat_fill_seconds, 5.0f, 120.0f, "%.0f s of vacuuming",
               "Continuous vacuuming until the Draftmaw overheats.");
        slider("Cool-down time", u.overheat_cool_seconds, 5.0f, 120.0f, "%.0f s (full to empty)",
               "Time for a full meter to cool back to empty while not vacuuming.");
        // A factor on the cool-down time above: with 60 s from full to empty, 4.0x brings it to 15
        // s.
        slider("Cooling while blowing (L)", u.overheat_blow_cool, 1.0f, 10.0f, "%.1fx faster",
               "How much faster it cools while holding L (blowing air or spraying).");
        // slider() takes float fields only, so this whole-number field calls the port directly and
        // has to set gChanged and add its tooltip itself.
        gChanged |= port::sliderField("Burn damage", u.overheat_damage, 0, 50, "%d HP");
        port::tooltip("Health Tamro loses when the Draftmaw catches fire.");
    });
    saveIfChanged();
}

void drawViewersHeader() {
    ImGui::SeparatorText("Unused content viewers");
    galleryButton();
    ImGui::SameLine();
    textArchiveButton();
    // Asked once, so both pages below work from the same answer within a frame.
    const bool inGame = recomp::isInGame();
    recomp::spawnCharacterPage(inGame);
    recomp::particleTestPage(inGame);
}

// Kept apart from the header so that the windows do not depend on which menu page is showing. It
// has to run every frame: textArchiveWindow() also reads its next event files from here, so
// skipped frames stall the reading.
void drawUnusedContentWindows() {
    drawGalleryWindow();
    textArchiveWindow();
}

} // namespace recomp::unused2
