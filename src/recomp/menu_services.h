// What the settings menu calls of subsystems built apart from it: the game patches' option
// sections, restored content and enhanced lighting; and the developer tools' sections.
#pragma once

#include "recomp/ctx.h"
#include "recomp/patches/hidden_korvath.h"

#include <SDL3/SDL_events.h>

namespace recomp {

// ---- Game patches and options ----
// The release rules, the hidden-quest flag and the lab choice are the game patches' own
// (recomp/patches/hidden_korvath.h).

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

} // namespace recomp
