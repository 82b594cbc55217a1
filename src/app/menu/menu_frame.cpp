// The settings menu's frame: key handling, the window with its tabs and actions, the notices and
// overlays drawn over the game, and the menu's test hooks.
#include "app/menu/menu.h"

#include "easel/card/card_api.h"
#include "easel/easel.h"
#include "easel/window.h"
#include "port/data_dirs.h"
#include "port/install_state.h"
#include "port/launch_options.h"
#include "port/log_line.h"
#include "port/menu_hooks.h"
#include "port/menu_scale.h"
#include "port/menu_widgets.h"
#include "port/settings/settings.h"
#include "port/texture_packs/texture_packs.h"
#include "port/update/updater.h"
#include "recomp/patches/cutscene_skip.h"
#include "recomp/devtools/dev_tools.h"
#include "recomp/core/frame_gate.h"
#include "recomp/gx/gx_hle.h"
#include "recomp/menu_services.h"
#include "recomp/interp/present.h"
#include "recomp/pacing/pacing.h"
#include "recomp/core/viewer_seam.h"

#include <SDL3/SDL.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace port {

namespace {

int64_t monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void printFlush(const char* line) { port::detail::logLine(line); }

// ---- notices ----

struct Notices {
    std::string lasting;       // for the whole run
    std::string folder;        // a folder that cannot be written, for kFolderSeconds
    std::string cards;         // a memory card folder that cannot be written, as long as the folder
    std::string settingsFile;  // a settings.ini no save can write, as long as the folder
    // Saves in a card folder that the card passes over for their names, each notice as long as the
    // folder ones from when the card was read.
    std::vector<std::pair<std::string, double>> misnamedSaves;
    double folderStart = -1.0;
    double updateStart = -1.0;
    double refreshStart = -1.0;
    double refreshPending = -1.0;
    double hintStart = -1.0;
    bool hintDone = false;
    bool refreshShown = false;
    float refreshShownRate = 0, refreshDisplay = 0;
    int refreshTarget = 0;
};

Notices& notices() {
    static Notices n;
    return n;
}

constexpr ImGuiWindowFlags kOverlayFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                           ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                           ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                                           ImGuiWindowFlags_NoMouseInputs | ImGuiWindowFlags_NoFocusOnAppearing |
                                           ImGuiWindowFlags_NoNav;

// Begins a notice window placed at a corner of the work area; End() must follow.
void beginNotice(const char* name, ImVec2 pos, ImVec2 pivot, float background, float alpha) {
    ImGui::SetNextWindowPos(pos, ImGuiCond_Always, pivot);
    ImGui::SetNextWindowBgAlpha(background);
    ImGui::PushStyleVar(ImGuiStyleVar_Alpha, std::clamp(alpha, 0.0f, 1.0f));
    ImGui::Begin(name, nullptr, kOverlayFlags | ImGuiWindowFlags_NoMove);
}

void endNotice() {
    ImGui::End();
    ImGui::PopStyleVar();
}

// The overlays a display frame drew, as words joined by commas.
struct Overlays {
    char words[48] = "";
    void add(const char* word) {
        if (!word) return;
        const size_t used = std::strlen(words);
        std::snprintf(words + used, sizeof words - used, "%s%s", used ? "," : "", word);
    }
};

// Each notice drawer says whether it drew its notice.
bool drawUpdateNotice() {
    Notices& n = notices();
    if (menuOpen() || !update::noticeWanted()) return false;
    const double now = ImGui::GetTime();
    const update::Status st = update::status();
    if (n.updateStart < 0) {
        n.updateStart = now;
        detail::logLinef("[update] notice shown: %s", st.release.version.c_str());
    }
    const double t = now - n.updateStart;
    if (t >= 12.0) return false;
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    const float off = 16.0f * menuScale();
    beginNotice("##update_toast", ImVec2(vp->WorkPos.x + vp->WorkSize.x - off, vp->WorkPos.y + vp->WorkSize.y - off),
                ImVec2(1, 1), 0.8f, t > 11.0 ? static_cast<float>(12.0 - t) : 1.0f);
    ImGui::Text("Update available: %s", st.release.version.c_str());
    ImGui::TextDisabled("F1 > Game to see what's new");
    endNotice();
    return true;
}

bool drawRefreshNotice() {
    Notices& n = notices();
    if (!recomp::frame::gamescopeDetected()) return false;
    const double now = ImGui::GetTime();
    if (!n.refreshShown) {
        const int target = recomp::frame::targetRate();
        const float display = recomp::frame::displayRefreshRate();
        const float shown = recomp::frame::shownRate(target);
        const bool uneven = !settings().video.unlimited_fps && recomp::frame::isPipelined() && shown > 0 && !menuOpen() &&
                            !(target > display + 0.5f) && !(shown >= target - 0.5f);
        if (!uneven) {
            n.refreshPending = -1.0;
            return false;
        }
        if (n.refreshPending < 0) n.refreshPending = now;
        if (now - n.refreshPending < 2.0) return false;
        n.refreshShown = true;
        n.refreshStart = now;
        n.refreshShownRate = shown;
        n.refreshDisplay = display;
        n.refreshTarget = target;
        detail::logLinef("[pacing] notice shown: %d fps shown at %.0f fps on a %.0f Hz screen (Gamescope)", target,
                         shown, display);
    }
    const double t = now - n.refreshStart;
    if (t >= 15.0 || menuOpen()) return false;
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    const float off = 16.0f * menuScale();
    beginNotice("##refresh_toast", ImVec2(vp->WorkPos.x + off, vp->WorkPos.y + vp->WorkSize.y - off), ImVec2(0, 1),
                0.8f, t > 14.0 ? static_cast<float>(15.0 - t) : 1.0f);
    ImGui::Text("Running at %.0f fps: %d fps doesn't divide the screen's %.0f Hz evenly.", n.refreshShownRate,
                n.refreshTarget, n.refreshDisplay);
    ImGui::TextDisabled("For %d fps, set Refresh rate to %d Hz in the Quick Access menu (Performance),", n.refreshTarget,
                        n.refreshTarget);
    ImGui::TextDisabled("or pick %.0f fps / \"Match display refresh rate\" in F1 > Visuals.", n.refreshDisplay);
    endNotice();
    return true;
}

bool drawStartHint() {
    Notices& n = notices();
    if (n.hintDone) return false;
    if (menuOpen()) {
        n.hintDone = true;
        return false;
    }
    if (!settings().interface.start_hint || recomp::frame::guestFrameCount() == 0) return false;
    const double now = ImGui::GetTime();
    if (n.hintStart < 0) {
        n.hintStart = now;
        printFlush("[ui] \"Press F1\" hint shown\n");
    }
    const double t = now - n.hintStart;
    if (t >= 8.0) {
        n.hintDone = true;
        return false;
    }
    const float alpha = t < 0.3 ? static_cast<float>(t / 0.3) : t > 7.0 ? static_cast<float>(8.0 - t) : 1.0f;
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    const float off = 16.0f * menuScale();
    beginNotice("##start_hint", ImVec2(vp->WorkPos.x + off, vp->WorkPos.y + off), ImVec2(0, 0), 0.7f, alpha);
    ImGui::TextUnformatted("Press F1 to open Settings");
    endNotice();
    return true;
}

constexpr double kFolderSeconds = 20.0;
constexpr double kSaveFailedSeconds = 10.0;

// Full strength, fading out over the last second of `seconds`.
float fadeOut(double t, double seconds) { return t > seconds - 1.0 ? static_cast<float>(seconds - t) : 1.0f; }

// One of the notices of what the player should put right, at the top centre from `y` down, over the
// menu too; its first line in the warning colour. Returns where the next one goes.
float drawTopNotice(const char* name, const std::string& text, float alpha, float y) {
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    const float off = 16.0f * menuScale();
    beginNotice(name, ImVec2(vp->WorkPos.x + vp->WorkSize.x * 0.5f, y), ImVec2(0.5f, 0), 0.9f, alpha);
    // Wrapped to fit small windows: the texts name whole paths.
    const float wrap = std::max(100.0f, std::min(vp->WorkSize.x - 4.0f * off, 560.0f * menuScale()));
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap);
    const size_t br = text.find('\n');
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1.0f, 0.55f, 0.45f, 1.0f));
    ImGui::TextWrapped("%s", text.substr(0, br).c_str());
    ImGui::PopStyleColor();
    if (br != std::string::npos) ImGui::TextWrapped("%s", text.substr(br + 1).c_str());
    ImGui::PopTextWrapPos();
    const float bottom = ImGui::GetWindowPos().y + ImGui::GetWindowSize().y;
    endNotice();
    return bottom + off * 0.5f;
}

