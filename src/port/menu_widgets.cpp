// The settings menu's widgets, scripted clicks and the menu-ID self-test.
#include "port/menu_widgets.h"

#include "port/install_state.h"
#include "port/log_line.h"
#include "port/menu_hooks.h"
#include "port/menu_scale.h"
#include "port/menu_state.h"

#include <imgui_internal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace port {

namespace {

// ---- scripted clicks ----

struct ClickScript {
    std::deque<detail::ClickItem> queue;
    // -1 while the front entry's widget is still being looked for, 0 once it is found, then one
    // more for each time it is drawn.
    int step = -1;
    ImGuiID id = 0;
    // ImGui frame in which the found widget was last drawn; runMenuScript uses it to notice that
    // the widget has gone.
    int lastSeen = 0;
};

// TK_MENU_CLICK is parsed once, at the first call; when it is unset the queue starts empty.
ClickScript& script() {
    static ClickScript s = [] {
        ClickScript c;
        for (auto& item : detail::parseClickScript(std::getenv("TK_MENU_CLICK"))) c.queue.push_back(item);
        return c;
    }();
    return s;
}

bool clickLog() {
    static const bool on = std::getenv("TK_MENU_CLICK_LOG") != nullptr;
    return on;
}

std::atomic<uint32_t (*)()> gFrameCounter{nullptr};

// Ends the front entry. Resetting step makes the next entry search by label again instead of by
// the old widget's ID.
void finishClick(const std::string& text) {
    ClickScript& s = script();
    detail::logLinef("[menu-click] %s frame %u", text.c_str(), menuFrameCount());
    if (!s.queue.empty()) s.queue.pop_front();
    s.step = -1;
}

// ---- recording for tests ----

bool gRecord = false;

// ---- menu-ID self-test ----

struct IdCheckPage {
    const char* tab;
    const char* sub;
};
// An empty sub marks a page without second-level tabs. kIdCheckPageCount must equal the number of
// rows, since it bounds the sweep's index.
constexpr IdCheckPage kIdCheckPages[] = {
    {"Visuals", "General"},      {"Visuals", "Rendering"},       {"Visuals", "Enhanced lighting"},
    {"Visuals", "Texture packs"}, {"Sound", ""},                 {"Controls", "Ports"},
    {"Controls", "Bindings"},    {"Controls", "Analog"},         {"Controls", "DSU"},
    {"Enhancements", "General"}, {"Enhancements", "Gameplay"},   {"Enhancements", "Silly"},
    {"Enhancements", "Unused content"}, {"Enhancements", "Debug"}, {"Game", ""},
};
constexpr int kIdCheckPageCount = 15;
// Fractions of the page's inner width at which each probe row places the mouse.
constexpr float kProbeColumns[4] = {0.05f, 0.3f, 0.6f, 0.88f};

struct IdCheck {
    // -1 until menuIdCheckAfterWindow starts the sweep, then an index into kIdCheckPages.
    int page = -1;
    // Frames left for the page to settle before probing starts.
    int wait = 0;
    // Position in the probe grid: the column is probe % 4, the row probe / 4.
    int probe = 0;
    float scroll = 0.0f;
    int scrollStep = 0;
    ImRect inner;
    float maxScroll = 0.0f;
    bool shotLogged = false;
    // Frames left in which the mouse rests on a conflict while the ID stack tool works out its
    // path.
    int countdown = 0;
    ImGuiID conflictId = 0;
    ImVec2 conflictPos{0, 0};
    std::vector<ImGuiID> reported;
    int count = 0;
    ImVec2 mouse{-1, -1};
    // The last four mouse positions, newest first.
    ImVec2 history[4] = {{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}};
    bool done = false;
};

IdCheck& idCheck() {
    static IdCheck c;
    return c;
}

void moveSimulatedMouse(IdCheck& c, ImVec2 pos) {
    for (int i = 3; i > 0; --i) c.history[i] = c.history[i - 1];
    c.history[0] = pos;
    c.mouse = pos;
}

// Only the top-level tab is requested here; menuIdCheckInsideWindow picks the second level when
// wait has fallen from 65 to 57.
void selectIdCheckPage(IdCheck& c, int page) {
    pendingTab() = kIdCheckPages[page].tab;
    c.scroll = 0.0f;
    c.scrollStep = 0;
    c.probe = 0;
    c.wait = 65;
    c.shotLogged = false;
}

void printFlush(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void printFlush(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    detail::logLineV(fmt, ap);
    va_end(ap);
}

} // namespace

// ---- widgets ----

bool checkbox(const char* label, bool* value) {
    const bool toggled = ImGui::Checkbox(label, value);
    // Must directly follow the widget, because noteMenuItem reads ImGui's last item.
    noteMenuItem(label);
    return toggled;
}

bool button(const char* label) {
    const bool pressed = ImGui::Button(label);
    noteMenuItem(label);
    return pressed;
}

bool smallButton(const char* label) {
    const bool pressed = ImGui::SmallButton(label);
    noteMenuItem(label);
    return pressed;
}

// The step is one unit of the last decimal shown: "%.2f" gives 0.01, "%.0f" and "%d" give 1. A
// null format or one without a conversion also gives 1.
float formatStep(const char* format) {
    if (!format) return 1.0f;
    const char* conv = nullptr;
    for (const char* p = format; *p; ++p) {
        if (*p != '%') continue;
        // "%%" prints a percent sign and is no conversion, so both characters are skipped.
        if (p[1] == '%') {
            ++p;
            continue;
        }
        conv = p;
        break;
    }
    if (!conv) return 1.0f;
    const char* dot = std::strchr(conv, '.');
    if (!dot) return 1.0f;
    int n = 0;
    for (const char* d = dot + 1; *d >= '0' && *d <= '9'; ++d) n = n * 10 + (*d - '0');
    return static_cast<float>(std::pow(10.0, -n));
}

int stepButtons(const char* label) {
    // The label scopes the IDs; otherwise the buttons of all sliders in a window would share
    // "-##step" and "+##step".
    ImGui::PushID(label);
    // Read before the buttons are drawn, since a width set for the next item would be used up by
    // the first of them.
    const float w = ImGui::CalcItemWidth();
    const float h = ImGui::GetFrameHeight();
    const float s = ImGui::GetStyle().ItemInnerSpacing.x;
    const bool minus = ImGui::Button("-##step", ImVec2(h, h));
    ImGui::SameLine(0.0f, s);
    const bool plus = ImGui::Button("+##step", ImVec2(h, h));
    ImGui::SameLine(0.0f, s);
    ImGui::PopID();
    // The slider gives up the room of both buttons, so the row keeps the usual width: with w 200,
    // h 20 and s 4 it gets 152. This holds for the next item only, so the slider must follow at
    // once.
    ImGui::SetNextItemWidth(std::max(h, w - 2.0f * (s + h)));
    return plus ? 1 : minus ? -1 : 0;
}

bool sliderFloat(const char* label, float* value, float min, float max, const char* format, int flags) {
    const int d = stepButtons(label);
    bool changed = ImGui::SliderFloat(label, value, min, max, format, flags);
    // Only recorded, not passed to noteMenuItem, so click scripts cannot press sliders.
    detail::noteDrawnItem(label);
    if (d != 0) {
        *value = detail::steppedFloat(*value, d, min, max, format);
        changed = true;
    }
    return changed;
}

bool sliderInt(const char* label, int* value, int min, int max, const char* format, int flags) {
    const int d = stepButtons(label);
    bool changed = ImGui::SliderInt(label, value, min, max, format, flags);
    detail::noteDrawnItem(label);
    if (d != 0) {
        // Widened to 64 bits so that a step from the largest or smallest int cannot overflow
        // before the clamp.
        const int64_t v = int64_t{*value} + d;
        *value = static_cast<int>(std::clamp<int64_t>(v, std::min(min, max), std::max(min, max)));
        changed = true;
    }
    return changed;
}

void helpNote(const char* text) {
    // Holds up to 253 bytes of text besides the parentheses and the terminator; longer text is
    // cut.
    char buf[256];
    std::snprintf(buf, sizeof buf, "(%s)", text);
    besideNote(buf);
}

void besideNote(const char* text) {
    // Moves the cursor back to the widget's line first, so the width measured next is what remains
    // beside it. A note that does not fit goes wrapped on a line of its own.
    ImGui::SameLine();
    if (ImGui::CalcTextSize(text).x <= ImGui::GetContentRegionAvail().x) {
        ImGui::TextDisabled("%s", text);
        return;
    }
    ImGui::NewLine();
    dimWrappedText(text);
}

void availabilityNote(int code) {
    // Closes the BeginDisabled the caller must have opened, so the note itself is drawn outside
    // the disabled block.
    ImGui::EndDisabled();
    if (const char* text = availabilityMessage(code)) helpNote(text);
}

void openForMenuScript() {
    // Call right before a collapsible item. It is forced open so that the widgets inside are drawn
    // and can be clicked or probed.
    if (menuIdCheckEnabled() || menuScriptItemDue()) ImGui::SetNextItemOpen(true, ImGuiCond_Always);
}

ImVec2& menuMouseOverride() {
    static ImVec2 pos{-1.0f, -1.0f};
    return pos;
}

void applyMenuMouseOverride() {
    const ImVec2 pos = menuMouseOverride();
    // A negative x means that no override is set.
    if (pos.x < 0.0f) return;
    ImGui::GetIO().MousePos = pos;
    // ImGui chose the hovered window from the real mouse position, so it has to be worked out
    // again for the new one.
    ImGui::UpdateHoveredWindowAndCaptureFlags(pos);
}

const std::string& menuIdCheckMode() {
    static const std::string mode = [] {
        const char* v = std::getenv("TK_MENU_ID_CHECK");
        return std::string(v ? v : "");
    }();
    return mode;
}

// Unset, empty and "0" all mean off.
bool menuIdCheckEnabled() { return !menuIdCheckMode().empty() && menuIdCheckMode() != "0"; }

// ---- scripted clicks ----

void setMenuFrameCounter(uint32_t (*counter)()) { gFrameCounter.store(counter); }

// Without a counter the frame stays 0, so only entries for frame 0 come due.
uint32_t menuFrameCount() {
    uint32_t (*counter)() = gFrameCounter.load();
    return counter ? counter() : 0;
}

// Only the front entry counts: a later entry with a smaller frame number still waits its turn.
bool menuScriptItemDue() {
    const ClickScript& s = script();
    return !s.queue.empty() && menuFrameCount() >= s.queue.front().frame;
}

void noteMenuItem(const char* label) {
    detail::noteDrawnItem(label);
    if (!menuScriptItemDue()) return;
    ClickScript& s = script();
    // A copy, because finishClick removes the entry that owns the label.
    const std::string front = s.queue.front().label;
    if (clickLog()) printFlush("[menu-click] seen '%s' (waiting for '%s')\n", label, front.c_str());
    const ImGuiID id = ImGui::GetItemID();
    // The label is compared only to find the widget. After that the ID decides, so another widget
    // with the same label cannot advance the click.
    if (s.step < 0) {
        if (!detail::clickLabelMatches(front, label)) return;
    } else if (id != s.id) {
        return;
    }
    s.lastSeen = ImGui::GetFrameCount();
    if (s.step < 0) {
        // Brings the widget into view before it is pressed, and leaves the following frames for
        // the scroll to take effect.
        ImGui::SetScrollHereY(0.5f);
        s.id = id;
        s.step = 0;
        return;
    }
    // Drawn once per frame, the widget is found in frame 0, activated in frame 3 and finished in
    // frame 5. ActivateItemByID takes effect in the next frame, hence the wait after it.
    const int old = s.step++;
    if (old == 2) ImGui::ActivateItemByID(id);
    if (old == 4) finishClick(front);
}

void runMenuScript() {
    if (!menuScriptItemDue()) return;
    ClickScript& s = script();
    const std::string label = s.queue.front().label;
    // From step 3 on the widget has been activated. If it then stays undrawn for three frames, for
    // example because the click closed its page, the entry is ended here, or it would block the
    // queue for good.
    if (s.step >= 3 && ImGui::GetFrameCount() - s.lastSeen >= 3) {
        finishClick(label + " (gone after the click)");
        return;
    }
    // The commands "close" and "open=" have five characters, so nothing shorter can be one. Other
    // labels are left to noteMenuItem.
    if (label.size() < 5) return;
    if (label.rfind("open=", 0) == 0) {
        setMenuOpen(true);
        const std::string rest = label.substr(5);
        const size_t slash = rest.find('/');
        // "open=Controls/DSU" gives the tab Controls and the second level DSU; without a slash the
        // whole rest is the tab.
        pendingTab() = rest.substr(0, slash);
        if (slash != std::string::npos) {
            pendingSubTab() = rest.substr(slash + 1);
            if (pendingTab() == "Controls") {
                // Static, so the pointer given to setControlsTab stays valid after this function
                // returns.
                static std::string controlsTab;
                controlsTab = pendingSubTab();
                setControlsTab(controlsTab.c_str());
            }
        }
        finishClick(label);
    } else if (label == "close") {
        setMenuOpen(false);
        if (settingsDirty()) saveMenuSettings();
        finishClick("close");
    }
}

namespace detail {

// "120:open=Sound;300:close" gives two entries, for frames 120 and 300. The first colon ends the
// frame number, so a label may hold further colons but no semicolon.
std::vector<ClickItem> parseClickScript(const char* text) {
    std::vector<ClickItem> out;
    if (!text) return out;
    const std::string all(text);
    size_t pos = 0;
    while (pos <= all.size()) {
        size_t end = all.find(';', pos);
        if (end == std::string::npos) end = all.size();
        const std::string item = all.substr(pos, end - pos);
        pos = end + 1;
        const size_t colon = item.find(':');
        // Skips empty items, such as the one after a trailing semicolon, and items without a
        // colon.
        if (item.empty() || colon == std::string::npos) continue;
        ClickItem c;
        // Parsing stops at the colon; an item without leading digits gets frame 0.
        c.frame = static_cast<uint32_t>(std::strtoul(item.c_str(), nullptr, 10));
        c.label = item.substr(colon + 1);
        out.push_back(c);
    }
    return out;
}

float steppedFloat(float value, int direction, float min, float max, const char* format) {
    const double step = formatStep(format);
    // Steps on the grid of shown decimals rather than from the raw value: with "%.2f", 0.526 goes
    // up to 0.54 (53.6 rounds to 54) and down to 0.52.
    const double v = std::round(static_cast<double>(value) / step + direction) * step;
    return std::clamp(static_cast<float>(v), std::min(min, max), std::max(min, max));
}

bool clickLabelMatches(const std::string& scripted, const char* widget) {
    // When both texts hold "###", only the part from there on is compared, as ImGui does for IDs,
    // so a label whose visible text changes still matches. Otherwise the texts must be equal.
    const char* w = std::strstr(widget, "###");
    const size_t s = scripted.find("###");
    if (scripted.size() >= 3 && s != std::string::npos && w) return scripted.compare(s, std::string::npos, w) == 0;
    return scripted == widget;
}

void setClickScript(const std::vector<ClickItem>& items) {
    ClickScript& s = script();
    s.queue.assign(items.begin(), items.end());
    // Drops a half-finished click, which would otherwise carry on against the new front entry.
    s.step = -1;
    s.id = 0;
}

size_t pendingClicks() { return script().queue.size(); }

void recordItems(bool on) {
    gRecord = on;
    // Turning recording off clears the list too, so read it before that.
    drawnItems().clear();
}

std::vector<DrawnItem>& drawnItems() {
    static std::vector<DrawnItem> items;
    return items;
}

void noteDrawnItem(const char* label) {
    if (!gRecord) return;
    // Reads ImGui's last item, so the call must come before another item is drawn.
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    drawnItems().push_back({label, (ImGui::GetItemFlags() & ImGuiItemFlags_Disabled) != 0, a.x, a.y, b.x, b.y});
}

} // namespace detail

// ---- menu-ID self-test ----

void menuIdCheckBeforeWindow() {
    IdCheck& c = idCheck();
    if (!menuIdCheckEnabled() || c.done) return;
    // Before the sweep starts there is no simulated position, and the real mouse is left alone.
    if (c.page >= 0) {
        ImGui::GetIO().MousePos = c.mouse;
        ImGui::UpdateHoveredWindowAndCaptureFlags(c.mouse);
    }
    const ImVec2 d = ImGui::GetIO().DisplaySize;
    const float w = std::min(d.x - 16.0f, kMenuWindowSize.x * menuScale());
    // As tall as the display allows: the stated 400 only where the display has room for it.
    const float h = std::max(1.0f, std::min(d.y - 16.0f, std::max(d.y - 16.0f, 400.0f)));
    ImGui::SetNextWindowPos(ImVec2(8, 8), ImGuiCond_Always);
    ImGui::SetNextWindowSize(ImVec2(std::max(1.0f, w), h), ImGuiCond_Always);
}

void menuIdCheckInsideWindow() {
    IdCheck& c = idCheck();
    if (!menuIdCheckEnabled() || c.done) return;
    // Eight frames after the page was selected, so the top-level tab is already showing when its
    // second-level tab is requested.
    if (c.page >= 0 && c.wait == 57) {
        const IdCheckPage& p = kIdCheckPages[c.page];
        if (std::strcmp(p.tab, "Controls") == 0)
            setControlsTab(p.sub);
        else if (p.sub[0])
            pendingSubTab() = p.sub;
    }
}

void menuIdCheckInsidePage() {
    IdCheck& c = idCheck();
    if (!menuIdCheckEnabled() || c.done) return;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    c.inner = window->InnerRect;
    c.maxScroll = ImGui::GetScrollMaxY();
    // Repeated in each waiting frame, so the scroll position holds while the page's layout
    // settles.
    if (c.wait > 0) ImGui::SetScrollY(c.scroll);
}

namespace {
// Height kept free below the page child for what is drawn under it.
float g_pageFoot = 0.0f;
} // namespace

void setMenuPageFoot(float height) { g_pageFoot = height; }

void placeMenuWindow() {
    // Centres the window only when ImGui has no stored position for it.
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_FirstUseEver, ImVec2(0.5f, 0.5f));
    beginScaledWindow(kMenuWindowTitle, kMenuWindowSize, kMenuWindowMinSize);
}

