// Visuals > General and Visuals > Rendering.
#include "app/menu/menu.h"
#include "app/menu/pages.h"

#include "easel/easel.h"
#include "easel/window.h"
#include "port/install_state.h"
#include "port/log_line.h"
#include "port/menu_hooks.h"
#include "port/menu_scale.h"
#include "port/menu_widgets.h"
#include "port/settings/settings.h"
#include "recomp/core/frame_gate.h"
#include "recomp/gx/gx_hle.h"
#include "recomp/menu_services.h"
#include "recomp/interp/present.h"
#include "recomp/pacing/pacing.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace port {

namespace {

// Slider positions 1 to 8 map to entries 0 to 7, so lookups subtract one; position 0 means Auto
// and has no entry. The values must ascend, because the nearest-size search relies on that to
// settle ties.
constexpr int kMenuSizes[8] = {75, 100, 125, 150, 175, 200, 250, 300};

// What the size slider and its self-test must remember from one frame to the next, as ImGui
// widgets themselves are redrawn from scratch.
struct SizeSlider {
    // Slider position chosen during a drag but not yet applied. Since 0 is a real choice (Auto),
    // -1 stands for none.
    int pending = -1;
    // 0 waits, 1 clicks the - and + buttons, 2 drags the slider, and -1 means finished.
    int testState = 0;
    // Counts draws of the slider within the current state, not seconds.
    int testStep = 0;
    // -1 while clicking +; then 0 and 1 for the two clicks on -. Reaching 2 ends the clicking.
    int testPhase = -1;
    // Total clicks on either button. It numbers the log lines and stops the + clicks after ten if
    // the size never reaches 300%.
    int testClicks = 0;
    int sizeBeforeDrag = 0;
};

// One instance shared by the slider and its self-test, created on first use.
SizeSlider& sizeSlider() {
    static SizeSlider s;
    return s;
}

void printFlush(const char* text) { port::detail::logLine(text); }

// Takes a widget's result directly. It never lowers the flag, so calls can follow one another in
// any order.
void markDirty(bool changed) {
    if (changed) settingsDirty() = true;
}

} // namespace

namespace detail {

// Zero or less is Auto. Otherwise the strict comparison keeps the earlier, smaller size on a tie:
// 225 is 25 away from both 200 and 250 and gives position 6, which is 200%.
int nearestMenuSizeIndex(int percent) {
    if (percent <= 0) return 0;
    int best = 1;
    for (int i = 2; i <= 8; ++i)
        if (std::abs(kMenuSizes[i - 1] - percent) < std::abs(kMenuSizes[best - 1] - percent)) best = i;
    return best;
}

// The width follows the picture's shape but never goes below 4:3. Scale 2 for a 1920 x 1080
// picture gives 960 lines and 1706.67 + 0.5, cut to 1707: "2x  (1707 x 960)". A tall 600 x 800
// window at scale 1 still gives 640 x 480. A height of 0 counts as 4:3, which avoids dividing by
// zero.
std::string renderResolutionLabel(int scale, int width, int height) {
    if (scale <= 0) return "Match window";
    const double aspect = height == 0 ? 4.0 / 3.0 : static_cast<double>(width) / height;
    const int lines = scale * 480;
    const int w = static_cast<int>(std::max(4.0 / 3.0, aspect) * lines + 0.5);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%dx  (%d x %d)", scale, w, lines);
    return buf;
}

// Each sample count is its own bit in supported, so 4 in the mask means 4x. With bits 1 and 4 set
// and 8 stored, the list is {1, 4}, 4x is selected, and the note says that 8x is not supported.
MsaaChoice msaaChoice(uint32_t supported, int stored, uint32_t inUse) {
    MsaaChoice c;
    // Added without asking the mask, so the list is never empty and the default selection of 0 is
    // a valid position.
    c.counts.push_back(1);
    for (int n : {2, 4, 8})
        if (supported & static_cast<uint32_t>(n)) c.counts.push_back(n);
    // The counts ascend, so the last match is the largest one that does not exceed the stored
    // value.
    for (size_t i = 0; i < c.counts.size(); ++i)
        if (c.counts[i] <= stored) c.selected = static_cast<int>(i);
    if (c.counts[c.selected] == stored) {
        c.note = "next launch";
    } else {
        // Thresholds rather than exact matches, so any count gets a label; 4 to 7, for instance,
        // reads "4x".
        const char* used = inUse < 2 ? "off" : inUse < 4 ? "2x" : inUse < 8 ? "4x" : "8x";
        char buf[128];
        std::snprintf(buf, sizeof buf, "%dx not supported by this graphics device; %s in use", stored, used);
        c.note = buf;
    }
    return c;
}

} // namespace detail

