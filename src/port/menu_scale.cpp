// Menu size and UI scale: the size rules, font and style rebuilds, per-window rescale and the
// "TKUiScale" ini entries.
#include "port/menu_scale.h"

#include "easel/imgui_glue.h"
#include "port/log_line.h"
#include "port/settings/settings.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

namespace port {

namespace {

// Turns the window size and the player's setting into a menu size in percent and fits fonts, style
// and windows to it. updateMenuScale, installed as the new-frame callback, computes the size, then
// rebuilds the fonts and the style. beginScaledWindow then compares that scale with the one its
// window last used and resizes the window when they differ. All of this shares the single state()
// record. The ini handler carries the window scales over to the next run, so it must be registered
// before ImGui reads its ini file.
constexpr int kSteps[] = {75, 100, 125, 150, 175, 200, 250, 300};
constexpr const char* kHandlerName = "TKUiScale";

// The two scales are kept apart so that a window not opened in this run still writes back the one
// it loaded. 0 means none.
struct WindowEntry {
    std::string name;
    float loaded = 0.0f; // from the ini file
    float last = 0.0f;   // last scale used this run
};

struct UiScaleState {
    int32_t mode = 0;
    bool registered = false;
    int size = 100;
    float scale = 1.0f;
    int lastAuto = 100;
    int lastFits = 300;
    ImFont* menuFont = nullptr;
    ImFont* largeFont = nullptr;
    // Pixel size and density of the current fonts; rebuildFonts does nothing while both still
    // match.
    float builtPixels = 0.0f;
    float builtDensity = 0.0f;
    bool haveBase = false;
    ImGuiStyle base;
    float appliedScale = 0.0f;
    std::unordered_map<ImGuiID, WindowEntry> windows;
    // Window that the anchor point belongs to, 0 for none.
    ImGuiID anchorWindow = 0;
    ImVec2 anchor{0.0f, 0.0f};
};

UiScaleState& state() {
    static UiScaleState s;
    return s;
}

// The variable is read once; unset, empty and "0" all mean no.
bool steamDeck() {
    static const bool on = [] {
        const char* v = std::getenv("SteamDeck");
        return v && v[0] && std::strcmp(v, "0") != 0;
    }();
    return on;
}

WindowEntry& entryFor(ImGuiID id, const char* name) {
    WindowEntry& e = state().windows[id];
    if (e.name.empty() && name) e.name = name;
    return e;
}

void* iniOpen(ImGuiContext*, ImGuiSettingsHandler*, const char* name) {
    // Uses the same hash as entryFor, so the loaded scale is found when the window opens. The
    // returned pointer is handed to iniLine and stays valid, since an unordered_map does not move
    // its elements when it grows.
    WindowEntry& e = state().windows[ImHashStr(name)];
    e.name = name;
    return &e;
}

void iniLine(ImGuiContext*, ImGuiSettingsHandler*, void* entry, const char* line) {
    float v = 0.0f;
    // Out-of-range values are ignored: the window then behaves as if it had none stored.
    if (std::sscanf(line, "Scale=%f", &v) == 1 && v > 0.1f && v < 10.0f) static_cast<WindowEntry*>(entry)->loaded = v;
}

void iniWrite(ImGuiContext*, ImGuiSettingsHandler* handler, ImGuiTextBuffer* out) {
    for (const auto& [id, e] : state().windows) {
        const float scale = e.last > 0.0f ? e.last : e.loaded;
        if (scale <= 0.0f || e.name.empty()) continue;
        out->appendf("[%s][%s]\nScale=%.3f\n\n", handler->TypeName, e.name.c_str(), scale);
    }
}

void rebuildFonts(float density, float scale) {
    UiScaleState& s = state();
    // The font is built in real pixels and shown smaller by FontGlobalScale. With density 2 and
    // scale 1.5 it is built at 39 pixels and drawn at 19.5 units, which keeps it sharp.
    const float px = std::round(density * 13.0f * scale);
    if (px == s.builtPixels && density == s.builtDensity && s.menuFont) return;
    ImGuiIO& io = ImGui::GetIO();
    // This frees the old fonts, so menuFont, largeFont and FontDefault all have to be set again
    // below.
    io.Fonts->ClearFonts();
    ImFontConfig cfg;
    cfg.SizePixels = px;
    cfg.OversampleH = cfg.OversampleV = 1;
    cfg.PixelSnapH = true;
    s.menuFont = io.Fonts->AddFontDefault(&cfg);
    ImFontConfig large = cfg;
    large.SizePixels = std::round(13.0f * scale * 1.5f * density);
    s.largeFont = io.Fonts->AddFontDefault(&large);
    io.FontDefault = s.menuFont;
    io.FontGlobalScale = 1.0f / density;
    // The base size follows the new default font at the next frame.
    ImGui::GetStyle().FontSizeBase = 0.0f;
    s.base.FontSizeBase = 0.0f;
    s.builtPixels = px;
    s.builtDensity = density;
}

void applyStyle(float scale) {
    UiScaleState& s = state();
    // The style is captured once, before the first scaling, and serves as the 100% original.
    if (!s.haveBase) {
        s.base = ImGui::GetStyle();
        s.haveBase = true;
    }
    if (scale == s.appliedScale) return;
    // Starts from the base each time, because ScaleAllSizes multiplies and rounds; scaling the
    // live style again would pile up errors.
    ImGuiStyle scaled = s.base;
    scaled.ScaleAllSizes(scale);
    scaled.SeparatorTextBorderSize = std::max(1.0f, std::round(s.base.SeparatorTextBorderSize * scale));
    scaled.MouseCursorScale = std::max(1.0f, s.base.MouseCursorScale * scale);
    // Taken from the live style, since rebuildFonts may just have reset it and the base can hold
    // an older value.
    scaled.FontSizeBase = ImGui::GetStyle().FontSizeBase;
    ImGui::GetStyle() = scaled;
    s.appliedScale = scale;
}

} // namespace

namespace detail {

// Picks the largest step not above the factor: 1.6 gives 150. The half percent absorbs float
// error, anything under 75 still gives 75, and the loop relies on kSteps being in rising order.
int snapDownPercent(float factor) {
    const float p = factor * 100.0f + 0.5f;
    int best = 75;
    for (int step : kSteps)
        if (static_cast<float>(step) <= p) best = step;
    return best;
}

// A tie goes to the lower step, so 225 gives 200.
int nearestStep(int percent) {
    int best = kSteps[0];
    for (int step : kSteps)
        if (std::abs(step - percent) < std::abs(best - percent)) best = step;
    return best;
}

// Takes the size the display asks for, limited by what fits. A 2560x1440 window at density 1 and
// display scale 1 asks for 1.33, which snaps to 125, while 300 would fit, so automatic gives 125.
MenuSize computeMenuSize(const MenuSizeInput& in) {
    const float w = in.width > 0.0f ? in.width : 1.0f;
    const float h = in.height > 0.0f ? in.height : 1.0f;
    const float density = (in.width > 0.0f && in.nativeWidth > 0.0f) ? in.nativeWidth / in.width : 1.0f;
    // The density is divided out because the fonts already account for it: display scale 2 at
    // density 2 counts as 1.
    const float displayTerm = in.displayScale > 0.0f ? in.displayScale / density : 1.0f;
    float g = std::max({1.0f, h / 1080.0f, displayTerm});
    if (in.steamDeck) g = std::max(g, 1.5f);
    if (in.mode == kUiScaleSetup) g = std::max(g, h / 600.0f);
    MenuSize out{};
    out.fits = snapDownPercent(std::min(w / 560.0f, h / 330.0f));
    out.autoSize = std::min(out.fits, snapDownPercent(g));
    // A chosen size is moved to the nearest step but still may not exceed what fits.
    out.size = in.setting > 0 ? std::min(out.fits, nearestStep(in.setting)) : out.autoSize;
    out.size = std::max(out.size, 75);
    out.density = density;
    return out;
}

Rect rescaleRect(const Rect& r, float k, float ax, float ay, float dw, float dh, bool keepAnchor) {
    const auto axis = [&](float pos, float size, float anchor, float display, float& outPos, float& outSize) {
        outSize = std::min(display, size * k);
        // Keeps the anchor at the same relative place in the window. With position 100, size 200,
        // anchor 200 and k 1.5, the size becomes 300 and the position 50.
        outPos = anchor - (anchor - pos) * k;
        // With an anchor the window is cut at the display's edge; otherwise the clamp below would
        // move it and the anchor would slip.
        if (keepAnchor && outPos >= 0.0f && outPos < display) outSize = std::min(outSize, display - outPos);
        outPos = std::clamp(outPos, 0.0f, std::max(display - outSize, 0.0f));
    };
    Rect out;
    axis(r.x, r.w, ax, dw, out.x, out.w);
    axis(r.y, r.h, ay, dh, out.y, out.h);
    return out;
}

float storedScale(const std::string& window) {
    auto it = state().windows.find(ImHashStr(window.c_str()));
    if (it == state().windows.end()) return 0.0f;
    return it->second.last > 0.0f ? it->second.last : it->second.loaded;
}

// Clears registered too, so the next registerUiScaleHandler call installs everything again.
void resetUiScale() { state() = UiScaleState{}; }

} // namespace detail

// The mode is taken on every call, the rest only on the first, so an ImGui context has to exist by
// then for window scales to be stored.
void registerUiScaleHandler(int32_t mode) {
    UiScaleState& s = state();
    s.mode = mode;
    if (s.registered) return;
    s.registered = true;
    if (ImGui::GetCurrentContext()) {
        ImGuiSettingsHandler h;
        h.TypeName = kHandlerName;
        h.TypeHash = ImHashStr(kHandlerName);
        h.ReadOpenFn = iniOpen;
        h.ReadLineFn = iniLine;
        h.WriteAllFn = iniWrite;
        ImGui::AddSettingsHandler(&h);
    }
    easel::imgui::set_new_frame_callback(updateMenuScale);
}

void updateMenuScale(const EaselWindowSize* m) {
    UiScaleState& s = state();
    detail::MenuSizeInput in{};
    in.width = m ? static_cast<float>(m->width) : 0.0f;
    in.height = m ? static_cast<float>(m->height) : 0.0f;
    in.nativeWidth = m ? static_cast<float>(m->native_fb_width) : 0.0f;
    in.displayScale = m ? m->scale : 0.0f;
    in.mode = s.mode;
    in.steamDeck = steamDeck();
    in.setting = settings().interface.menu_scale;
    const detail::MenuSize r = detail::computeMenuSize(in);
    s.lastAuto = r.autoSize;
    s.lastFits = r.fits;
    if (r.size != s.size || s.menuFont == nullptr) {
        char text[160];
        std::snprintf(text, sizeof text, "[ui] menu size %d%% (%s; auto %d%%, fits %d%%; window %.0fx%.0f, display scale %.2f)",
                      r.size, in.setting > 0 ? "set" : "auto", r.autoSize, r.fits, in.width, in.height,
                      static_cast<double>(in.displayScale));
        detail::logLine(text);
    }
    s.size = r.size;
    s.scale = static_cast<float>(r.size) / 100.0f;
    // Size and scale are updated even without a context; fonts and style need one.
    if (!ImGui::GetCurrentContext()) return;
    // Fonts come first, because applyStyle copies the font size that this call may reset.
    rebuildFonts(r.density, s.scale);
    applyStyle(s.scale);
}

float menuScale() { return state().scale; }
ImFont* largeMenuFont() { return state().largeFont; }
int autoMenuSizePercent() { return state().lastAuto; }
int menuSizePercent() { return state().size; }

// Names the point, in display coordinates, that stays in place at the window's next rescale. Only
// one window can hold the anchor, so a later call replaces it.
void setRescaleAnchor(const char* window, const ImVec2& point) {
    state().anchorWindow = ImHashStr(window);
    state().anchor = point;
}

// Call it right before ImGui::Begin of the same window, since the SetNextWindow calls apply to
// whichever window begins next.
void beginScaledWindow(const char* name, const ImVec2& baseSize, const ImVec2& baseMinSize) {
    UiScaleState& s = state();
    const ImGuiID id = ImHashStr(name);
    WindowEntry& e = entryFor(id, name);
    const float sc = s.scale;
    const ImVec2 d = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowSize(ImVec2(std::min(d.x, baseSize.x * sc), std::min(d.y, baseSize.y * sc)),
                             ImGuiCond_FirstUseEver);
    ImVec2 smallest(std::min(d.x, baseMinSize.x * sc), std::min(d.y, baseMinSize.y * sc));

    // The scale the current rectangle was made for: last used, else stored, else 1.
    const float r0 = e.last > 0.0f ? e.last : (e.loaded > 0.0f ? e.loaded : 1.0f);
    const bool differs = std::fabs(r0 - sc) > 0.001f;
    ImGuiWindow* w = ImGui::FindWindowByName(name);
    detail::Rect rect{};
    bool rescale = false, exists = w != nullptr;
    ImVec2 scroll{0.0f, 0.0f};
    if (exists) {
        rect = {w->Pos.x, w->Pos.y, w->Size.x, w->Size.y};
        scroll = w->Scroll;
        rescale = differs;
    } else if (ImGuiWindowSettings* ws = ImGui::FindWindowSettingsByID(id)) {
        rect = {static_cast<float>(ws->Pos.x), static_cast<float>(ws->Pos.y), static_cast<float>(ws->Size.x),
                static_cast<float>(ws->Size.y)};
        // A window not yet created this run is rescaled from its ini rectangle; a zero size there
        // means there is nothing to rescale.
        rescale = ws->Size.x > 0 && ws->Size.y > 0 && differs;
    }
    bool placed = exists;
    ImVec2 pos(rect.x, rect.y);
    if (rescale) {
        const float k = sc / r0;
        float ax = rect.x + rect.w / 2, ay = rect.y + rect.h / 2;
        // Only a live window uses the anchor; otherwise it grows around its centre.
        const bool anchored = s.anchorWindow == id && exists;
        if (anchored) {
            ax = s.anchor.x;
            ay = s.anchor.y;
        }
        const detail::Rect out = detail::rescaleRect(rect, k, ax, ay, d.x, d.y, anchored);
        pos = ImVec2(out.x, out.y);
        placed = true;
        ImGui::SetNextWindowPos(pos, ImGuiCond_Always);
        ImGui::SetNextWindowSize(ImVec2(out.w, out.h), ImGuiCond_Always);
        // Scaling the scroll as well keeps the same content in view.
        if (exists) ImGui::SetNextWindowScroll(ImVec2(scroll.x * k, scroll.y * k));
        ImGui::MarkIniSettingsDirty();
    } else if (exists) {
        // With no rescale the window is only pulled back inside: at x 600 and 300 wide on an 800
        // wide display it moves to 500.
        pos.x = std::clamp(rect.x, 0.0f, std::max(d.x - std::min(d.x, rect.w), 0.0f));
        pos.y = std::clamp(rect.y, 0.0f, std::max(d.y - std::min(d.y, rect.h), 0.0f));
        if (pos.x != rect.x || pos.y != rect.y) ImGui::SetNextWindowPos(pos, ImGuiCond_Always);
    }
    // The smallest size never reaches past the display's edge from where the window is: a window that a
    // rescale ended at the edge, to keep the pointer on what it pressed, is not pushed off it a frame later.
    if (placed) {
        smallest.x = std::min(smallest.x, std::max(d.x - pos.x, 0.0f));
        smallest.y = std::min(smallest.y, std::max(d.y - pos.y, 0.0f));
    }
    ImGui::SetNextWindowSizeConstraints(smallest, d);
    // The anchor serves one rescale. This has to run before last is updated, which ends the
    // difference and keeps later frames from rescaling again.
    if (e.last != sc && s.anchorWindow == id) s.anchorWindow = 0;
    e.last = sc;
}

} // namespace port