// The lasting notice, a folder and a memory card folder that cannot be written and a settings.ini no
// save can write (the game's first 20 s), saves the card passes over for their names (20 s from when the
// card was read) and a failed save (10 s), one below the other; whether any was drawn.
bool drawTopNotices() {
    Notices& n = notices();
    const double now = ImGui::GetTime();
    float y = ImGui::GetMainViewport()->WorkPos.y + 16.0f * menuScale();
    bool drew = false;
    if (!n.lasting.empty()) {
        y = drawTopNotice("##lasting", n.lasting, 1.0f, y);
        drew = true;
    }
    for (const auto& [id, text] : {std::pair{"##folder", &n.folder}, std::pair{"##cards", &n.cards},
                                   std::pair{"##settings_file", &n.settingsFile}}) {
        if (text->empty()) continue;
        if (n.folderStart < 0) n.folderStart = now;
        const double t = now - n.folderStart;
        if (t < kFolderSeconds) {
            y = drawTopNotice(id, *text, fadeOut(t, kFolderSeconds), y);
            drew = true;
        }
    }
    for (std::string& text : easel::card::take_misnamed_save_notices()) n.misnamedSaves.emplace_back(std::move(text), now);
    for (size_t i = 0; i < n.misnamedSaves.size(); ++i) {
        const auto& [text, start] = n.misnamedSaves[i];
        const double t = now - start;
        if (t >= kFolderSeconds) continue;
        char id[32];
        std::snprintf(id, sizeof id, "##misnamed_saves%zu", i);
        y = drawTopNotice(id, text, fadeOut(t, kFolderSeconds), y);
        drew = true;
    }
    const double since = lastSaveFailureTime();
    if (since < 0 || lastSaveFailure().empty()) return drew;
    const double t = now - since;
    if (t >= kSaveFailedSeconds || t < 0) return drew;
    drawTopNotice("##save_failed", lastSaveFailure(), fadeOut(t, kSaveFailedSeconds), y);
    return true;
}