// ---- General ----

void applyRenderScale() { easel::set_window_scale(static_cast<float>(settings().video.resolution_scale)); }

// The position is what the General page casts to AspectMode, so new entries must follow that
// enum's numbering. Returns true only on a change, and value is untouched otherwise.
bool aspectCombo(int32_t& value) {
    static const char* const items[] = {"Original 4:3", "Match window", "16:9", "16:10", "21:9", "32:9"};
    int v = value;
    if (!comboIndex("Aspect ratio", &v, items, 6)) return false;
    value = v;
    return true;
}

// The position is stored as the setting itself: 0 for Auto, 1 for On, 2 for Off.
bool vrrCombo(int32_t& value) {
    static const char* const items[] = {"Auto (detect)", "On", "Off"};
    int v = value;
    if (!comboIndex("Variable refresh rate", &v, items, 3)) return false;
    value = v;
    return true;
}

// A new size is held back during a drag, because resizing the menu would move the slider under the
// mouse. The button clicks have no such problem and apply at once. Each call also advances the
// self-test by one step.
void drawMenuSizeSlider() {
    SizeSlider& st = sizeSlider();
    Settings& s = settings();
    // A stored percentage that is not in the table is shown at its nearest position, but it is not
    // rewritten unless the user applies a size.
    const int nearest = detail::nearestMenuSizeIndex(s.interface.menu_scale);
    // While dragging, the setting still has the old size, so the pending position has to be shown
    // or the handle would jump back.
    int shown = st.pending >= 0 ? st.pending : nearest;
    char format[64];
    // The text is formatted twice: snprintf turns the four percent signs into two, and the slider
    // turns those into one. For 150 the buffer holds "Auto (150%%)" and the screen shows "Auto
    // (150%)".
    if (shown == 0)
        std::snprintf(format, sizeof format, "Auto (%d%%%%)", autoMenuSizePercent());
    else
        std::snprintf(format, sizeof format, "%d%%%%", kMenuSizes[shown - 1]);
    // The values are positions 0 to 8, so typing a percentage would make no sense; the NoInput
    // flag prevents it.
    const bool changed =
        sliderInt("Menu size", &shown, 0, 8, format, ImGuiSliderFlags_AlwaysClamp | ImGuiSliderFlags_NoInput);
    // The rectangle and the held state describe the item drawn last, so they are taken before
    // anything else is drawn.
    const ImVec2 rmin = ImGui::GetItemRectMin(), rmax = ImGui::GetItemRectMax();
    const bool held = ImGui::IsItemActive();
    tooltip("This menu, its text and the other overlays (notices, the frame-rate counter). Auto: 100% at 1080p, 200% "
            "on a 4K screen,\n150% on a Steam Deck. Applies when the slider is released (or at once with - and +). A "
            "size too large\nfor the window is limited to the largest that fits.");
    // Becomes a slider position on the single frame when a size should take effect; -1 leaves the
    // setting alone.
    int apply = -1;
    // Three cases: held records the position, the first frame after release applies it once, and a
    // change without holding applies directly. Dragging from 100% to 200% ends with pending at 6;
    // the release clears it and sets apply to 6, which the table turns into 200.
    if (held) {
        if (st.pending < 0 || changed) st.pending = shown;
    } else if (st.pending >= 0) {
        apply = st.pending;
        st.pending = -1;
    } else if (changed) {
        apply = shown;
    }
    if (apply >= 0) {
        const int percent = apply == 0 ? 0 : kMenuSizes[apply - 1];
        // Letting go where the drag began, or picking the size already stored, changes nothing and
        // writes no log line.
        if (percent != s.interface.menu_scale) {
            s.interface.menu_scale = percent;
            settingsDirty() = true;
            const ImGuiIO& io = ImGui::GetIO();
            // The anchor is the slider's middle unless the mouse is valid and over this window, in
            // which case the mouse position is used.
            ImVec2 anchor((rmin.x + rmax.x) / 2, (rmin.y + rmax.y) / 2);
            if (ImGui::IsMousePosValid(&io.MousePos) && ImGui::IsWindowHovered(ImGuiHoveredFlags_RootAndChildWindows))
                anchor = io.MousePos;
            setRescaleAnchor(kMenuWindowTitle, anchor);
            if (percent == 0) {
                printFlush("[ui] menu size set to Auto\n");
            } else {
                detail::logLinef("[ui] menu size set to %d%%", percent);
            }
        }
    }
    // Gets the rectangle measured right after the slider, since the tooltip or a note could have
    // become the last item by now.
    menuSizeSelfTest(rmin.x, rmin.y, rmax.x, rmax.y);
    // Compares the size in effect with the chosen one. With 300% chosen and 200% in effect, the
    // note names 200%. Auto has no chosen size to compare with, so it is left out.
    if (nearest > 0 && menuSizePercent() < kMenuSizes[nearest - 1]) {
        char note[96];
        std::snprintf(note, sizeof note, "%d%% is the largest that fits this window", menuSizePercent());
        helpNote(note);
    }
}

