// The F1 settings menu: start-up, key handling, the settings window with its tabs and actions,
// saving when it closes after a change, the notices over the game and the test hooks
// (TK_MENU, TK_MENU_TAB, TK_SETTINGS_AT, TK_FPS_LOG, TK_FRAME_TAG). Main thread only.
#pragma once

#include "port/menu_state.h"

#include <SDL3/SDL_events.h>

#include <cstdint>
#include <string>
#include <vector>

namespace port {

// Reads settings.ini again, switches the UI scale to the menu's rules, applies the window
// settings, opens the menu for TK_MENU or the menu-ID self-test, and notes a settings, data or
// memory card folder that cannot be written for a notice in the game's first seconds.
void initMenu();
// A notice over the game for the rest of the run: what keeps the game from being shown as it
// should. Its first line is the headline; empty: none.
void setLastingNotice(const std::string& text);
// Window follows the settings: render scale, fullscreen, the pause-on-focus-loss rule.
void applyWindowSettings();
// One SDL event: F1 toggles the menu, Escape closes it.
void handleMenuKey(const SDL_Event& ev);
// The menu pass of one display frame.
void drawMenu();
// Saves settings.ini when a change is pending (shutdown).
void saveSettingsIfChanged();
// Flags of a second-level tab: selected once when requested, or every frame for TK_MENU_TAB.
int subTabFlags(const char* label);
// The TK_SETTINGS_AT hook.
void applySettingsAtFrames();

// Pages of the menu's own tabs.
void drawVisualsGeneralPage();
void drawRenderingPage();
void drawEnhancedLightingPage();
void drawSoundPage();
void drawEnhancementsTab();
void drawGamePage();

namespace detail {

struct TimedSetting {
    uint32_t frame = 0;
    std::string section, key, value;
};
// "frame:section.key=value,...;frame:...": malformed groups and items are left out.
std::vector<TimedSetting> parseTimedSettings(const char* text);
// The TK_FRAME_TAG value: present count, tape number and blend factor.
uint32_t frameTagValue(uint32_t presentCount, uint32_t tape, float blend);

} // namespace detail

} // namespace port
