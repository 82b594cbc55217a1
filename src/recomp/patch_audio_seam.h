// What the audio code and the jukebox call of the game patches: the cutscene-skip driver's gain
// and frame counter, the mirrored picture and the hero's voice pitch. The gain and the counter are
// the cutscene-skip patch's own unless a test installs others; the mirror answers "not mirrored"
// until mirror mode installs its function.
#pragma once

#include "recomp/ctx.h"

namespace recomp {

struct AudioPatchHooks {
    double (*skipAudioFade)() = nullptr;   // gain after a cutscene skip, 0..1
    bool (*hostMirrorActive)() = nullptr;  // the host mirrors picture and input
    u32 (*skipFrameCounter)() = nullptr;   // game frames counted by the skip driver
    void (*sillyVoicePitch)(Ctx& c, u32 soundId, u32 handle) = nullptr;
};
void setAudioPatchHooks(const AudioPatchHooks& hooks);

// 1.0 unless a cutscene skip fades the sound.
double skipAudioFade();
// False unless the picture is mirrored.
bool hostMirrorActive();
// The game frames ended so far (the skip driver's count once it exists).
u32 skipFrameCounter();
// Nothing unless the voice-pitch option is installed.
void sillyVoicePitch(Ctx& c, u32 soundId, u32 handle);

} // namespace recomp
