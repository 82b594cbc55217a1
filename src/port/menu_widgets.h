// The settings menu's widgets, and its test automation: scripted clicks (TK_MENU_CLICK with the
// items "open=Tab/SubTab" and "close"), and the menu-ID self-test (TK_MENU_ID_CHECK), which walks
// every page with a simulated mouse and reports widgets whose Dear ImGui identities collide.
// Main thread only, inside the settings window's ImGui frame.
#pragma once

#include "port/settings/settings.h"

#include <imgui.h>

#include <cstdint>
#include <string>
#include <vector>

namespace port {

// A Dear ImGui checkbox / button / small button that scripted clicks can press.
bool checkbox(const char* label, bool* value);
bool button(const char* label);
bool smallButton(const char* label);
// Minus and plus step buttons, then the slider. A float slider steps by 10^-decimals of its format.
bool sliderFloat(const char* label, float* value, float min, float max, const char* format, int flags);
bool sliderInt(const char* label, int* value, int min, int max, const char* format, int flags);
// "(text)" dimmed beside the last control, wrapped onto its own line when it does not fit.
void helpNote(const char* text);
// The text dimmed beside the last control, or on a line of its own and wrapped when the rest of the line
// cannot hold it.
void besideNote(const char* text);
// Ends the page's disabled block (begun with ImGui::BeginDisabled(isUnavailable(code))) and shows
// the code's note.
void availabilityNote(int code);
// Forces the next collapsing header open while the self-test runs or a scripted click is due.
void openForMenuScript();
// The automation hook each checkbox and button calls after it is drawn.
void noteMenuItem(const char* label);
// Moves ImGui's mouse to menuMouseOverride() when its x is not negative.
void applyMenuMouseOverride();
ImVec2& menuMouseOverride();
// TK_MENU_ID_CHECK is set, not empty and not "0".
bool menuIdCheckEnabled();
// The value of TK_MENU_ID_CHECK ("exit" and "selftest" quit at the end of the sweep).
const std::string& menuIdCheckMode();

// The page under the menu's tab bars, between beginMenuPage and endMenuPage (always both): a region
// that scrolls on its own, so the tab bars above it and the buttons at the window's foot stay in place
// however long the page is. Its item width is 0.45 of the window's width.
void beginMenuPage();
void endMenuPage();
// The height the settings window keeps below the page for its foot (0 outside the settings window).
void setMenuPageFoot(float height);

// The settings window's title; the part from "###" on is its identity, which its stored place and scale follow.
inline constexpr const char* kMenuWindowTitle = "Tamro's Korvath Recompiled  (F1)###Tamro's Korvath PC  (F1)";
// Its size and smallest size at menu size 100 %.
inline constexpr ImVec2 kMenuWindowSize{680.0f, 400.0f};
inline constexpr ImVec2 kMenuWindowMinSize{520.0f, 300.0f};
// Its flags: the tab bars and the foot stay where they are; only the page between them scrolls (a click
// aimed at a tab after scrolling must not land on the page's sliders).
inline constexpr ImGuiWindowFlags kMenuWindowFlags =
    ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;
// Right before the settings window's Begin: first placed at the display's centre, then sized and rescaled
// with the menu size.
void placeMenuWindow();

// The step of a printf format: 10^-n for "%.nf", else 1.
float formatStep(const char* format);
// "-##step" and "+##step" before a slider; +1, -1 or 0.
int stepButtons(const char* label);

// ---- Scripted clicks ----

// The game-frame count that times scripted clicks (installed by the menu; 0 without).
void setMenuFrameCounter(uint32_t (*counter)());
uint32_t menuFrameCount();
// A scripted click is due now.
bool menuScriptItemDue();
// The driver, first step of every menu frame: "open=", "close" and widgets that vanished.
void runMenuScript();

// ---- Menu-ID self-test, around the settings window ----

void menuIdCheckBeforeWindow();
void menuIdCheckInsideWindow();
// Inside the scrolling page: its rectangle and scroll are the ones the sweep probes and sets.
void menuIdCheckInsidePage();
void menuIdCheckAfterWindow();

namespace detail {

struct ClickItem {
    uint32_t frame = 0;
    std::string label;
};
// "frame:label;frame:label": empty items and items without ':' are left out.
std::vector<ClickItem> parseClickScript(const char* text);
// A scripted label matches a widget label: both from "###" on when both hold it, else whole.
bool clickLabelMatches(const std::string& scripted, const char* widget);
// The value a float slider's step button gives: round(value / step + direction) x step, clamped.
float steppedFloat(float value, int direction, float min, float max, const char* format);
// Replaces the click queue (tests).
void setClickScript(const std::vector<ClickItem>& items);
size_t pendingClicks();

// Widgets drawn while recording, with their disabled state (tests look at pages through it).
struct DrawnItem {
    std::string label;
    bool disabled = false;
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0; // screen rectangle
};
void recordItems(bool on);
std::vector<DrawnItem>& drawnItems();
// Called by every widget of the menu after it is drawn (combos included).
void noteDrawnItem(const char* label);

} // namespace detail

// ---- Field helpers for pages: the widget on a settings field; a change marks the menu dirty ----

bool checkField(const char* label, Relaxed<bool>& field);
bool sliderField(const char* label, Relaxed<float>& field, float min, float max, const char* format);
bool sliderField(const char* label, Relaxed<int32_t>& field, int min, int max, const char* format);
// A plain Dear ImGui combo over fixed item labels on an int; stores back only on change.
bool comboIndex(const char* label, int* index, const char* const* items, int count);
bool comboField(const char* label, Relaxed<int32_t>& field, const char* const* items, int count);
// The explanation of the last widget, shown on hover (also when disabled); drawn as data.
void tooltip(const char* text);
// A line in the disabled text colour, drawn as data.
void dimText(const char* text);
// The same, wrapped at the right edge of the page: at blanks and after punctuation, and anywhere in a word
// that no line holds (a long path).
void dimWrappedText(const std::string& text);
// What failed, in the warning colour and wrapped, under the control it belongs to; nothing when empty.
void failureNote(const std::string& text);

} // namespace port
