// The Enhancements tab: General, Gameplay, Silly, Unused content and Debug.
#include "app/menu/menu.h"
#include "app/menu/pages.h"

#include "port/install_state.h"
#include "port/menu_widgets.h"
#include "port/settings/settings.h"
#include "recomp/core/overlay_folders.h"
#include "recomp/menu_services.h"
#include "recomp/patches/silly_world.h"
#include "recomp/patches/tamro_options_page.h"
#include "recomp/release.h"

#include <imgui.h>

#include <cstdio>

namespace port {

namespace {

// One settings row: the checkbox edits the live field in place, and a change marks the settings
// dirty so they get saved later. The tip is attached right after the checkbox, before the note
// adds another item to the row. Without a note, nothing is drawn beside the box.
void check(const char* label, Relaxed<bool>& field, const char* tip, const char* note = nullptr) {
    if (checkField(label, field)) settingsDirty() = true;
    tooltip(tip);
    if (note) helpNote(note);
}

// Releases are numbered 0 = USA, 1 = European, 2 = Japanese throughout this page. A number outside
// 0 to 2 counts as not installed, because the last branch tests for 2 before it reads the flag.
bool discInstalled(int release) {
    const InstallState& s = installState();
    return release == 0 ? s.usInstalled : release == 1 ? s.palInstalled : release == 2 && s.jpnInstalled;
}

// Expects a release from 0 to 2; whatever is neither 0 nor 1 gets the Japanese text.
const char* needsDisc(int release) {
    return release == 0 ? "needs the USA disc" : release == 1 ? "needs the European disc" : "needs the Japanese disc";
}

// The order of the rules combos: USA, Japan, PAL.
constexpr int kRulesOrder[3] = {0, 2, 1};

// Puts the remark in brackets on the line of the item drawn just before, so it has to be called
// directly after that item.
void dimNote(const char* text) {
    ImGui::SameLine();
    ImGui::TextDisabled("(%s)", text);
}

// Has two forms. When the version is chosen in the lab, it just reports the current state and
// returns. Otherwise it draws two combos, one for the normal and one for the hidden rules, both
// locked while the Hidden Korvath is being played.
void drawRulesSection() {
    const int e = static_cast<int>(recomp::runningRelease());
    const bool d = recomp::hiddenKorvathFlag();
    // The labels are indexed by release number, not by position in the combo, so labels[f] and
    // labels[r] work whatever order the list is shown in. snprintf cuts a label at 63 characters,
    // and since ImGui also uses it as the widget's identity, the three must stay different within
    // that length.
    char labels[3][64];
    for (int r = 0; r < 3; ++r)
        std::snprintf(labels[r], sizeof labels[r], "%s%s", recomp::releaseName(r), r == e ? " (this disc's own)" : "");

    // This branch changes no setting. It names the rules of the present visit and then lists the
    // releases that cannot be picked because their disc is missing.
    if (recomp::labVariantChoiceAvailable()) {
        ImGui::TextUnformatted("Korvath and Hidden Korvath version: chosen in R. Ostrum's lab");
        tooltip("Picking \"The Korvath\" or \"The Hidden Korvath\" in R. Ostrum's lab asks which release's\nkorvath: its "
                "ghosts, items, hearts, ranks and boss tuning (docs/VERSION_DIFFERENCES.md).\nText, cutscenes and music "
                "stay this disc's. The save keeps the answer for that visit.");
        ImGui::TextDisabled("This visit: %s%s", recomp::releaseName(recomp::activeRulesRelease()),
                            d ? " Hidden Korvath" : " korvath");
        for (int r : {0, 2, 1}) {
            // Installed releases are skipped, so with just the USA disc present the line goes on
            // with the Japanese and then the European remark.
            if (discInstalled(r)) continue;
            ImGui::SameLine();
            ImGui::TextDisabled("(%s: %s)", recomp::releaseName(r), needsDisc(r));
        }
        if (e == 2) ImGui::TextDisabled("(The European Hidden Korvath is not available on the Japanese game yet.)");
        return;
    }

    // Covers both combos down to the matching EndDisabled, so neither choice can change in the
    // middle of a Hidden Korvath visit. The note after EndDisabled gives the reason and is itself
    // not dimmed.
    ImGui::BeginDisabled(d);
    const int f = recomp::normalRulesRelease();
    if (ImGui::BeginCombo("Korvath version", labels[f])) {
        for (int r : kRulesOrder) {
            const bool ok = recomp::releaseDataInstalled(r);
            // A release whose data is missing stays in the list but cannot be clicked, so the
            // player sees that it exists and which disc it needs.
            const bool picked = ImGui::Selectable(labels[r], r == f, ok ? 0 : ImGuiSelectableFlags_Disabled);
            detail::noteDrawnItem(labels[r]);
            if (picked) {
                // The setting does not use the release numbers: 0 stands for the running disc's
                // own rules, 1 for USA, 2 for Japan and 3 for PAL. With the USA disc running,
                // picking USA stores 0, Japan 2 and PAL 3; with the Japanese disc running, Japan
                // stores 0 and USA 1. Code that reads the field must undo this mapping and not
                // take it for a release index.
                settings().enhancements.korvath_version = r == e ? 0 : r == 0 ? 1 : r == 2 ? 2 : 3;
                settingsDirty() = true;
                helpNote("takes effect at the next start");
            }
            if (!ok) dimNote(needsDisc(r));
        }
        // ImGui wants EndCombo just when BeginCombo returned true, so it stays inside the if
        // block.
        ImGui::EndCombo();
    }
    detail::noteDrawnItem("Korvath version");
    tooltip("Which release's normal korvath: gameplay data and rules (hearts, A rank, boss tuning).\nNeeds that release's "
            "disc. Takes effect at the next start.");

    // The hidden rules have their own current release and their own labels, separate from the
    // normal rules above, so the two combos can show different releases.
    const int h = recomp::hiddenRulesRelease();
    char hidden[3][64];
    for (int r = 0; r < 3; ++r)
        std::snprintf(hidden[r], sizeof hidden[r], "%s%s", recomp::releaseName(r),
                      (e == 2 ? r == 2 : r == e) ? " (this disc's own)" : "");
    if (ImGui::BeginCombo("Hidden Korvath version", hidden[h])) {
        for (int r : kRulesOrder) {
            // Asks a different question from the combo above: a release can be refused here even
            // with its disc installed, which is why the remark further down has two wordings.
            const bool ok = recomp::rulesReleaseSelectable(r);
            const bool picked = ImGui::Selectable(hidden[r], r == h, ok ? 0 : ImGuiSelectableFlags_Disabled);
            detail::noteDrawnItem(hidden[r]);
            if (picked) {
                EnhancementSettings& en = settings().enhancements;
                // Two fields hold one choice, so both are written on each pick: USA gives false
                // and 0, PAL gives true and 0, Japan gives false and 1. Writing just one of them
                // could leave PAL and Japan set together.
                en.hidden_korvath_pal = r == 1;
                en.hidden_korvath_jp = r == 2 ? 1 : 0;
                // Hands the choice to the running game as well as to the settings, whereas the
                // normal version above is just stored for the next start.
                recomp::setDefaultHiddenVariant(r);
                settingsDirty() = true;
            }
            if (!ok) {
                // Separates the two reasons for a refused entry. With the European disc installed
                // on the Japanese game, asking for that disc would mislead the player, so the
                // entry says that the combination is not available.
                if (r == 1 && e == 2 && discInstalled(1))
                    dimNote("not available on the Japanese game yet");
                else
                    dimNote(needsDisc(r));
            }
        }
        ImGui::EndCombo();
    }
    detail::noteDrawnItem("Hidden Korvath version");
    // Calls ImGui directly because the text takes a format argument. By default ImGui shows such
    // tooltips on disabled items too, so the extra line about leaving the Hidden Korvath can be
    // read while the combo is locked.
    ImGui::SetItemTooltip("Which release's Hidden Korvath rules: USA (damage x2), Japan (milder: no double damage,\nhearts "
                          "as normal) or the European one (harder ghosts and bosses, mirrored, darker).\nEach needs that "
                          "release's disc.%s",
                          d ? "\n\nLeave the Hidden Korvath to change it." : "");
    ImGui::EndDisabled();
    if (d) helpNote("leave the Hidden Korvath to change");
}

} // namespace

// Draws the row of sub-tabs and runs the page function of the open one. When BeginTabBar returns
// false there is nothing to close, so the early return skips EndTabBar.
void drawEnhancementsTab() {
    if (!ImGui::BeginTabBar("enhancements")) return;
    struct Page {
        const char* label;
        void (*draw)();
    };
    // The order here is the order of the tabs. A new page needs an entry with its label and a draw
    // function without arguments.
    static const Page pages[] = {{"General", drawEnhancementsGeneralPage},
                                 {"Gameplay", drawGameplayTab},
                                 {"Silly", drawSillyPage},
                                 {"Unused content", drawUnusedContentPage},
                                 {"Debug", drawDebugPage}};
    for (const Page& p : pages) {
        // The label serves both as the tab's text and as the key given to subTabFlags, so renaming
        // a tab changes what that lookup receives.
        if (ImGui::BeginTabItem(p.label, nullptr, subTabFlags(p.label))) {
            beginMenuPage();
            p.draw();
            endMenuPage();
            ImGui::EndTabItem();
        }
    }
    ImGui::EndTabBar();
}

// Rows bind straight to the live settings, so a tick changes the value in memory at once and the
// dirty flag leaves the writing for later.
void drawEnhancementsGeneralPage() {
    EnhancementSettings& e = settings().enhancements;
    ImGui::SeparatorText("Interface");
    check("Show FPS", e.show_fps, "Frames per second shown in the top-left corner.");
    // Written out instead of using check() because a change must also be passed on through
    // applyWindowSettings; the dirty flag alone would just get it saved.
    if (checkField("Pause when window loses focus", e.pause_on_focus_loss)) {
        settingsDirty() = true;
        applyWindowSettings();
    }
    tooltip("The game pauses (and goes quiet) while another window is in front.");
    ImGui::SeparatorText("Cutscenes");
    check("Skippable cutscenes", e.skip_cutscenes,
          "Press START during a cutscene to skip it. The game plays the rest of the\ncutscene at high speed behind a "
          "black screen, so everything it sets up\n(items, keys, doors, story progress) is the same as after watching "
          "it.\nChoices and the save screen still wait for you.");
    check("Hold Tab to fast-forward", e.fast_forward_key, "While Tab is held the game runs as fast as it can, muted.");
    ImGui::SeparatorText("Fixes");
    check("Fix rooms vanishing near doorways", e.portal_clip_fix,
          "The game hides a whole room behind a doorway when the camera gets so close that part of\nthe doorway is "
          "behind it (the upper foyer during the cutscene when Tamro first enters).\nOn: the doorway is clipped "
          "properly and the room stays visible.");
    ImGui::SeparatorText("Korvath version");
    drawRulesSection();
}

void drawGameplayTab() { drawGameplayPage(); }

// Holds the multipliers and switches that change play. The neutral value is 1.0 for the sliders
// and off for the boxes, and the reset button below has to know both.
void drawGameplayPage() {
    GameplaySettings& g = settings().gameplay;
    // The float counterpart of check(): a moved slider marks the settings dirty. The lower limits
    // differ on purpose: damage may go down to 0 for none, while health, ghost health and vacuum
    // strength stop at 0.25, so they cannot be scaled to zero from here.
    auto slider = [](const char* label, Relaxed<float>& f, float lo, float hi, const char* tip) {
        if (sliderField(label, f, lo, hi, "%.2fx")) settingsDirty() = true;
        tooltip(tip);
    };
    dimText("Neutral by default: the original game is unchanged until you move something.");
    ImGui::SeparatorText("Lighting");
    check("Hidden Korvath darkness everywhere", g.pal_darkness_everywhere,
          "Room ambient light x0.2 in every korvath, as in the European Hidden Korvath.");
    slider("Ambient light", g.ambient_scale, 0.05f, 1.5f,
           "Multiplies room ambient light (1 = original; also on top of the darkness above).");
    ImGui::SeparatorText("Difficulty");
    slider("Damage taken", g.damage_scale, 0.0f, 5.0f, "Multiplies the damage Tamro takes (1 = original, 0 = none).");
    slider("Tamro's health", g.health_scale, 0.25f, 5.0f,
           "Starting and maximum health (1 = original; applies when Tamro is next created).");
    slider("Ghost health", g.ghost_health_scale, 0.25f, 5.0f,
           "Multiplies every ghost's HP (1 = original): higher takes longer to vacuum up.");
    slider("Draftmaw strength", g.vacuum_strength, 0.25f, 4.0f, "How fast the vacuum drains a captured ghost's HP (1 = original).");
    check("Disable recovery hearts", g.no_heart_drops, "Recovery hearts never appear (and any that do heal nothing).");
    ImGui::SeparatorText("Movement");
    check("Always ride the Draftmaw", g.always_ride,
          "Tamro glides with momentum everywhere (the European Gorvanth-fight movement).");
    ImGui::SeparatorText("World");
    // The availability is fetched once and used twice, to grey out the checkbox and to explain it
    // below, so the two cannot disagree within a frame.
    const int code = mirrorWorldAvailability();
    ImGui::BeginDisabled(isUnavailable(code));
    check("Mirrored Korvath", g.mirror_world,
          "The whole game mirrored left to right, as the European release mirrors its Hidden Korvath:\nthe 3D picture, "
          "the Pokoscope map and the speakers are flipped, and the stick with them (HUD,\ntext and menus are not). "
          "Works live in every quest. The European Hidden Korvath is always\nmirrored, with this on or off.");
    availabilityNote(code);
    // Lists the neutral values by hand. An option added to the page above must be added here too,
    // or the reset will leave it as it was.
    if (button("Reset gameplay options")) {
        g.pal_darkness_everywhere = false;
        g.no_heart_drops = false;
        g.always_ride = false;
        g.mirror_world = false;
        g.ambient_scale = 1.0f;
        g.damage_scale = 1.0f;
        g.health_scale = 1.0f;
        g.ghost_health_scale = 1.0f;
        g.vacuum_strength = 1.0f;
        settingsDirty() = true;
    }
    tooltip("Puts the options above back to their neutral defaults (the unfinished Tamro states\nbelow keep their settings).");
    // Drawn after the reset button because its options are not part of that reset, as the button's
    // tooltip tells the player.
    recomp::unused2::drawTamroStatesPage();
}

void drawSillyPage() {
    dimText("Just for fun. Every option off = the original game.");
    recomp::drawTamroOptions();
    recomp::drawSillyWorldOptions();
}

// Groups leftover content by theme. Rows with the note "next map load" store their value at once,
// but the player sees the effect later, and the note says so beside the box.
void drawUnusedContentPage() {
    EnhancementSettings& e = settings().enhancements;
    dimText("Content left unused in the retail game. Everything here is off by default.");
    ImGui::SeparatorText("Pokoscope");
    check("Pokoscope camera", e.pko_camera,
          "The live first-person view on the Pokoscope screen shown in pre-release builds.\nD-pad Up switches it on and "
          "off in game; R. Ostrum's calls still show his portrait.",
          "D-pad Up in game");
    check("Spacecon Pokoscope clock", e.pko_clock,
          "The cut clock and radar border screen of the trade-show demo: minutes and seconds, with\nthe border segments "
          "animated by the ghost tracker. D-pad Left toggles it in game.",
          "D-pad Left in game");
    check("Pokoscope ghost tracker", e.pko_tracker,
          "The unused ghost tracker of the Pokoscope screen. D-pad Down cycles it in game:\noff, far, close.",
          "D-pad Down: off / far / close");
    check("Pokoscope map: full Tamro model", e.beta_map_tamro,
          "The Pokoscope map shows Tamro as the small full-body figure from the older map\narchive left on the disc, "
          "instead of the big Tamro head.",
          "next map load");
    ImGui::SeparatorText("Tamro and the Draftmaw");
    check("Early Tamro model", e.early_tamro,
          "The unused early model left on the disc (/model/tamre.szp), with the same skeleton, so\nall retail "
          "animations work. Also used by the opening and the R. Ostrum cutscenes.",
          "next map load");
    // The number picks which group of further options is drawn here. This page passes 0, 1, 3 and
    // 2 in that order, so the numbers do not follow the position on screen.
    recomp::unused2::drawUnusedOptionsPage(0);
    check("Air and water nozzles", e.air_water_nozzles,
          "The Draftmaw's unused nozzle models: the red wpair nozzle when blowing air\n(L without an element) and the "
          "blue wpwater nozzle when spraying water.\nVacuum, fire and ice keep the retail nozzle.");
    check("Early Draftmaw 3000", e.early_draftmaw,
          "The trade-show demo's Draftmaw model still on the disc (/model/vbody.szp): a red\ncanister on a wheeled base "
          "instead of the retail tank.",
          "next map load");
    ImGui::SeparatorText("Ghosts and characters");
    static const char* const shading[] = {"Retail", "Beta"};
    // The setting is a bool but is shown as a two-entry combo, so it is turned into an index and
    // back: false is entry 0, Retail, and true is entry 1, Beta. The shading array must keep that
    // order.
    int beta = e.early_ghost_lighting ? 1 : 0;
    if (comboIndex("Ghost shading", &beta, shading, 2)) {
        e.early_ghost_lighting = beta == 1;
        settingsDirty() = true;
    }
    tooltip("Retail: the shipped ghost lighting. Beta: the ghost lighting of the known beta-shading\ncheat (the ghost's "
            "own light without distance falloff), so ghosts are brighter and flatter.");
    check("Early Murkvane model", e.early_murkvane,
          "The boss's unused early model (/model/shadow.szp) with its own animations.", "next map load");
    check("Gildframer: each ghost's own model", e.unused_portrait_models,
          "In the Gildframer scene each portrait ghost uses its own unused model instead\nof the generic blue blob.");
    check("Green Moply (mushlopo2)", e.green_moply,
          "Moplies wear the unused green texture set of the never-placed mushlopo2 character (known\nfrom a cheat "
          "code), with the unused green-capped dialogue icon.");
    recomp::unused2::drawUnusedOptionsPage(1);
    ImGui::SeparatorText("Korvath");
    check("Beta skybox", e.beta_skybox,
          "The korvath grounds (the opening, the gardens and every window and balcony) use the\nolder sky model left in "
          "the game archive. Very close to the retail sky.",
          "next map load");
    check("Heart door (Bibwick's room)", e.heart_door,
          "The Nursery door gets the unused heart door model (type 07), and the game plays its\nunused locked / unlock "
          "cutscenes. Retail uses a plain door.",
          "next map load");
    check("Star door (Twins' room)", e.star_door,
          "The Twins' room door gets the unused star door model (type 08), and the game plays its\nunused locked and "
          "unlock cutscenes. Retail uses a plain door.",
          "next map load");
    ImGui::SeparatorText("2-player");
    check("2-player mode (unfinished)", e.two_player,
          "The game's leftover two-player mode: a second Tamro on controller port 2 (assign a\ndevice to port 2 in "
          "Controls), one shared camera while both are close in the same room,\nsplit screen when apart. As left: "
          "player 2 is left behind at doors, has no health meter,\nand the HUD disappears in split screen.",
          "next map load");
    ImGui::Indent();
    // Reads the two-player flag after its checkbox was drawn, so ticking the box unlocks these
    // rows in the same frame. Locking does not clear the co-op setting, which comes back as it was
    // when the mode is turned on again.
    ImGui::BeginDisabled(!e.two_player);
    check("Co-op improvements", e.coop_improvements,
          "Makes the 2-player mode playable as co-op: player 2 is brought along when\nplayer 1 changes rooms, the HUD "
          "stays visible in split screen, player 2 gets\na health meter, and a downed player is revived with half of "
          "the partner's\nhealth (game over only when both are down).");
    // Stays inside the disabled and indented block, so these options too depend on the two-player
    // mode.
    recomp::unused2::drawUnusedOptionsPage(3);
    ImGui::EndDisabled();
    ImGui::Unindent();
    ImGui::SeparatorText("Screens");
    recomp::unused2::drawUnusedOptionsPage(2);
    recomp::unusedAreasPage();
}

void drawDebugPage() {
    recomp::devToolsPage();
    recomp::unused2::drawViewersHeader();
}

} // namespace port
