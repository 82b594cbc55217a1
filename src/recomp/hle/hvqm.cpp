// Hooks on the game's movie player: the audio stream's readiness is held back until the first
// picture has been fetched (the player would otherwise wait for a picture buffer for ever), and
// with the audio log on, picture changes are counted.
#include "recomp/audio/audio_log.h"
#include "recomp/core/guest_calls.h"
#include "recomp/core/hle.h"
#include "recomp/log.h"

#include <atomic>
#include <chrono>

namespace recomp {

namespace {

std::atomic<bool> gWaitingForFirstPicture{false};
u32 gLastPicture = 0;
u32 gPictureChanges = 0;
s64 gFirstChangeNs = 0;

s64 nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void logChanges(const char* suffix) {
    double seconds = static_cast<double>(nowNs() - gFirstChangeNs) / 1e9;
    double rate = seconds > 0.0 ? (gPictureChanges - 1) / seconds : 0.0;
    log("[hvqm] %u picture changes in %.2f s (%.3f/s)%s", gPictureChanges, seconds, rate, suffix);
}

} // namespace

HLE(Snc_HVQM_Init) {
    gWaitingForFirstPicture.store(true);
    callOriginal(c, "Snc_HVQM_Init");
}

HLE(Snc_GetPicture) {
    callOriginal(c, "Snc_GetPicture");
    gWaitingForFirstPicture.store(false);
    u32 p = c.r[3];
    if (p == 0 || !audioLogOn() || p == gLastPicture) return;
    gLastPicture = p;
    if (++gPictureChanges == 1) gFirstChangeNs = nowNs();
    if (gPictureChanges % 300 == 0) logChanges("");
}

HLE(Snc_HVQM_ForceStop) {
    if (audioLogOn() && gPictureChanges > 0) logChanges(", stopped");
    gLastPicture = 0;
    gPictureChanges = 0;
    gFirstChangeNs = 0;
    gWaitingForFirstPicture.store(false);
    callOriginal(c, "Snc_HVQM_ForceStop");
}

// Readiness waits for the first picture.
HLE(StreamSyncCheckReady) {
    if (gWaitingForFirstPicture.load()) {
        c.r[3] = 0; // not ready: the body does not run
        return;
    }
    callOriginal(c, "StreamSyncCheckReady");
}

} // namespace recomp