// ---- frame-rate overlay, log and frame tag ----

void drawFpsOverlay() {
    static uint64_t count = 0;
    static int64_t start = 0;
    static float shownRate = 0.0f;
    const int64_t now = monotonicNs();
    if (start == 0) start = now;
    ++count;
    if (now - start >= 500'000'000) {
        shownRate = static_cast<float>(static_cast<double>(count) / (static_cast<double>(now - start) / 1e9));
        count = 0;
        start = now;
    }
    const float s = menuScale();
    ImGui::SetNextWindowPos(ImVec2(8.0f * s, 8.0f * s), ImGuiCond_Always, ImVec2(0, 0));
    ImGui::SetNextWindowBgAlpha(0.4f);
    ImGui::Begin("##fps", nullptr, kOverlayFlags);
    ImGui::Text("%.0f fps", shownRate);
    if (const char* label = recomp::frame::fpsLabel(); label && label[0]) ImGui::TextDisabled("%s", label);
    ImGui::End();
}

void fpsLog() {
    static const bool on = std::getenv("TK_FPS_LOG") != nullptr;
    if (!on) return;
    static uint64_t count = 0;
    static int64_t start = monotonicNs();
    ++count;
    const int64_t now = monotonicNs();
    const double elapsed = static_cast<double>(now - start) / 1e9;
    if (elapsed < 2.0) return;
    detail::logLinef("[fps] %.1f phase %d", static_cast<double>(count) / elapsed, recomp::enhancedPerfAbPhase());
    count = 0;
    start = now;
}

