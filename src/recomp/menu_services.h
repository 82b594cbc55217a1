// What the settings menu calls of subsystems that are not built yet: the game patches' option
// sections, restored content, enhanced lighting and frame pacing; and the developer
// tools' sections. Each answers as the game runs without that subsystem.
#pragma once

#include "recomp/ctx.h"
#include "recomp/hidden_korvath.h"

#include <SDL3/SDL_events.h>

namespace recomp {

// ---- Game patches and options ----
// The release rules, the hidden-quest flag and the lab choice are the game patches' own
// (recomp/hidden_korvath.h).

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
