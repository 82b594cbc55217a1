// What the settings menu calls of subsystems that are not built yet: the game patches' release
// rules and option sections, restored content, enhanced lighting and frame pacing; and the developer
// tools' sections. Each answers as the game runs without that subsystem; the
// release rules follow the install state and the settings, since the menu's Korvath pages edit them.
#pragma once

#include "recomp/ctx.h"

#include <SDL3/SDL_events.h>

namespace recomp {

// ---- Game patches and options ----

// The game is in its hidden second quest (TK_TEST_HIDDEN_FLAG forces it; no patch reads the flag word yet).
bool hiddenKorvathFlag();
// The lab offers the choice of the hidden-mode rules variant (never without the patches).
bool hiddenVariantChoiceEnabled();
// Stores the default rules variant of the hidden mode: 0 US, 1 European, 2 Japanese; logs a change.
void setDefaultHiddenVariant(int release);
// The game itself asks in the lab which release's rules to use (never without the patches).
bool labVariantChoiceAvailable();
// The release whose rules are in force now.
int activeRulesRelease();
// The normal quest's rules release: enhancements.korvath_version (1 US, 2 Japanese, 3 European,
// 0 the running release) or TK_KORVATH_VARIANT, fixed at the first call; the running release when
// the other's data is not installed.
int normalRulesRelease();
// The hidden quest's rules release: the default variant (last set, else the environment and settings).
int hiddenRulesRelease();
// Whether the hidden quest may use that release's rules on the running game.
bool rulesReleaseSelectable(int release);
// "PAL" for 1, "Japan" for 2, "USA" otherwise.
const char* releaseName(int release);

namespace unused2 {
// A group of restored options (0 play as Dorvo; 1 placements, mice, Shroudlings, Zipwraiths;
// 2 bordered view and ending pictures; 3 Dorvo as player 2), saved at once when changed.
void drawUnusedOptionsPage(int section);
// "Unfinished Tamro states": poison, crawling fear, vacuum overheat, with their sliders.
void drawTamroStatesPage();
// "Unused content viewers": the text archive button and the spawn and particle tests.
void drawViewersHeader();
} // namespace unused2

// ---- Developer tools ----

// The developer sections of the menu's "Debug" and "Unused content" tabs.
void devToolsPage();
void unusedAreasPage();

// ---- Enhanced lighting ----

// Applies the lighting preset, hands the renderer its parameters and publishes the enabled byte
// (src/recomp/enhanced_lighting/params.cpp).
void applyEnhancedSettings();
// Phase of the TK_ENH_PERF_AB test: -1 before it first ran, then 0 or 1.
int enhancedPerfAbPhase();

// ---- Frame pacing ----

namespace frame {
// The rate frames are shown at for a target (the target itself while frames are not paced).
float shownRate(int target);
// Frames wait for the display refresh (the setting, read once).
bool vsyncOn();
// Variable refresh was detected.
bool vrrActive();
// The pacer's short description of its mode; empty without a pacer.
const char* fpsLabel();
// False when TK_PRESENT_TIMING is set to a value not beginning with "1" (read once).
bool presentTimingEnabled();
} // namespace frame

namespace interp {
struct PresentInfo {
    u32 presentCount = 0;
    u32 tape = 0;
    float blend = 0.0f;
};
// The presenter's last snapshot (zeros without interpolation).
PresentInfo presentInfo();
} // namespace interp

} // namespace recomp
