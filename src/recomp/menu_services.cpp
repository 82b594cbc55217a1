// The least of the patches, developer tools, GX, lighting and pacing that the settings menu calls.
// The option sections of the patches and of restored content are drawn by the menu
// (src/port/menu/option_sections.cpp), since they are made of its widgets.
#include "recomp/menu_services.h"

#include "port/settings.h"

#include <cstdlib>

namespace recomp {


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