void beginMenuPage() {
    // Measured before BeginChild, because inside it the width would be the child's.
    const float itemWidth = ImGui::GetWindowWidth() * 0.45f;
    ImGui::BeginChild("##page", ImVec2(0.0f, -g_pageFoot));
    ImGui::PushItemWidth(itemWidth);
}

void endMenuPage() {
    ImGui::PopItemWidth();
    // Must run before EndChild, while the page is still the current window whose rectangle and
    // scroll range are read.
    menuIdCheckInsidePage();
    ImGui::EndChild();
}

void menuIdCheckAfterWindow() {
    IdCheck& c = idCheck();
    if (!menuIdCheckEnabled() || c.done) return;
    ImGuiContext& g = *ImGui::GetCurrentContext();
    const ImVec2 d = ImGui::GetIO().DisplaySize;
    if (c.page < 0) {
        c.page = 0;
        selectIdCheckPage(c, 0);
        printFlush("[menu-id] sweep start (%d pages)\n", kIdCheckPageCount);
        return;
    }
    const IdCheckPage& page = kIdCheckPages[c.page];
    const bool hasSub = page.sub[0] != 0;
    // Takes precedence over everything else: page, scroll and probe stand still until the
    // conflict's path is logged, and then the sweep goes on where it stopped.
    if (c.countdown > 0) {
        moveSimulatedMouse(c, c.conflictPos);
        ImGui::SetNextWindowPos(ImVec2(d.x - 420.0f, d.y - 160.0f), ImGuiCond_Always);
        ImGui::SetNextWindowSize(ImVec2(410.0f, 150.0f), ImGuiCond_Always);
        ImGui::ShowIDStackToolWindow();
        if (--c.countdown == 0) {
            printFlush("[menu-id] CONFLICT 0x%08X on %s%s%s at (%.0f, %.0f) scroll %.0f: %s\n", c.conflictId, page.tab,
                       hasSub ? " > " : "", page.sub, c.conflictPos.x - c.inner.Min.x, c.conflictPos.y - c.inner.Min.y,
                       c.scroll, g.DebugIDStackTool.ResultPathBuf.c_str());
        }
        return;
    }
    const ImGuiID conflict = g.DebugDrawIdConflictsId;
    // An ID is reported once in the whole sweep, however many probes meet it.
    if (conflict != 0 && std::find(c.reported.begin(), c.reported.end(), conflict) == c.reported.end()) {
        c.reported.push_back(conflict);
        c.count++;
        c.conflictId = conflict;
        // Takes an earlier position than the newest, since a conflict shows up only some frames
        // after the mouse reached the widget.
        c.conflictPos = c.history[2];
        c.countdown = 24;
        moveSimulatedMouse(c, c.conflictPos);
        return;
    }
    if (c.wait > 0) {
        // Parks the mouse in the display's bottom right corner while the page settles.
        moveSimulatedMouse(c, ImVec2(d.x - 2.0f, d.y - 2.0f));
        const int old = c.wait--;
        // Logged once per scroll position, after 20 of the 65 waiting frames.
        if (old <= 45 && !c.shotLogged) {
            printFlush("[menu-id] shot %s%s%s scroll %d\n", page.tab, hasSub ? "-" : "", page.sub, c.scrollStep);
            c.shotLogged = true;
        }
        return;
    }
    // One row per 8 pixels: an inner height of 404 gives 50 rows, so 200 probes, one per frame.
    const int rows = std::max(1, static_cast<int>((c.inner.GetHeight() - 4.0f) * 0.125f));
    if (c.probe < rows * 4) {
        const float x = c.inner.Min.x + c.inner.GetWidth() * kProbeColumns[c.probe % 4];
        const float y = c.inner.Min.y + 2.0f + static_cast<float>(c.probe / 4) * 8.0f;
        moveSimulatedMouse(c, ImVec2(x, y));
        c.probe++;
        return;
    }
    // Scrolls by the visible height less 60, so neighbouring passes overlap: with height 404 the
    // second starts at 344. The margin of 1 avoids another pass for a fraction of a pixel.
    if (c.maxScroll > c.scroll + 1.0f) {
        c.scroll = std::min(c.scroll + c.inner.GetHeight() - 60.0f, c.maxScroll);
        c.scrollStep++;
        c.probe = 0;
        c.wait = 65;
        c.shotLogged = false;
        return;
    }
    if (++c.page < kIdCheckPageCount) {
        selectIdCheckPage(c, c.page);
        return;
    }
    c.done = true;
    printFlush("[menu-id] sweep done: %d ID conflict%s\n", c.count, c.count == 1 ? "" : "s");
    // In other modes the program keeps running after the sweep; done turns the later calls into
    // no-ops.
    if (menuIdCheckMode() == "exit" || menuIdCheckMode() == "selftest") requestQuit();
}

