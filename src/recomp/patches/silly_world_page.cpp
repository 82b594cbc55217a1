// The playful world options' section of the settings menu.
#include "recomp/patches/silly_world.h"

#include "port/menu_state.h"
#include "port/settings/settings.h"
#include "recomp/patches/option_widgets.h"

#include <imgui.h>

namespace recomp {

// Draws one section of the settings menu in immediate mode: the widgets are handed the fields of
// the settings record directly, and their results are gathered in one flag that decides on a save
// at the end. The flag is built with |=, which evaluates its right side even when it is already
// true; a short-circuiting || would stop drawing the remaining controls in a frame where an
// earlier one reported a change. Sub-options are greyed out while their parent option has no
// effect.
void drawSillyWorldOptions() {
    using namespace options;
    // A reference, not a copy: this function has no write-back step, so edits must land in the
    // record itself for the save below to find them.
    port::SillyWorldSettings& w = port::settings().silly_world;
    bool done = false;

    ImGui::SeparatorText("Ghosts");
    done |= slider("Ghost size", w.ghost_size, 0.5f, 3.0f, "%.2fx");
    help("Tiny or giant ghosts: every ghost's whole model is drawn scaled about its position.\nVisual only: their hit "
         "boxes, the vacuum fight and the camera are the original ones.\n1.00x = original.");
    // At exactly 1.00x there is no scaling, so the choice of which ghosts to scale has nothing to
    // act on.
    ImGui::BeginDisabled(w.ghost_size == 1.0f);
    ImGui::Indent();
    // ImGui leaves the part from ## on out of the visible label but keeps it in the widget's ID.
    done |= radio("All ghosts##swsize", w.ghost_size_targets, 0);
    ImGui::SameLine();
    done |= radio("Vesks only##swsize", w.ghost_size_targets, 1);
    ImGui::Unindent();
    ImGui::EndDisabled();
    done |= checkbox("Ghost colour shuffle", w.ghost_color_shuffle);
    help("Every ghost glows in a colour of its own, picked at random and kept for that ghost.\nWith Enhanced lighting, "
         "the light it casts on the room takes the same colour.\nApplies to every ghost the ghost layer draws "
         "(ordinary ghosts, Vesks, portrait ghosts).\nWith Disco korvath on, the ghosts cycle through the disco "
         "colours instead (each\nstarting from its shuffled colour).");

    ImGui::SeparatorText("Korvath");
    done |= checkbox("Disco korvath", w.disco);
    help("The room light slowly cycles through the colours of the rainbow. Works on the game's\nown room light; with "
         "Enhanced lighting the lamps and chandeliers join in.\nDark rooms stay dark until their lights come on.\nThe "
         "ghosts dance along: each one cycles through the same colours, starting from its own\n(shuffled) colour so no "
         "two are in step, and with Enhanced lighting its light follows.\nDisco overrides Ghost colour shuffle while it "
         "is on.");
    // Tested after the checkbox has run. The matching EndDisabled is called whether or not the
    // argument was true.
    ImGui::BeginDisabled(!w.disco);
    ImGui::Indent();
    // By the unit in the help text, 0.1 is one full cycle in 100 seconds and 5.0 is one in 2
    // seconds.
    done |= slider("Disco speed", w.disco_speed, 0.1f, 5.0f, "%.1f");
    help("Colour cycles per 10 seconds.");
    ImGui::Unindent();
    ImGui::EndDisabled();

    ImGui::SeparatorText("Tamro's voice");
    done |= slider("Voice pitch", w.tamro_voice_pitch, 0.5f, 2.0f, "%.2fx");
    help("Higher (chipmunk) or lower (deep) Tamro: only his voice clips (calling Dorvo, yelps\nand other reactions), "
         "not the music or other sounds. Applies to the next thing he\nsays. 1.00x = original.");

    ImGui::SeparatorText("Treasure");
    done |= checkbox("Moon gravity", w.moon_gravity);
    help("Coins, bills, gold bars and gems that spill out fall slowly, fly higher and bounce more,\nthen settle as "
         "usual and can be collected. They vanish after the usual time.");
    ImGui::BeginDisabled(!w.moon_gravity);
    ImGui::Indent();
    done |= slider("Gravity", w.moon_gravity_scale, 0.05f, 1.0f, "%.2fx");
    help("Gravity on spilled treasure while Moon gravity is on (0.17x is the Moon's).");
    ImGui::Unindent();
    ImGui::EndDisabled();
    done |= checkbox("Confetti coins", w.confetti_coins);
    help("Every burst of coins or bills throws coloured sparks (the game's own pink, green,\nblue and yellow Vesk-key "
         "sparkles).");

    // At most one save per frame, after the last control, however many of them reported a change.
    if (done) port::saveMenuSettings();
}

} // namespace recomp
