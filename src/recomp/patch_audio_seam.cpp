// The game-patch hooks the audio code calls: the patches' own functions unless a test installed others.
#include "recomp/patch_audio_seam.h"

#include "recomp/mirror_world.h"

#include "recomp/cutscene_skip.h"
#include "recomp/silly_world.h"

#include <atomic>

namespace recomp {

namespace {
// Each one atomic: the pacing thread reads the fade and the mirror while patches install.
std::atomic<double (*)()> gFade{nullptr};
std::atomic<bool (*)()> gMirror{nullptr};
std::atomic<u32 (*)()> gFrames{nullptr};
std::atomic<void (*)(Ctx&, u32, u32)> gPitch{nullptr};
} // namespace

void setAudioPatchHooks(const AudioPatchHooks& hooks) {
    gFade.store(hooks.skipAudioFade);
    gMirror.store(hooks.hostMirrorActive);
    gFrames.store(hooks.skipFrameCounter);
    gPitch.store(hooks.sillyVoicePitch);
}

double skipAudioFade() {
    auto fn = gFade.load();
    return fn ? fn() : skip::audioFade();
}

bool hostMirrorActive() {
    auto fn = gMirror.load();
    return fn ? fn() : mirrorSnapshot();
}

u32 skipFrameCounter() {
    auto fn = gFrames.load();
    return fn ? fn() : skip::frameCounter();
}

void sillyVoicePitch(Ctx& c, u32 soundId, u32 handle) {
    if (auto fn = gPitch.load()) fn(c, soundId, handle);
    else silly::voicePitch(c, soundId, handle);
}

} // namespace recomp
