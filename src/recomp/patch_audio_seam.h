// What the audio code and the jukebox call of the game patches: the cutscene-skip driver's gain
// and frame counter, the mirrored picture and the hero's voice pitch. The gain, the counter and the
// pitch, and the mirror (the game thread's answer at the last frame end), are their patches' own
// unless a test installs others.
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
// The playful world option's voice pitch, after a sound effect started.
void sillyVoicePitch(Ctx& c, u32 soundId, u32 handle);

} // namespace recomp