void drawFrameTag() {
    const recomp::interp::PresentInfo info = recomp::interp::presentInfo();
    const uint32_t value = detail::frameTagValue(info.presentCount, static_cast<uint32_t>(info.shownTape), info.alpha);
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    const float c = 16.0f / std::max(1.0f, ImGui::GetIO().DisplayFramebufferScale.x);
    ImDrawList* dl = ImGui::GetForegroundDrawList();
    const ImVec2 o = vp->Pos;
    dl->AddRectFilled(o, ImVec2(o.x + 34 * c, o.y + c), IM_COL32(0, 0, 0, 255));
    auto cell = [&](int i) { dl->AddRectFilled(ImVec2(o.x + i * c, o.y), ImVec2(o.x + (i + 1) * c, o.y + c), IM_COL32_WHITE); };
    cell(0);
    for (int i = 0; i < 32; ++i)
        if (value & (0x80000000u >> i)) cell(i + 2);
}

// ---- the settings window ----

bool beginTab(const char* label) {
    int flags = 0;
    if (pendingTab() == label) {
        pendingTab().clear();
        flags = ImGuiTabItemFlags_SetSelected;
    }
    return ImGui::BeginTabItem(label, nullptr, flags);
}

bool beginSubTab(const char* label) { return ImGui::BeginTabItem(label, nullptr, subTabFlags(label)); }

// A page under the tab bars, scrolling on its own.
void page(void (*draw)()) {
    beginMenuPage();
    draw();
    endMenuPage();
}

void drawTabs() {
    if (!ImGui::BeginTabBar("tabs")) return;
    if (beginTab("Visuals")) {
        if (ImGui::BeginTabBar("visuals")) {
            if (beginSubTab("General")) {
                page(drawVisualsGeneralPage);
                ImGui::EndTabItem();
            }
            if (beginSubTab("Rendering")) {
                page(drawRenderingPage);
                ImGui::EndTabItem();
            }
            if (beginSubTab("Enhanced lighting")) {
                page(drawEnhancedLightingPage);
                ImGui::EndTabItem();
            }
            if (beginSubTab("Texture packs")) {
                beginMenuPage();
                if (drawTexturePacksPage()) settingsDirty() = true;
                endMenuPage();
                ImGui::EndTabItem();
            }
            ImGui::EndTabBar();
        }
        ImGui::EndTabItem();
    }
    if (beginTab("Sound")) {
        page(drawSoundPage);
        ImGui::EndTabItem();
    }
    if (beginTab("Controls")) {
        if (drawControlsTab()) settingsDirty() = true;
        ImGui::EndTabItem();
    }
    if (beginTab("Enhancements")) {
        drawEnhancementsTab();
        ImGui::EndTabItem();
    }
    if (beginTab("Game")) {
        page(drawGamePage);
        ImGui::EndTabItem();
    }
    ImGui::EndTabBar();
}

void restoreDefaults() {
    const bool saved = resetSettings();
    applyWindowSettings();
    if (!recomp::hiddenKorvathFlag() && !recomp::hiddenVariantChoiceEnabled()) {
        const bool pal = settings().enhancements.hidden_korvath_pal;
        const int code = pal ? europeanHiddenKorvathAvailability() : usaHiddenKorvathAvailability();
        if (code == 0) recomp::setDefaultHiddenVariant(pal ? 1 : 0);
    }
    // A reset whose save failed stays pending, so closing the menu tries again.
    if (saved)
        settingsDirty() = false;
    else
        saveMenuSettings();
}