// Moves one step per draw through waiting, clicking and dragging, feeding ImGui a fake mouse and
// logging the results. The environment variable is read once, so setting it later in the run has
// no effect.
void menuSizeSelfTest(float left, float top, float right, float bottom) {
    static const bool on = std::getenv("TK_MENU_SIZE_TEST") != nullptr;
    SizeSlider& st = sizeSlider();
    if (!on || st.testState < 0) return;
    ImGuiIO& io = ImGui::GetIO();
    ImVec2& mouse = menuMouseOverride();
    const float f = ImGui::GetFrameHeight();
    const float s = ImGui::GetStyle().ItemInnerSpacing.x;
    const float y = (top + bottom) / 2;
    // The - and + buttons are taken to be squares of frame height left of the slider. With a
    // height of 20, a spacing of 4 and the slider at 200, + is centred at 186 and - at 162.
    const float plusX = left - s - f / 2;
    const float minusX = plusX - s - f;
    // Takes the step before counting it up. A case that resets testStep to 0 therefore starts its
    // next round at step 0 on the following draw.
    const int step = st.testStep++;
    switch (st.testState) {
    case 0:
        // Lets 90 draws pass before the first click.
        if (step >= 89) {
            st.testState = 1;
            st.testStep = 0;
        }
        break;
    case 1:
        // The gaps matter: the mouse is placed two draws before the press so the button is
        // hovered, the release comes two draws later, and the check waits another 20 for the new
        // size to take effect.
        if (step == 0) {
            // Clicks + until the size reaches 300% or ten clicks are done, then turns to -.
            if (st.testPhase == -1 && (menuSizePercent() >= 300 || st.testClicks >= 10)) st.testPhase = 0;
            mouse = ImVec2(st.testPhase == -1 ? plusX : minusX, y);
        }
        if (step == 2) io.AddMouseButtonEvent(0, true);
        if (step == 4) io.AddMouseButtonEvent(0, false);
        if (step == 24) {
            // The button centres come from the current rectangle while the mouse has stayed put,
            // so this shows whether the button is still under the mouse after the menu changed
            // size.
            const bool onPlus = std::fabs(mouse.x - plusX) <= f / 2 && std::fabs(mouse.y - y) <= f / 2;
            const bool onMinus = std::fabs(mouse.x - minusX) <= f / 2 && std::fabs(mouse.y - y) <= f / 2;
            detail::logLinef("[ui-test] click %d: size %d%%, mouse %.0f,%.0f on %s", st.testClicks + 1,
                             menuSizePercent(), mouse.x, mouse.y, onPlus ? "+" : onMinus ? "-" : "neither button");
            st.testClicks++;
            st.testStep = 0;
            // Counts only once the phase has left -1: it goes from 0 to 1 after the first click on
            // - and to 2 after the second, which starts the drag.
            if (st.testPhase >= 0 && ++st.testPhase == 2) st.testState = 2;
        }
        break;
    case 2: {
        if (step == 0) {
            // Remembered before the press, as the reference for the checks during the drag.
            st.sizeBeforeDrag = menuSizePercent();
            mouse = ImVec2(left + 2, y);
        }
        if (step == 2) io.AddMouseButtonEvent(0, true);
        // Twenty even moves: step 4 goes a twentieth of the way and step 23 reaches the right
        // edge.
        if (step >= 4 && step <= 23) mouse = ImVec2(left + 2 + (right - left - 2) * (step - 3) / 20.0f, y);
        // One check halfway and one after the last move, both before the release at step 26. The
        // size in effect must still be the old one at each.
        if (step == 13 || step == 25) {
            detail::logLinef("[ui-test] dragging: size in effect %d%% (before %d%%), %s", menuSizePercent(),
                             st.sizeBeforeDrag,
                             menuSizePercent() == st.sizeBeforeDrag ? "unchanged" : "CHANGED DURING THE DRAG");
        }
        if (step == 26) io.AddMouseButtonEvent(0, false);
        if (step == 44) {
            detail::logLinef("[ui-test] released: size %d%%\n[ui-test] done", menuSizePercent());
            // A negative state makes later calls return at once, so the test runs one time per
            // program run.
            st.testState = -1;
            mouse = ImVec2(-1, -1);
        }
        break;
    }
    default: break;
    }
}

