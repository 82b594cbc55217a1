// Menu size and UI scale: one factor for every Dear ImGui window of the program, its fonts and
// style, and per-window sizes kept across scale changes and restarts ("TKUiScale" ini entries).
#pragma once

#include "easel/easel.h"

#include <cstdint>
#include <string>

struct ImFont;
struct ImVec2;

namespace port {

// Mode of the size rules: the game's menu, or the first-run setup window (which is larger).
enum UiScaleMode : int32_t { kUiScaleMenu = 0, kUiScaleSetup = 1 };

// Stores the mode; the first call registers the "TKUiScale" ini handler (when an ImGui context
// exists) and installs updateMenuScale as the graphics layer's new-frame callback.
void registerUiScaleHandler(int32_t mode);
// Recomputes the size at the start of every ImGui frame; rebuilds fonts and style on a change.
void updateMenuScale(const EaselWindowSize* size);
// The scale factor (1.0 = 100 %).
float menuScale();
// The large menu font (1.5 times the menu font).
ImFont* largeMenuFont();
// The last automatic size in percent.
int autoMenuSizePercent();
// The size in force in percent.
int menuSizePercent();
// The next rescale of that window keeps this point fixed instead of its centre.
void setRescaleAnchor(const char* window, const ImVec2& point);
// Called right before the window's Begin: first size, size limits and rescale across scale changes.
void beginScaledWindow(const char* window, const ImVec2& baseSize, const ImVec2& baseMinSize);

namespace detail {

// What the size rules decide for one frame.
struct MenuSize {
    int size;       // percent in force
    int autoSize;   // the automatic percent
    int fits;       // the largest step that fits the window
    float density;  // native pixels per window unit
};
// Inputs of the size rules.
struct MenuSizeInput {
    float width, height;  // window units
    float nativeWidth;    // pixels
    float displayScale;   // 0 or less when unknown
    int32_t mode;
    bool steamDeck;
    int32_t setting;      // interface.menu_scale; 0 or less = automatic
};
// The largest step not above factor * 100 (75 below 100).
int snapDownPercent(float factor);
// The step nearest to a set percent; ties go to the smaller step.
int nearestStep(int percent);
MenuSize computeMenuSize(const MenuSizeInput& in);

// A window's rectangle after a rescale by k about anchor, kept inside the display. With keepAnchor (the
// point the pointer pressed) a window that grows past the display's right or bottom edge ends there instead
// of moving, so what was pressed stays under the pointer; only the left and top edges push it.
struct Rect {
    float x, y, w, h;
};
Rect rescaleRect(const Rect& r, float k, float anchorX, float anchorY, float displayW, float displayH,
                 bool keepAnchor = false);

// The scale an entry holds for the ini file: 0 when none.
float storedScale(const std::string& window);
// Forgets every entry and the applied scale (tests; a fresh ImGui context).
void resetUiScale();

} // namespace detail

} // namespace port
