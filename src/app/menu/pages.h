// Shared parts of the menu's own pages: the rules that tests look at without drawing.
#pragma once

#include "port/opener.h"
#include "port/update/updater.h"

#include <cstdint>
#include <string>
#include <vector>

namespace port {

// The menu-size slider of Visuals > General.
void drawMenuSizeSlider();
// The frame-rate group of Visuals > General.
void drawFrameRateControls();
// Combos on a copy of their field, stored back only on change.
bool aspectCombo(int32_t& value);
bool vrrCombo(int32_t& value);
// Hands video.resolution_scale to the graphics layer.
void applyRenderScale();
// The menu-size self-test (TK_MENU_SIZE_TEST), given the slider's rectangle.
void menuSizeSelfTest(float left, float top, float right, float bottom);
// Sound page parts.
bool percentSlider(const char* label, float& value);
bool audioOutputCombo(int32_t& value);
// Enhanced lighting page parts.
bool qualityPresetCombo(int32_t& value);
void drawGhostLightOptions();
void drawWorldLightOptions();
const char* presetNote(bool custom);
// Enhancements tab pages.
void drawEnhancementsGeneralPage();
void drawGameplayTab();
void drawGameplayPage();
void drawSillyPage();
void drawUnusedContentPage();
void drawDebugPage();
// Game page parts.
void drawDataFolderSection();
void drawUpdatesSection();

// What the updates section calls of the updater; tests give it a fake one.
struct UpdaterView {
    update::Status (*status)();
    const char* (*runningVersion)();
    const char* (*programVersion)();
    void (*checkNow)();
    void (*startDownload)();
    void (*cancelDownload)();
    void (*installStagedUpdate)();
    void (*skipVersion)();
    void (*remindLater)();
    bool (*laterChosen)();
    bool (*openUrl)(const char* url);
};

namespace detail {

// Replaces the updater the page talks to (null: the real one).
void setUpdaterView(const UpdaterView* view);
// The opener of "Open download page", whose failure the page shows beside the button.
Opener& downloadPageOpener();
// An https page of the program's own release site (its current or older repository), with nothing
// in it that a browser or the shell could take another way.
bool isReleasePageUrl(const std::string& url);

// Index 0..8 of the menu-size slider for interface.menu_scale (0 Auto; ties go to the smaller).
int nearestMenuSizeIndex(int percent);
// "Match window" for 0, else "%dx  (%d x %d)" for a picture of that shape (width x height pixels).
std::string renderResolutionLabel(int scale, int width, int height);
// The anti-aliasing combo: item sample counts ("Off" first), the selected item, and the note.
struct MsaaChoice {
    std::vector<int> counts;
    int selected = 0;
    std::string note;
};
MsaaChoice msaaChoice(uint32_t supported, int stored, uint32_t inUse);
// The "Variable refresh rate" combo of the frame-rate group, with "now" and the pacer's label beside it (none
// when the label is empty).
void drawVrrCombo(const char* nowLabel);

} // namespace detail

} // namespace port