// Unlimited wins over matching the display, which wins over the chosen rate. The label, the
// disabled states and the notes all follow that order, and the stored rate is kept while one of
// the two boxes overrides it.
void drawFrameRateControls() {
    VideoSettings& v = settings().video;
    const float r = recomp::frame::displayRefreshRate();
    const int t = recomp::frame::targetRate();
    const bool vsync = recomp::frame::vsyncOn();
    char label[64];
    // This text replaces the number on the slider, so an overridden slider shows the rule in
    // effect and not its stored rate.
    if (v.unlimited_fps)
        std::snprintf(label, sizeof label, "Unlimited");
    else if (v.match_display_refresh)
        std::snprintf(label, sizeof label, "%d fps (display)", t);
    else if (v.target_fps > 30)
        std::snprintf(label, sizeof label, "%d fps", static_cast<int>(v.target_fps));
    else
        std::snprintf(label, sizeof label, "Original");
    // The slider's format is built here; a '%' from nowhere else reaches it.
    std::string format(label);
    // Advancing by two skips the pair just made. Advancing by one would find the same sign again
    // and never finish.
    for (size_t at = format.find('%'); at != std::string::npos; at = format.find('%', at + 2)) format.insert(at, "%");

    ImGui::BeginDisabled(v.unlimited_fps || v.match_display_refresh);
    markDirty(sliderField("Frame rate", v.target_fps, 30, 320, format.c_str()));
    // ImGui normally reports no hover for disabled items. The flag keeps the explanation available
    // when the slider is greyed out, which is when it is most needed.
    bool hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
    ImGui::EndDisabled();
    // A separate guard from the slider's: the box must stay usable while it is ticked itself, so
    // only the unlimited mode disables it.
    ImGui::BeginDisabled(v.unlimited_fps);
    markDirty(checkField("Match display refresh rate", v.match_display_refresh));
    hovered = hovered || ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
    ImGui::EndDisabled();
    markDirty(checkField("Unlimited frame rate", v.unlimited_fps));
    tooltip("Interpolated frames as fast as the PC can draw them: no frame-rate target, no frame\npacing and no cap below "
            "the display's refresh rate (the game itself still runs at 30).\nWith VSync on, the display's refresh rate "
            "still limits it (with G-SYNC the frame\nrate can then sit right at the refresh rate); turn VSync off for a "
            "truly unlimited\nrate. Uneven frame times can look less smooth than a paced target.");
    const float shown = v.unlimited_fps ? 0.0f : recomp::frame::shownRate(t);
    // True when the display is fast enough for the target but frames are shown more slowly. A
    // target of 45 shown at 30 on a 60 Hz screen qualifies. The half-frame margins keep 60 on a
    // 59.94 Hz screen from being reported.
    const bool uneven = !v.unlimited_fps && shown > 0 && r + 0.5f >= t && t - 0.5f > shown;
    // At most one note is placed beside the box. A refresh rate of zero or less counts as unknown
    // and leaves out the notes that depend on it.
    if (r > 0 && v.match_display_refresh) {
        ImGui::SameLine();
        ImGui::TextDisabled("(%.0f Hz)", r);
    } else if (vsync && r > 0 && t > r + 0.5f) {
        ImGui::SameLine();
        ImGui::TextDisabled("(VSync limits this to %.0f fps)", r);
    } else if (uneven) {
        ImGui::SameLine();
        ImGui::TextColored(ImVec4(1.0f, 0.75f, 0.4f, 1.0f), "(shown at %.0f fps on this %.0f Hz screen)", shown, r);
    }
    if (hovered) {
        // Starts empty so the tooltip below can print it without a test. At most one explanation
        // is added, under the same conditions as the notes beside the box.
        char extra[512] = "";
        if (vsync && r > 0 && t > r + 0.5f)
            std::snprintf(extra, sizeof extra,
                          "\n\nVSync is on: frames are limited to the display's %.0f Hz, so %d fps\nis not reached. Turn "
                          "VSync off (next launch) to go above it (with tearing).",
                          r, t);
        else if (uneven && recomp::frame::gamescopeDetected())
            std::snprintf(extra, sizeof extra,
                          "\n\nThe screen refreshes at %.0f Hz and %d fps does not divide it evenly, so frames are\nshown "
                          "at %.0f fps (an uneven rate would stutter). For %d fps, set the screen's refresh\nrate to %d Hz "
                          "in the Steam Quick Access menu (Performance > Refresh rate), or use\n\"Match display refresh "
                          "rate\".",
                          r, t, shown, t, t);
        else if (uneven)
            std::snprintf(extra, sizeof extra,
                          "\n\nVSync is on and the display refreshes at %.0f Hz: %d fps does not divide it evenly,\nso "
                          "frames are shown at %.0f fps (an uneven rate would stutter). Pick a rate that\ndivides the "
                          "refresh rate, set the display to a matching refresh rate, or turn\nVSync off (next launch).",
                          r, t, shown);
        ImGui::SetTooltip("30 fps is the game's own rate, drawn exactly as the console does.\nAbove 30, frames in between "
                          "are interpolated (the game still runs at 30):\nmovement, the camera, lights and effects are "
                          "blended between game frames,\nshown one game frame (33 ms) behind. Cuts and teleports are not "
                          "blended.\nMatch display refresh rate: the refresh rate of the monitor the window is on\n"
                          "(currently %.0f Hz).%s",
                          r, extra);
    }
    detail::drawVrrCombo(recomp::frame::fpsLabel());
}

