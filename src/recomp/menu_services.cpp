// The least of the patches, developer tools, GX, lighting and pacing that the settings menu calls.
// The option sections of the patches and of restored content are drawn by the menu
// (src/port/menu/option_sections.cpp), since they are made of its widgets.
#include "recomp/menu_services.h"

#include "port/install_state.h"
#include "port/settings.h"
#include "recomp/log.h"
#include "recomp/overlay_folders.h"
#include "recomp/release.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace recomp {

namespace {

int running() { return static_cast<int>(runningRelease()); }

bool envOn(const char* name) {
    const char* v = std::getenv(name);
    return v && *v && std::strcmp(v, "0") != 0;
}

// A release named by an environment value: a number 0..2 or a name.
int releaseFromText(const char* v) {
    if (!v || !*v) return -1;
    const std::string s(v);
    if (s == "0" || s == "us" || s == "usa" || s == "USA") return 0;
    if (s == "1" || s == "pal" || s == "PAL" || s == "eu" || s == "europe") return 1;
    if (s == "2" || s == "jp" || s == "jpn" || s == "japan" || s == "Japan") return 2;
    return -1;
}

std::atomic<int> gDefaultHidden{-1};

// The hidden variant chosen before any menu choice: environment, then settings.
int initialHiddenVariant() {
    int r = releaseFromText(std::getenv("TK_HIDDEN_KORVATH_VARIANT"));
    if (r < 0) r = releaseFromText(std::getenv("TK_HIDDEN_KORVATH"));
    if (r >= 0) return r;
    const auto& e = port::settings().enhancements;
    if (e.hidden_korvath_pal) return 1;
    return e.hidden_korvath_jp == 1 ? 2 : 0;
}

} // namespace

bool hiddenKorvathFlag() { return envOn("TK_TEST_HIDDEN_FLAG"); }
bool hiddenVariantChoiceEnabled() { return false; }
bool labVariantChoiceAvailable() { return false; }

void setDefaultHiddenVariant(int release) {
    if (release < 0 || release > 2) return;
    if (gDefaultHidden.exchange(release) != release) log("[hk] Hidden Korvath default variant -> %s", releaseName(release));
}

int normalRulesRelease() {
    static const int fixed = [] {
        int v = port::settings().enhancements.korvath_version;
        if (const char* env = std::getenv("TK_KORVATH_VARIANT"); env && *env) v = std::atoi(env);
        int r = running();
        switch (v) {
        case 1: r = 0; break;
        case 2: r = 2; break;
        case 3: r = 1; break;
        default: break;
        }
        return releaseDataInstalled(r) ? r : running();
    }();
    return fixed;
}

bool rulesReleaseSelectable(int release) {
    const int run = running();
    if (release == run) return true;
    const port::InstallState& st = port::installState();
    const bool installed = release == 0 ? st.usInstalled : release == 1 ? st.palInstalled : release == 2 && st.jpnInstalled;
    if (!installed) return false;
    if (release == 1 && run == 2) return false;
    if (release == 1 && run == 0) return st.hiddenKorvathOverlays;
    if (release == 0 && run == 1) return st.hiddenKorvathOverlays || releaseDataInstalled(0);
    return releaseDataInstalled(release);
}

int hiddenRulesRelease() {
    int r = gDefaultHidden.load();
    if (r < 0) r = initialHiddenVariant();
    return rulesReleaseSelectable(r) ? r : running();
}

int activeRulesRelease() { return hiddenKorvathFlag() ? hiddenRulesRelease() : normalRulesRelease(); }

const char* releaseName(int release) { return release == 1 ? "PAL" : release == 2 ? "Japan" : "USA"; }

namespace frame {

float shownRate(int target) { return static_cast<float>(target); }
bool vsyncOn() {
    static const bool on = port::settings().video.vsync;
    return on;
}
bool vrrActive() { return false; }
const char* fpsLabel() { return ""; }
bool presentTimingEnabled() {
    static const bool on = [] {
        const char* v = std::getenv("TK_PRESENT_TIMING");
        return !v || v[0] == '1';
    }();
    return on;
}

} // namespace frame

namespace interp {
PresentInfo presentInfo() { return {}; }
} // namespace interp

} // namespace recomp