// ---- field helpers ----

bool checkField(const char* label, Relaxed<bool>& field) {
    // The widget edits a plain copy; the shared field is written, and a save made pending, only on
    // a change.
    bool v = field;
    if (!checkbox(label, &v)) return false;
    field = v;
    settingsDirty() = true;
    return true;
}

bool sliderField(const char* label, Relaxed<float>& field, float min, float max, const char* format) {
    float v = field;
    // AlwaysClamp holds typed values to the range too, not just dragged ones.
    if (!sliderFloat(label, &v, min, max, format, ImGuiSliderFlags_AlwaysClamp)) return false;
    field = v;
    settingsDirty() = true;
    return true;
}

bool sliderField(const char* label, Relaxed<int32_t>& field, int min, int max, const char* format) {
    int v = field;
    if (!sliderInt(label, &v, min, max, format, ImGuiSliderFlags_AlwaysClamp)) return false;
    field = v;
    settingsDirty() = true;
    return true;
}

bool comboIndex(const char* label, int* index, const char* const* items, int count) {
    int v = *index;
    // Picking the entry already selected counts as no change, so it does not make a save pending.
    const bool changed = ImGui::Combo(label, &v, items, count) && v != *index;
    detail::noteDrawnItem(label);
    if (changed) *index = v;
    return changed;
}

bool comboField(const char* label, Relaxed<int32_t>& field, const char* const* items, int count) {
    int v = field;
    if (!comboIndex(label, &v, items, count)) return false;
    field = v;
    settingsDirty() = true;
    return true;
}

// Belongs to the item drawn just before. The "%s" keeps percent signs in the text literal.
void tooltip(const char* text) { ImGui::SetItemTooltip("%s", text); }

void dimText(const char* text) { ImGui::TextDisabled("%s", text); }

void dimWrappedText(const std::string& text) {
    // The disabled colour is set by hand because TextDisabled does not wrap.
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
    ImGui::TextWrapped("%s", text.c_str());
    ImGui::PopStyleColor();
}

void failureNote(const std::string& text) {
    // An empty text draws nothing, so a caller can pass a reason without checking it.
    if (text.empty()) return;
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1.0f, 0.55f, 0.45f, 1.0f));
    ImGui::TextWrapped("%s", text.c_str());
    ImGui::PopStyleColor();
}

} // namespace port