void drawFooter() {
    if (button("Restore all defaults")) ImGui::OpenPopup("Restore defaults?");
    tooltip("Every setting in this menu (including controller bindings) goes back to its\nfirst-install default. Save "
            "files are not touched.");
    if (ImGui::BeginPopupModal("Restore defaults?", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        ImGui::TextUnformatted("Restore every setting to its default? This cannot be undone.");
        dimText("A few options (marked in their tooltips) apply on the next launch.");
        if (button("Restore defaults")) {
            restoreDefaults();
            ImGui::CloseCurrentPopup();
        }
        ImGui::SameLine();
        if (button("Cancel")) ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }
    ImGui::SameLine();
    if (button("Quit game")) ImGui::OpenPopup("Quit?");
    tooltip("Closes the game (asks first). Settings are saved; unsaved game progress is lost.");
    if (ImGui::BeginPopupModal("Quit?", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        ImGui::TextUnformatted("Quit Tamro's Korvath? Unsaved progress will be lost.");
        if (button("Quit")) {
            if (settingsDirty()) saveMenuSettings();
            requestQuit();
            ImGui::CloseCurrentPopup();
        }
        ImGui::SameLine();
        if (button("Cancel")) ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }
}

void drawSettingsWindow() {
    // The open menu takes the mouse wherever the pointer is, so that the input layer blocks the
    // game's pad from it: a press the pad shared, arriving with the pointer's move onto a widget,
    // would otherwise be taken back from the menu once the menu claimed the mouse.
    ImGui::SetNextFrameWantCaptureMouse(true);
    placeMenuWindow();
    menuIdCheckBeforeWindow();
    applyMenuMouseOverride();
    bool stillOpen = true;
    if (ImGui::Begin(kMenuWindowTitle, &stillOpen, kMenuWindowFlags)) {
        const ImGuiStyle& style = ImGui::GetStyle();
        setMenuPageFoot(style.ItemSpacing.y + 1.0f + style.ItemSpacing.y + ImGui::GetFrameHeight());
        ImGui::PushItemWidth(ImGui::GetWindowWidth() * 0.45f);
        drawTabs();
        ImGui::PopItemWidth();
        setMenuPageFoot(0.0f);
        ImGui::Separator();
        drawFooter();
        menuIdCheckInsideWindow();
    }
    ImGui::End();
    menuIdCheckAfterWindow();
    if (!stillOpen) setMenuOpen(false);
    if (!menuOpen() && settingsDirty()) saveMenuSettings();
}

bool backgroundMode() {
    static const bool background = !launchOptions().inputScript.empty() || std::getenv("TK_BACKGROUND") != nullptr;
    return background;
}

uint32_t gameFramesEnded() { return recomp::skip::frameCounter(); }

} // namespace

void initMenu() {
    loadSettings();
    registerUiScaleHandler(kUiScaleMenu);
    applyWindowSettings();
    setMenuFrameCounter(gameFramesEnded);
    setTexturePackFrameCounter(recomp::frame::guestFrameCount);
    setViewerOpenTest(recomp::viewer::isOpen);
    if (const char* tab = std::getenv("TK_MENU"); tab && *tab) {
        setMenuOpen(true);
        pendingTab() = tab;
    }
    if (menuIdCheckEnabled()) setMenuOpen(true);
    // The setup has logged it; an installed game starts without its window, so it is said here.
    notices().folder = unwritableFolderNotice();
    // The card folders belong to the release that runs, known from here on.
    notices().cards = unwritableCardFolderNotice(installState().runningRelease);
    if (!notices().cards.empty()) detail::logLine("[data] " + notices().cards);
    // Every change of the run would be lost at its end without a word on screen.
    notices().settingsFile = settingsFileNotice();
    if (!notices().settingsFile.empty()) detail::logLine("[settings] " + notices().settingsFile);
}

void setLastingNotice(const std::string& text) { notices().lasting = text; }

void applyWindowSettings() {
    easel::set_window_scale(static_cast<float>(settings().video.resolution_scale));
    if (SDL_Window* w = easel_get_sdl_window()) SDL_SetWindowFullscreen(w, settings().video.fullscreen);
    const bool background = backgroundMode();
    easel_set_pause_on_focus_lost(!background && settings().enhancements.pause_on_focus_loss);
    if (background) easel_set_background_input(true);
}

void handleMenuKey(const SDL_Event& ev) {
    if (bindingCaptureFilter(ev)) return;
    if (recomp::devKeyDown(ev)) return;
    if (ev.type != SDL_EVENT_KEY_DOWN || ev.key.repeat) return;
    if (ev.key.key == SDLK_F1)
        setMenuOpen(!menuOpen());
    else if (ev.key.key == SDLK_ESCAPE && menuOpen())
        setMenuOpen(false);
    if (!menuOpen() && settingsDirty()) saveMenuSettings();
}

void saveSettingsIfChanged() {
    if (settingsDirty()) saveMenuSettings();
}

int subTabFlags(const char* label) {
    if (!pendingSubTab().empty() && pendingSubTab() == label) {
        pendingSubTab().clear();
        return ImGuiTabItemFlags_SetSelected;
    }
    static const char* forced = std::getenv("TK_MENU_TAB");
    if (forced && std::strcmp(forced, label) == 0) return ImGuiTabItemFlags_SetSelected;
    return 0;
}

void applySettingsAtFrames() {
    static std::vector<detail::TimedSetting> pending = detail::parseTimedSettings(std::getenv("TK_SETTINGS_AT"));
    if (pending.empty()) return;
    const uint32_t n = recomp::gxFrameCount();
    for (auto it = pending.begin(); it != pending.end();) {
        if (it->frame > n) {
            ++it;
            continue;
        }
        // An environment switch: the settings file keeps the player's value.
        const bool known = overrideSetting(it->section, it->key, it->value);
        detail::logLinef("[settings] frame %u: %s.%s=%s%s", n, it->section.c_str(), it->key.c_str(), it->value.c_str(),
                         known ? "" : " (unknown key)");
        it = pending.erase(it);
    }
}

void drawMenu() {
    if (!ImGui::GetCurrentContext()) return;
    if (menuIdCheckEnabled()) ImGui::GetIO().IniFilename = nullptr;
    // What is drawn over the game, for the present record: a menu that opens or closes, or a notice, changes
    // the picture, which is then no fault of the game's.
    Overlays drawn;
    runMenuScript();
    applySettingsAtFrames();
    debugTexturePacks();
    drawn.add(recomp::drawSkipOverlay());
    recomp::applyAccuracySettings();
    recomp::applyEnhancedSettings();
    crtUpdate();
    if (settings().enhancements.show_fps) {
        drawFpsOverlay();
        drawn.add("fps");
    }
    fpsLog();
    if (recomp::devOverlays()) drawn.add("dev");
    static const bool frameTag = std::getenv("TK_FRAME_TAG") != nullptr;
    if (frameTag) {
        drawFrameTag();
        drawn.add("tag");
    }
    if (drawUpdateNotice()) drawn.add("update");
    if (drawRefreshNotice()) drawn.add("refresh");
    if (drawStartHint()) drawn.add("hint");
    if (drawTopNotices()) drawn.add("notice");
    if (menuOpen()) {
        drawSettingsWindow();
        drawn.add("menu");
    }
    easel_label_overlays(drawn.words);
}

namespace detail {

std::vector<TimedSetting> parseTimedSettings(const char* text) {
    // Groups are "frame:items", split as the click script's items are.
    std::vector<TimedSetting> out;
    for (const ClickItem& group : parseClickScript(text)) {
        const std::string& items = group.label;
        size_t pos = 0;
        while (pos <= items.size()) {
            size_t end = items.find(',', pos);
            if (end == std::string::npos) end = items.size();
            const std::string item = items.substr(pos, end - pos);
            pos = end + 1;
            const size_t dot = item.find('.');
            const size_t eq = item.find('=');
            if (dot == std::string::npos || eq == std::string::npos || eq < dot) continue;
            out.push_back({group.frame, item.substr(0, dot), item.substr(dot + 1, eq - dot - 1), item.substr(eq + 1)});
        }
    }
    return out;
}

uint32_t frameTagValue(uint32_t presentCount, uint32_t tape, float blend) {
    const long b = std::clamp(std::lround(blend * 255.0f), 0L, 255L);
    return (presentCount << 16) | ((tape & 0xFFu) << 8) | static_cast<uint32_t>(b);
}

} // namespace detail

} // namespace port