namespace detail {

void drawVrrCombo(const char* nowLabel) {
    VideoSettings& v = settings().video;
    int vrr = v.vrr;
    if (vrrCombo(vrr)) {
        v.vrr = vrr;
        settingsDirty() = true;
    }
    // Refers to the item drawn last, the combo, so this has to stay ahead of the note.
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("For G-SYNC and FreeSync displays: frames follow an even schedule. With variable refresh, up to "
                          "a little\nbelow the refresh rate, dropping evenly when the PC cannot hold it; with fixed "
                          "refresh, the refresh\nrate or an even fraction of it (for example 120, 60, 40 fps at 120 Hz).\n"
                          "Auto: variable refresh is detected from the display's refresh timing%s.",
                          recomp::frame::vrrActive() ? " (detected)" : " (not detected so far)");
    // Beside the combo only when it fits: the label with a slow PC's reason is longer than the rest of the line.
    if (nowLabel && nowLabel[0]) besideNote(("now " + std::string(nowLabel)).c_str());
}

} // namespace detail

// Most changes raise the dirty flag where they are made. The render scale is also passed on at
// once, while VSync and anti-aliasing are only stored and carry a note about the next launch.
void drawVisualsGeneralPage() {
    Settings& s = settings();
    ImGui::SeparatorText("Menu");
    drawMenuSizeSlider();
    markDirty(checkField("Show \"Press F1\" hint at start", s.interface.start_hint));
    tooltip("A small notice in the top-left corner for the first seconds of play saying that F1\nopens this menu. It is "
            "not shown again in a session once the menu has been opened.");

    ImGui::SeparatorText("Frame rate and view");
    drawFrameRateControls();
    int32_t aspect = static_cast<int32_t>(s.video.aspect.load());
    if (aspectCombo(aspect)) {
        s.video.aspect = static_cast<AspectMode>(aspect);
        settingsDirty() = true;
    }
    tooltip("Shape of the 3D view. Original 4:3: as on the console, with black bars in a wider\nwindow. Match window: "
            "fills the window. The fixed ratios add black bars as needed.");
    markDirty(checkField("Keep HUD at 4:3", s.video.hud_keep_4x3));
    tooltip("On: the HUD stays where it is on a 4:3 screen, centred. Off: in widescreen the health\ncounter moves to the "
            "left edge and the Pokoscope to the right edge.");
    if (!s.video.hud_keep_4x3) helpNote("in-game HUD moves to the screen edges");
    markDirty(sliderField("Field of view", s.video.fov_scale, 0.75f, 1.5f, "%.2fx"));
    tooltip("Scales the camera's field of view (1 = original). Higher shows more of the room.");

    ImGui::SeparatorText("Resolution and display");
    // The render size has the picture's shape, which a fixed aspect ratio or 4:3 makes other than the window's.
    const EaselWindowSize size = easel_get_window_size();
    // Uses the framebuffer size, which is in pixels and can differ from the window's own units on
    // a scaled display.
    const std::string resLabel = detail::renderResolutionLabel(s.video.resolution_scale, size.fb_width, size.fb_height);
    std::string resFormat;
    // The label is handed over as a printf format, so any percent sign is doubled to print as
    // itself.
    for (char c : resLabel) {
        resFormat += c;
        if (c == '%') resFormat += '%';
    }
    if (sliderField("Render resolution", s.video.resolution_scale, 0, 8, resFormat.c_str())) {
        settingsDirty() = true;
        applyRenderScale();
    }
    tooltip("Internal resolution as a multiple of the console's 480 lines (1x = 640x480).\nMatch window: the window's own "
            "resolution. Higher is sharper and costs GPU time.");
    if (checkField("Fullscreen", s.video.fullscreen)) applyWindowSettings();
    tooltip("The game window fills the whole screen.");
    markDirty(checkField("VSync", s.video.vsync));
    ImGui::SetItemTooltip("Frames wait for the display's refresh: no tearing, but the frame rate is limited to\nthe "
                          "refresh rate. Applies on the next launch.%s",
                          recomp::frame::gamescopeDetected()
                              ? "\n\nUnder Gamescope (Steam Deck game mode) VSync is always on: Gamescope composites\nevery "
                                "frame, so there is no tearing to avoid."
                              : "");
    helpNote("next launch");

    // Rebuilt on each draw from what the device supports, what is stored and what is in use now.
    const detail::MsaaChoice msaa =
        detail::msaaChoice(easel_get_supported_sample_counts(), s.video.msaa, easel_get_sample_count());
    // The names own the text and the items point into it. All names must be in place before the
    // pointers are taken, because a growing vector moves its strings and would leave the pointers
    // dangling.
    std::vector<std::string> names;
    for (int n : msaa.counts) names.push_back(n == 1 ? "Off" : std::to_string(n) + "x");
    std::vector<const char*> items;
    for (const auto& n : names) items.push_back(n.c_str());
    int selected = msaa.selected;
    if (comboIndex("Anti-aliasing", &selected, items.data(), static_cast<int>(items.size()))) {
        // The list has gaps when a count is unsupported, so the position is translated: with {1,
        // 4}, position 1 stores 4.
        s.video.msaa = msaa.counts[static_cast<size_t>(selected)];
        settingsDirty() = true;
    }
    tooltip("Multisample anti-aliasing: smoother polygon edges. Higher settings cost more GPU time\nand memory. Applies on "
            "the next launch. Only the levels your graphics card supports\nwith the current graphics API are offered "
            "(Vulkan: 4x; Direct3D 12: 2x, 4x, 8x).");
    // Worked out again because the combo may just have changed the setting; the note computed
    // above would describe the old choice for one frame.
    helpNote(detail::msaaChoice(easel_get_supported_sample_counts(), s.video.msaa, easel_get_sample_count()).note.c_str());

    const int code = europeFeatureAvailability();
    ImGui::BeginDisabled(isUnavailable(code));
    static const char* const palItems[] = {"50 Hz (original PAL)", "60 Hz (PAL60)"};
    // The setting is a plain bool, so position 1 must remain the 60 Hz entry.
    int pal = s.video.pal60 ? 1 : 0;
    if (comboIndex("PAL refresh rate", &pal, palItems, 2)) {
        s.video.pal60 = pal == 1;
        settingsDirty() = true;
    }
    tooltip("European game only: the console's video timing, 50 Hz PAL or 60 Hz PAL60. The game\npaces itself with a "
            "timer, so its speed is the same either way.");
    availabilityNote(code);

    ImGui::SeparatorText("CRT filter");
    markDirty(crtSettingsUi());
}

