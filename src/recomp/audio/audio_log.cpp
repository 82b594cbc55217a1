// The audio log switch.
#include "recomp/audio/audio_log.h"

#include <atomic>
#include <cstdlib>

namespace recomp {

namespace {
// Answers from the test override when one is set (0 off, 1 on, -1 none), otherwise from the
// environment.
std::atomic<int> gOverride{-1};

bool fromEnvironment() {
    const char* v = std::getenv("TK_AUDIO_LOG");
    return v && v[0] != '\0' && v[0] != '0';
}
} // namespace

bool audioLogOn() {
    int o = gOverride.load(std::memory_order_relaxed);
    if (o >= 0) return o != 0;
    // Initialised by the first call that gets here; later environment changes go unseen.
    static const bool on = fromEnvironment();
    return on;
}

namespace testing {
void setAudioLog(bool on) { gOverride.store(on ? 1 : 0); }
} // namespace testing

} // namespace recomp
