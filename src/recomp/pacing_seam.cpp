// Frame pacing and interpolation as the main loop needs them before they exist.
#include "recomp/pacing_seam.h"

#include "port/cpu_policy.h"
#include "port/mem_report.h"

#include <cstdlib>
#include <cstring>

namespace recomp::frame {

namespace detail {
bool gamescopeRule(const char* tk, const char* wayland, const char* desktop) {
    if (tk) return tk[0] == '1';
    if (wayland && wayland[0]) return true;
    return desktop && std::strstr(desktop, "gamescope") != nullptr;
}
} // namespace detail

bool gamescopeDetected() {
    static const bool on = detail::gamescopeRule(std::getenv("TK_GAMESCOPE"), std::getenv("GAMESCOPE_WAYLAND_DISPLAY"),
                                                 std::getenv("XDG_CURRENT_DESKTOP"));
    return on;
}

// Once per paced display frame: the CPU policy's samples, then a due memory report.
void beforeFrame() {
    port::cpuPolicyTick();
    port::requestMemoryReport();
}
void markFrameOpened() {}
void markReplayDone() {}
void holdPresent() {}
void afterFrame() {}

} // namespace recomp::frame

namespace recomp::interp {
void tracePhase(int) {}
} // namespace recomp::interp