// ---- Rendering ----

namespace {

// A framebuffer option frozen while enhanced lighting is in effect: shown off, not stored.
void frozenCheckbox(const char* label, Relaxed<bool>& field, bool enhanced, bool disabled, const std::string& tip) {
    // Disabled and enhanced are separate on purpose: an option greyed for another reason still
    // shows its stored value, while enhanced lighting makes it show as off.
    ImGui::BeginDisabled(disabled);
    bool v = enhanced ? false : static_cast<bool>(field);
    // The second test keeps the forced false from ever reaching the field, so the user's choice
    // returns when enhanced lighting is turned off.
    if (checkbox(label, &v) && !enhanced) {
        field = v;
        settingsDirty() = true;
    }
    tooltip(tip.c_str());
    ImGui::EndDisabled();
}

} // namespace

void drawRenderingPage() {
    RenderingSettings& r = settings().rendering;
    // Read once, so all the frozen options on the page agree within a frame.
    const bool e = recomp::enhancedSettingFwd();
    dimText("Hardware-accurate rendering. Everything is on by default for the best quality;");
    dimText("turn features off only if your PC needs the speed.");

    ImGui::SeparatorText("Color and depth");
    markDirty(checkField("Integer-accurate TEV", r.integer_tev));
    tooltip("Color-combiner math as on the GameCube (8-bit inputs, signed 11-bit registers, rounding\nafter every stage). "
            "Multi-stage shading comes out slightly darker. Tiny GPU cost.");
    const std::string offWhileEnhanced =
        e ? "\n\nOff while Enhanced lighting is on (F1 > Visuals > Enhanced lighting): its smooth\nper-pixel, colored-light, "
            "bloom and occlusion gradients would be cut into visible 6-bit\nsteps (and 5-bit in the game's full-screen "
            "RGB565 copy). Turn Enhanced lighting off to\nuse this option again; the setting itself is kept."
          : "";
    frozenCheckbox("EFB color depth (6-bit + dither)", r.efb_color_depth, e, e,
                   "The 6-bit framebuffer with ordered dither, and copies kept at their format's precision\n(the RGB565 "
                   "full-screen copy; RGB5A3 for the Dorvo painting). Off: smooth 8-bit color.\nNo real cost." +
                       offWhileEnhanced);
    ImGui::Indent();
    // Both options below refine the 6-bit framebuffer, so they need it on. Taken after that box is
    // drawn, so they follow a click on it in the same frame.
    const bool sixBitOff = e || !r.efb_color_depth;
    frozenCheckbox("6-bit blending", r.efb_blend_6bit, e, sixBitOff,
                   "Translucent things (the Pokoscope screen, health counter, room captions, glows) are\nstored in the "
                   "6-bit framebuffer after blending, as on the console. A few full-screen\npasses per frame." +
                       offWhileEnhanced);
    frozenCheckbox("Smooth color banding", r.smooth_banding, e, sixBitOff,
                   std::string("Each band of the 6-bit picture is drawn as the smooth average of its steps, with no\n"
                               "contour lines, blotches or grain. Off: exactly what the GameCube outputs (default).\nNo "
                               "measurable cost.") +
                       (e ? "\n\nNot used while Enhanced lighting is on: the 6-bit framebuffer is off then and\nthe "
                            "picture is plain 8-bit, with nothing left to smooth."
                          : ""));
    ImGui::Unindent();
    markDirty(checkField("Early depth for cut-out textures", r.early_z_alpha_depth));
    tooltip("Room geometry and Tamro test depth before texturing, so pixels the alpha test cuts out\nstill write depth as "
            "on the console. Off: the PC behavior. One extra depth-only draw per such draw.");

    ImGui::SeparatorText("Screen copies");
    markDirty(checkField("Display copy filter", r.display_copy_filter));
    tooltip("The console's vertical filter (and gamma) when the frame is copied to the TV image.\nOne extra full-screen "
            "pass.");
    markDirty(checkField("Texture copy filter", r.texture_copy_filter));
    tooltip("The same vertical filter on the game's screen copies. Off is sharper. Tiny GPU cost.");
    markDirty(checkField("EFB copies to RAM (accurate)", r.efb_copy_to_ram));
    tooltip("Screen copies are also kept in console memory format, so textures that read a copy in\nanother format (the "
            "shadow depth map read as an IA8 texture) get the console's exact bytes.\nAimed at the rare Tamro mouth and "
            "hose flicker. Off saves about 0.6 ms CPU per frame.");

    ImGui::SeparatorText("Timing");
    markDirty(checkField("Snapshot vertex data at draw time", r.vertex_snapshot));
    tooltip("Vertex data is copied when the game issues the draw; without it the Tamro mouth or the\nDraftmaw hose "
            "flickers now and then. Off saves 0.2 to 0.3 ms CPU per frame.\nAbove 30 fps (interpolation) vertex data is "
            "always snapshotted.");
    const bool timing = recomp::frame::presentTimingEnabled();
    ImGui::BeginDisabled(!timing);
    // Where the feature is unavailable, a throwaway false is drawn in place of the setting, so the
    // box looks off and the stored value stays as it was.
    if (timing) {
        markDirty(checkField("Keep GPU clocks up in menus", r.gpu_keep_warm));
    } else {
        bool temp = false;
        checkbox("Keep GPU clocks up in menus", &temp);
    }
    tooltip(timing ? "Filler GPU work keeps the GPU about as busy as in play while frames are light (a menu\nover a still "
                     "picture), which avoids slow first frames after the menu closes. Costs GPU\npower in menus, never "
                     "frame time; only active when recent frames had more than 3 ms of GPU work."
                   : "Filler GPU work keeps the GPU about as busy as in play while frames are light (a menu\nover a still "
                     "picture), which avoids slow first frames after the menu closes. Costs GPU\npower in menus, never "
                     "frame time; only active when recent frames had more than 3 ms of GPU work.\n\nNot available on "
                     "Linux: with NVIDIA's driver it made the game freeze.");
    ImGui::EndDisabled();

    ImGui::SeparatorText("Shadows (flashlight and lightning)");
    // The Enhanced lighting page reads this setting too: its flashlight map size can be chosen
    // only while this is on.
    markDirty(checkField("Shadow map at render resolution", r.shadow_render_resolution));
    tooltip("The light's depth map at the internal render resolution instead of the console's 640x480.\nWithout \"EFB "
            "copies to RAM\" the map always follows the render resolution.");
    markDirty(checkField("Widescreen shadows", r.shadow_widescreen));
    tooltip("The light's view is widened with the screen so shadows reach the edges at 16:9 and wider.\nNo cost; only "
            "matters in widescreen.");
    markDirty(checkField("Shadows at any distance", r.shadow_any_distance));
    tooltip("The shadow light's range covers everything in view instead of a distance band around\nTamro. No cost.");
}

} // namespace port
